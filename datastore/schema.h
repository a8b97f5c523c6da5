// The eight tables of the data store and the SQL dialect of each database type: the CREATE TABLE
// texts, the re-index statements, the case-folding form of a column, how ids are made and how a
// table is locked against other processes.
//
// Access, FoxPro and SQL Server keep their historical texts. SQLite and PostgreSQL get dialects of
// their own: engine-generated ids, lower()/upper() folding, a unique index on the folded user
// address and on the message id (ids are unique over all areas), and keys on every table.
#pragma once

#include <string>
#include <vector>

#include "datastore/dbmanager.h"

namespace merrowtide::schema {

enum class Table { ListName, Messages, Subscrib, ListFile, Areas, UserProp, Users, Alias };

// The table's name as the statements write it ("listname", "messages", ...).
const char* TableName(Table table);
// One of the eight names, ignoring case; false for anything else.
bool TableFromName(const char* name, Table* table);

// Statements that create the table with its keys and indexes; empty when the type has no
// dialect (dbUnknown, dbVisualFoxPro).
std::vector<std::string> CreateStatements(CDatabaseManager::CDatabaseType type, Table table);

// Statements that rebuild the table's indexes.
std::vector<std::string> ReIndexStatements(CDatabaseManager::CDatabaseType type, Table table);

// column folded to lower or upper case in the type's syntax, e.g. "LCASE(EMAIL_ADDR)",
// "{fn UCASE(NAME)}", "lower(EMAIL_ADDR)".
std::string Fold(CDatabaseManager::CDatabaseType type, const char* column, bool upper);

// True when the engine assigns users, areas and listfile ids (the insert leaves them out).
bool EngineGeneratesIds(CDatabaseManager::CDatabaseType type);

// A query whose one value is the id a new row of table gets, for the types whose generated ids
// the program must take itself before the insert; "" for the others (the insert leaves the id
// out). PostgreSQL: the identity's next value, unless rows were written with ids of their own
// past it (a migration, a script); then the highest stored id plus 1, and the identity goes on
// from there. Run under the table's lock, inside the insert's transaction. table and column are
// the program's own names, never input.
std::string NextIdQuery(CDatabaseManager::CDatabaseType type, const char* table, const char* column);

// True for the engines whose multi-statement operations run in one transaction.
bool IsTransactional(CDatabaseManager::CDatabaseType type);

}  // namespace merrowtide::schema
