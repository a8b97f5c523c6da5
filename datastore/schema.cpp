#include "datastore/schema.h"

#include <cstring>

#include "platform/base/ascii.h"

namespace merrowtide::schema {

namespace {

using Type = CDatabaseManager::CDatabaseType;

// How a column is typed in the SQLite and PostgreSQL dialects.
enum class Kind { Long, Text80, Char1, Flag, Time, Memo, Id };

struct Column {
  const char* name;
  Kind kind;
  bool notNull;  // in the SQLite and PostgreSQL dialects
  const char* access;
  const char* foxpro;
  const char* sqlserver;
};

struct TableDef {
  Table table;
  const char* name;
  std::vector<Column> columns;
  const char* accessKey;     // table constraint of Access and FoxPro ("" when none)
  const char* sqlserverKey;  // table constraint of SQL Server ("" when the column carries it)
  const char* ourKey;        // table constraint of SQLite and PostgreSQL ("" when the id carries it)
  const char* ourIdKey;      // constraint name of a generated id column
  std::vector<const char*> ourIndexes;
};

// The columns in table order, with the types the three historical dialects give them.
const std::vector<TableDef>& Tables() {
  static const std::vector<TableDef> tables = {
      {Table::ListName,
       "listname",
       {
           {"AREA_ID", Kind::Long, true, "Number", "Numeric", "Int PRIMARY KEY CLUSTERED"},
           {"NAME", Kind::Text80, true, "Text(80)", "Char(80)", "Varchar(80) NOT NULL"},
           {"POPNAME", Kind::Text80, false, "Text(80)", "Char(80)", "Varchar(80)"},
           {"PASSWORD", Kind::Text80, false, "Text(80)", "Char(80)", "Varchar(80)"},
           {"ADMIN_ID", Kind::Text80, false, "Text(80)", "Char(80)", "Varchar(80)"},
           {"MODERATOR", Kind::Text80, false, "Text(80)", "Char(80)", "Varchar(80)"},
           {"LIST_TYPE", Kind::Char1, false, "Text(1)", "Char(1)", "Char(1)"},
           {"DIGEST_OK", Kind::Flag, false, "YesNo", "Logical", "Bit"},
           {"SUBS_OK", Kind::Flag, false, "YesNo", "Logical", "Bit"},
           {"D_THRESH", Kind::Long, false, "Number", "Numeric", "Numeric"},
           {"ERRORS_TO", Kind::Text80, false, "Text(80)", "Char(80)", "Varchar(80)"},
           {"SUB_POST", Kind::Flag, false, "YesNo", "Logical", "Bit"},
           {"NON_POST", Kind::Flag, false, "YesNo", "Logical", "Bit"},
           {"WEL_ID", Kind::Long, true, "Number", "Numeric", "Int NOT NULL"},
           {"HEAD_ID", Kind::Long, true, "Number", "Numeric", "Int NOT NULL"},
           {"FOOT_ID", Kind::Long, true, "Number", "Numeric", "Int NOT NULL"},
           {"LHMP", Kind::Long, false, "Number", "Numeric", "Numeric"},
           {"DHMP", Kind::Long, false, "Number", "Numeric", "Numeric"},
           {"P_THRESH", Kind::Long, false, "Number", "Numeric", "Numeric"},
           {"LISTSUB_OK", Kind::Flag, false, "YesNo", "Logical", "Bit"},
           {"SIZELIMIT", Kind::Flag, false, "YesNo", "Logical", "Bit"},
           {"UPPERLIMIT", Kind::Long, false, "Number", "Numeric", "Int"},
           {"DIGESTTYPE", Kind::Char1, false, "Text(1)", "Char(1)", "Char(1)"},
           {"DIGEST_VOL", Kind::Long, false, "Number", "Numeric", "Int"},
           {"DIGESTSENT", Kind::Time, false, "DateTime", "Date", "DateTime"},
           {"CONFIRMSUB", Kind::Flag, false, "YesNo", "Logical", "Bit"},
           {"PROBING", Kind::Flag, false, "YesNo", "Logical", "Bit"},
           {"PROBE_FREQ", Kind::Long, false, "Number", "Numeric", "Int"},
           {"PROBE_SENT", Kind::Time, false, "DateTime", "Date", "DateTime"},
       },
       "CONSTRAINT list PRIMARY KEY (AREA_ID)",
       "",
       "CONSTRAINT list PRIMARY KEY (AREA_ID)",
       "",
       {}},
      {Table::Messages,
       "messages",
       {
           {"AREA_ID", Kind::Long, true, "Number", "Numeric", "Int NOT NULL"},
           {"MESSAGE_ID", Kind::Long, true, "AUTOINCREMENT", "Numeric", "Int NOT NULL"},
           {"MSG_DATA", Kind::Memo, false, "LongText", "Memo", "text"},
           {"MSG_FROM", Kind::Text80, false, "Text(80)", "Char(80)", "Varchar(80)"},
           {"MSG_TO", Kind::Text80, false, "Text(80)", "Char(80)", "Varchar(80)"},
           {"SUBJECT", Kind::Text80, false, "Text(80)", "Char(80)", "Varchar(80)"},
           {"TIME", Kind::Time, false, "DateTime", "Date", "DateTime"},
       },
       "CONSTRAINT messages PRIMARY KEY (AREA_ID, MESSAGE_ID)",
       "CONSTRAINT msgs PRIMARY KEY (AREA_ID, MESSAGE_ID)",
       "CONSTRAINT msgs PRIMARY KEY (AREA_ID, MESSAGE_ID)",
       "",
       // Message ids are unique over all areas; the index also serves the next-id lookup.
       {"CREATE UNIQUE INDEX msgid ON messages (MESSAGE_ID)"}},
      {Table::Subscrib,
       "subscrib",
       {
           {"AREA_ID", Kind::Long, true, "Number", "Numeric", "Int NOT NULL"},
           {"USER_ID", Kind::Long, true, "Number", "Numeric", "Int NOT NULL"},
           {"BANNED", Kind::Flag, false, "YesNo", "Logical", "Bit"},
           {"SUB_DATE", Kind::Time, false, "DateTime", "Date", "DateTime"},
           {"TOT_POST", Kind::Long, false, "Number", "Numeric", "Numeric"},
           {"NO_POST", Kind::Flag, false, "YesNo", "Logical", "Bit"},
           {"CONCEAL", Kind::Flag, false, "YesNo", "Logical", "Bit"},
           {"REPRO", Kind::Flag, false, "YesNo", "Logical", "Bit"},
           {"NO_MAIL", Kind::Flag, false, "YesNo", "Logical", "Bit"},
           {"DIGEST", Kind::Flag, false, "YesNo", "Logical", "Bit"},
           {"ACK", Kind::Flag, false, "YesNo", "Logical", "Bit"},
       },
       "CONSTRAINT subscribers PRIMARY KEY (AREA_ID, USER_ID)",
       "CONSTRAINT usr PRIMARY KEY (AREA_ID, USER_ID)",
       "CONSTRAINT usr PRIMARY KEY (AREA_ID, USER_ID)",
       "",
       {}},
      {Table::ListFile,
       "listfile",
       {
           {"FILE_ID", Kind::Id, true, "AUTOINCREMENT", "Numeric", "Int IDENTITY(1,1) PRIMARY KEY CLUSTERED"},
           {"AREA_ID", Kind::Long, true, "Number", "Numeric", "Int NOT NULL"},
           {"MESSAGE_ID", Kind::Long, true, "Number", "Numeric", "Int NOT NULL"},
           {"DESCR", Kind::Text80, true, "Text(80)", "Char(80)", "Varchar(80) NOT NULL"},
       },
       "CONSTRAINT listfile PRIMARY KEY (FILE_ID)",
       "",
       "",
       "lstfile",
       {}},
      {Table::Areas,
       "areas",
       {
           {"AREA_ID", Kind::Id, true, "AUTOINCREMENT", "Numeric", "Int IDENTITY(1,1) PRIMARY KEY CLUSTERED"},
           {"DESCR", Kind::Text80, true, "Text(80)", "Char(80)", "Varchar(80) NOT NULL"},
       },
       "CONSTRAINT areas PRIMARY KEY (AREA_ID)",
       "",
       "",
       "area",
       {}},
      {Table::UserProp,
       "userprop",
       {
           {"USER_ID", Kind::Long, true, "Number", "Numeric", "Int NOT NULL"},
           {"PROP_NAME", Kind::Text80, true, "Text(80)", "Char(80)", "Varchar(80) NOT NULL"},
           {"VALUE", Kind::Text80, false, "Text(80)", "Char(80)", "Varchar(80)"},
       },
       "",
       "CONSTRAINT prop PRIMARY KEY (USER_ID, PROP_NAME)",
       "CONSTRAINT prop PRIMARY KEY (USER_ID, PROP_NAME)",
       "",
       {}},
      {Table::Users,
       "users",
       {
           {"USER_ID", Kind::Id, true, "AUTOINCREMENT", "Numeric", "Int IDENTITY(1,1) PRIMARY KEY CLUSTERED"},
           {"EMAIL_ADDR", Kind::Text80, true, "Text(80)", "Char(80)", "Varchar(80) NOT NULL"},
       },
       "CONSTRAINT user1 PRIMARY KEY (USER_ID), CONSTRAINT user2 UNIQUE (EMAIL_ADDR)",
       "",
       "",
       "user1",
       // Addresses are matched ignoring case, so two users may not differ only in case; the
       // index also serves every lookup by address.
       {"CREATE UNIQUE INDEX user2 ON users (lower(EMAIL_ADDR))"}},
      {Table::Alias,
       "alias",
       {
           {"ALIAS_NAME", Kind::Text80, true, "Text(80)", "Char(80)", "Varchar(80) NOT NULL PRIMARY KEY"},
           {"USER_ID", Kind::Long, true, "Number", "Numeric", "Int NOT NULL"},
       },
       "CONSTRAINT aliases PRIMARY KEY (ALIAS_NAME)",
       "",
       "CONSTRAINT aliases PRIMARY KEY (ALIAS_NAME)",
       "",
       {}},
  };
  return tables;
}

const TableDef& Def(Table table) {
  for (const TableDef& def : Tables())
    if (def.table == table) return def;
  return Tables().front();  // unreachable: every Table has a definition
}

std::string OurType(const Column& column, Type type, const char* idKey) {
  switch (column.kind) {
    case Kind::Long:
      return "INTEGER";
    case Kind::Text80:
      return "VARCHAR(80)";
    case Kind::Char1:
      return "CHAR(1)";
    case Kind::Flag:
      return "SMALLINT";
    case Kind::Time:
      return "TIMESTAMP";
    case Kind::Memo:
      return "TEXT";
    case Kind::Id:
      // AUTOINCREMENT: ids of deleted rows are never given out again.
      if (type == CDatabaseManager::dbSQLite)
        return std::string("INTEGER CONSTRAINT ") + idKey + " PRIMARY KEY AUTOINCREMENT";
      return std::string("INTEGER GENERATED BY DEFAULT AS IDENTITY CONSTRAINT ") + idKey + " PRIMARY KEY";
  }
  return "";
}

// The historical dialects: "CREATE TABLE name (col type, ..., constraint)".
std::string HistoricalCreate(const TableDef& def, Type type) {
  std::string sql = std::string("CREATE TABLE ") + def.name + " (";
  bool first = true;
  for (const Column& c : def.columns) {
    if (!first) sql += ", ";
    first = false;
    if (type == CDatabaseManager::dbFoxPro) {
      sql += std::string("[") + c.name + "] " + c.foxpro;
    } else if (type == CDatabaseManager::dbSQLServer) {
      sql += std::string(c.name) + " " + c.sqlserver;
    } else {
      sql += std::string(c.name) + " " + c.access;
    }
  }
  std::string key = type == CDatabaseManager::dbSQLServer ? def.sqlserverKey : def.accessKey;
  if (type == CDatabaseManager::dbFoxPro) {
    // FoxPro writes every column name in brackets, constraints included.
    std::string bracketed;
    for (size_t i = 0; i < key.size(); ++i) {
      if (key[i] == '(') {
        size_t end = key.find(')', i);
        bracketed += '(';
        std::string inner = key.substr(i + 1, end - i - 1);
        size_t start = 0;
        for (;;) {
          size_t comma = inner.find(", ", start);
          bracketed += "[" + inner.substr(start, comma == std::string::npos ? std::string::npos : comma - start) + "]";
          if (comma == std::string::npos) break;
          bracketed += ", ";
          start = comma + 2;
        }
        bracketed += ')';
        i = end;
      } else {
        bracketed += key[i];
      }
    }
    key = bracketed;
  }
  if (!key.empty()) sql += ", " + key;
  sql += ")";
  return sql;
}

// SQLite keeps messages in the order of MESSAGE_ID itself (the row id), which is unique over all
// areas: one b-tree less to write per stored message, and the next id is read off its end. The
// key (AREA_ID, MESSAGE_ID) stays, as a unique constraint.
bool MessageIdIsRowId(const TableDef& def, Type type) {
  return def.table == Table::Messages && type == CDatabaseManager::dbSQLite;
}

std::string OurCreate(const TableDef& def, Type type) {
  bool rowId = MessageIdIsRowId(def, type);
  std::string sql = std::string("CREATE TABLE ") + def.name + " (";
  bool first = true;
  for (const Column& c : def.columns) {
    if (!first) sql += ", ";
    first = false;
    if (rowId && strcmp(c.name, "MESSAGE_ID") == 0) {
      sql += "MESSAGE_ID INTEGER CONSTRAINT msgid PRIMARY KEY";
      continue;
    }
    sql += std::string(c.name) + " " + OurType(c, type, def.ourIdKey);
    if (c.notNull && c.kind != Kind::Id) sql += " NOT NULL";
  }
  if (rowId)
    sql += ", CONSTRAINT msgs UNIQUE (AREA_ID, MESSAGE_ID)";
  else if (*def.ourKey != '\0')
    sql += std::string(", ") + def.ourKey;
  sql += ")";
  return sql;
}

bool IsOurs(Type type) { return type == CDatabaseManager::dbSQLite || type == CDatabaseManager::dbPostgreSQL; }

}  // namespace

const char* TableName(Table table) { return Def(table).name; }

bool TableFromName(const char* name, Table* table) {
  if (name == nullptr) return false;
  for (const TableDef& def : Tables()) {
    if (merrowtide::base::EqualsNoCase(def.name, name)) {
      *table = def.table;
      return true;
    }
  }
  return false;
}

std::vector<std::string> CreateStatements(Type type, Table table) {
  const TableDef& def = Def(table);
  switch (type) {
    case CDatabaseManager::dbAccess:
    case CDatabaseManager::dbFoxPro:
    case CDatabaseManager::dbSQLServer:
      return {HistoricalCreate(def, type)};
    case CDatabaseManager::dbSQLite:
    case CDatabaseManager::dbPostgreSQL: {
      std::vector<std::string> statements = {OurCreate(def, type)};
      if (!MessageIdIsRowId(def, type))
        for (const char* index : def.ourIndexes) statements.emplace_back(index);
      return statements;
    }
    default:
      return {};
  }
}

std::vector<std::string> ReIndexStatements(Type type, Table table) {
  if (IsOurs(type)) {
    std::string prefix = type == CDatabaseManager::dbPostgreSQL ? "REINDEX TABLE " : "REINDEX ";
    return {prefix + TableName(table)};
  }
  // The Jet statements, whatever the type.
  switch (table) {
    case Table::Users:
      return {"CREATE UNIQUE INDEX user1 ON users (USER_ID)    WITH DISALLOW NULL",
              "CREATE UNIQUE INDEX user2 ON users (EMAIL_ADDR) WITH DISALLOW NULL"};
    case Table::ListName:
      return {"CREATE UNIQUE INDEX listnam1 ON listname (AREA_ID) WITH DISALLOW NULL"};
    case Table::Areas:
      return {"CREATE UNIQUE INDEX areas1 ON areas (AREA_ID) WITH DISALLOW NULL"};
    case Table::Messages:
      return {"CREATE INDEX msg1 ON messages (AREA_ID,MESSAGE_ID) WITH PRIMARY"};
    case Table::Subscrib:
      return {"CREATE INDEX subs1 ON subscrib (AREA_ID,USER_ID) WITH PRIMARY"};
    case Table::ListFile:
      return {"CREATE UNIQUE INDEX lstfile1 ON listfile (FILE_ID) WITH DISALLOW NULL"};
    case Table::UserProp:
      return {"CREATE INDEX userprp1 ON userprop (USER_ID) WITH DISALLOW NULL"};
    case Table::Alias:
      return {"CREATE INDEX alias1 ON alias (ALIAS_NAME) WITH PRIMARY"};
  }
  return {};
}

std::string Fold(Type type, const char* column, bool upper) {
  if (type == CDatabaseManager::dbAccess) return std::string(upper ? "UCASE(" : "LCASE(") + column + ")";
  // The SQLite driver rejects the ODBC escape; both engines fold ASCII only, as the program does.
  if (IsOurs(type)) return std::string(upper ? "upper(" : "lower(") + column + ")";
  return std::string(upper ? "{fn UCASE(" : "{fn LCASE(") + column + ")}";
}

bool EngineGeneratesIds(Type type) {
  return type == CDatabaseManager::dbAccess || type == CDatabaseManager::dbSQLServer || IsOurs(type);
}

std::string NextIdQuery(Type type, const char* table, const char* column) {
  if (type != CDatabaseManager::dbPostgreSQL) return std::string();
  // nextval is taken once (a subquery in FROM); setval runs only when the identity lags behind
  // the stored ids, and returns the id it sets.
  const std::string t = table, c = column;
  return "select cast(case when s.n > coalesce(t.m, 0) then s.n else setval(s.q, t.m + 1) end as integer) as id "
         "from (select q, nextval(q) as n from (select cast(pg_get_serial_sequence('" + t + "', '" + c +
         "') as regclass) as q) r) s, (select max(" + c + ") as m from " + t + ") t";
}

bool IsTransactional(Type type) { return IsOurs(type); }

}  // namespace merrowtide::schema
