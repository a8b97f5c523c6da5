// Record base classes: a record holds the typed values of one row, points to its database
// manager and, while a query is open, owns a cursor over the query's rows.
//
//   CPartialDatabaseRecord   query and cursor operations
//   CDatabaseRecordBase      edits of the current row (add, edit, delete)
//   CDatabaseRecord<T>       keyed add, update and delete, reused by the table records
//
// The cursor is static: Open reads every row of the result into memory and releases the
// statement, so no lock of the database stays held between calls and the moves are free. Edits
// are written as UPDATE, INSERT and DELETE statements on the row's key, with bound values.
//
// Failures: every operation returns false (IsEOF and IsBOF return true) when no manager of the
// process has opened its database, when the record has no cursor, or on a database error, which
// is logged through the manager's LogError (Open also logs the statement). Texts longer than
// their column are refused before anything is written. Nothing throws.
//
// Threads: every cursor operation of every record of a process runs under
// CDatabaseManager::DatabaseLock(). A record object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "datastore/dbmanager.h"
#include "datastore/dbtime.h"
#include "datastore/odbc.h"

// Field flags of the exchange.
enum : unsigned {
  kFieldKey = 1,        // part of the table's key: edits and deletes find the row by it
  kFieldGenerated = 2,  // assigned by the engine on some types; never rewritten by an edit
};

// The list of columns a record exchanges, bound to its members.
class CFieldExchange {
 public:
  enum Kind { Long, Bool, Text, LongText, Date };
  struct Field {
    const char* column;
    Kind kind;
    void* value;
    size_t width;  // texts: the column's width (writes refuse longer texts)
    unsigned flags;
  };
  std::vector<Field> m_fields;
};

void RFX_Long(CFieldExchange* fx, const char* column, int32_t& value, unsigned flags = 0);
void RFX_Bool(CFieldExchange* fx, const char* column, bool& value);
// Texts are read through a buffer of 255 characters; width is what the column holds.
void RFX_Text(CFieldExchange* fx, const char* column, std::string& value, size_t width,
              unsigned flags = 0);
void RFX_LongText(CFieldExchange* fx, const char* column, std::string& value, size_t max);
void RFX_Date(CFieldExchange* fx, const char* column, CTime& value);

// Texts of a row are read through this many characters.
constexpr size_t kTextBuffer = 255;

class CPartialDatabaseRecord;

// The cursor of one record: the rows of its last query and the position in them.
class CRecordsetAdapter {
 public:
  CRecordsetAdapter(CPartialDatabaseRecord* record, CDatabaseManager* db);

  bool Open(const std::string& sql, const merrowtide::odbc::Params& params, std::string* error);
  // No statement: an empty result to add rows through.
  void OpenEmpty() { m_sql.clear(); m_rows.clear(); m_pos = -1; }
  bool Requery(std::string* error);

  bool IsEmpty() const { return m_rows.empty(); }
  bool IsEOF() const { return m_rows.empty() || m_pos >= static_cast<long>(m_rows.size()); }
  bool IsBOF() const { return m_rows.empty() || m_pos < 0; }
  bool HasCurrentRow() const { return !IsEOF() && !IsBOF(); }
  long GetRowCount() const { return static_cast<long>(m_rows.size()); }
  // Moves to row (0-based) and loads it into the record; -1 and the row count mean BOF and EOF.
  void MoveTo(long row);
  long GetPosition() const { return m_pos; }

  bool BeginEdit();
  bool EndEdit(std::string* error);
  bool BeginAdd();
  bool EndAdd(std::string* error);
  bool Delete(std::string* error);
  void SetFieldNull(const void* member);
  bool HasKey() const;

  const std::string& GetSQL() const { return m_sql; }

 private:
  bool Fetch(std::string* error);
  void Load(long row);
  merrowtide::odbc::Value Current(const CFieldExchange::Field& field) const;
  bool CheckWidths(std::string* error) const;
  std::string Table() const;

  CPartialDatabaseRecord* m_record;
  CDatabaseManager* m_db;
  std::string m_sql;
  merrowtide::odbc::Params m_params;
  std::vector<CFieldExchange::Field> m_fields;
  std::vector<std::vector<merrowtide::odbc::Value>> m_rows;
  long m_pos = -1;
  enum class Mode { None, Edit, Add } m_mode = Mode::None;
  std::vector<merrowtide::odbc::Value> m_editKey;
  std::set<const void*> m_nullFields;
};

class CPartialDatabaseRecord {
 public:
  explicit CPartialDatabaseRecord(CDatabaseManager* db = nullptr);
  CPartialDatabaseRecord(const CPartialDatabaseRecord& other);
  CPartialDatabaseRecord& operator=(const CPartialDatabaseRecord& other);
  virtual ~CPartialDatabaseRecord();

  // The table name.
  virtual std::string GetDefaultSQL() = 0;
  virtual int GetFields() = 0;
  virtual void DoFieldExchange(CFieldExchange* fx) = 0;

  void SetDatabase(CDatabaseManager* db) { m_pDatabase = db; }
  CDatabaseManager* GetDatabase() const { return m_pDatabase; }
  bool IsRecordset() const { return m_pCursor != nullptr; }

  // Runs sql; on success the members hold the first row. mustHaveRows makes an empty result a
  // failure; keepOpen false drops the cursor at once (the members keep the first row).
  bool Open(const char* sql, bool keepOpen, bool mustHaveRows);
  bool Open(const std::string& sql, const merrowtide::odbc::Params& params, bool keepOpen,
            bool mustHaveRows);
  void Close();

  bool IsEOF();
  bool IsBOF();
  bool MoveNext();
  bool MovePrev();
  bool MoveFirst();
  bool MoveLast();
  // 1-based row of the result.
  bool SetAbsolutePosition(long row);

 protected:
  CDatabaseManager::CDatabaseType DatabaseType() const {
    return m_pDatabase != nullptr ? m_pDatabase->GetDatabaseType() : CDatabaseManager::dbUnknown;
  }
  void LogError(const std::string& text) const {
    if (m_pDatabase != nullptr) m_pDatabase->LogError(text.c_str());
  }

  std::unique_ptr<CRecordsetAdapter> m_pCursor;
  CDatabaseManager* m_pDatabase = nullptr;
};

class CDatabaseRecordBase : public CPartialDatabaseRecord {
 public:
  using CPartialDatabaseRecord::CPartialDatabaseRecord;

  bool BeginEdit();
  bool EndEdit();
  bool BeginAdd();
  bool EndAdd();
  bool Requery();
  bool DeletePrim();

  // A cursor with no rows, only to add through: what opening on a key no row has gives, without
  // asking the database.
  bool OpenForAdd();

 protected:
  // During an add: leave the column out of the insert, so the engine assigns it.
  void SetFieldNull(const void* member);
  // The next id of a table whose ids the program assigns: the highest id plus 1, or 1.
  bool NextIdOf(const char* table, const char* column, int32_t* id);
  // The id a new row of an id-carrying table gets: left to the engine where it makes ids, except
  // on PostgreSQL, where it is taken here (schema::NextIdQuery) so rows written with ids of their
  // own never make the insert collide.
  void PrepareNewId(int32_t* id, const char* table, const char* column);
};

// Keyed add, update and delete over a table record T. T provides: a constructor
// T(CDatabaseManager*), a copy assignment of every column, GetByPrimaryKey and optionally
// GetBySecondaryKey (const T& key, bool keepOpen, bool mustHaveRows), FieldsMatch (const T&),
// GetIdField() (the id member or null) and GetNewId().
template <class T>
class CDatabaseRecord : public CDatabaseRecordBase {
 public:
  using CDatabaseRecordBase::CDatabaseRecordBase;

  // Inserts the record unless a row has its key (the secondary key where T has one). The id a
  // new row receives is written back into the record.
  bool Add() {
    T& r = static_cast<T&>(*this);
    CDatabaseManager* db = GetDatabase();
    if (db == nullptr) return false;
    T s(db);
    CDbTransaction transaction(db, s.GetDefaultSQL().c_str());
    if (!transaction.IsActive()) return false;
    if (!OpenOnKey(s, r, true, false) || !s.IsEOF()) return false;
    if (!s.BeginAdd()) return false;
    s = r;
    if (r.GetIdField() != nullptr) s.GetNewId();
    if (!s.EndAdd()) return false;
    if (r.GetIdField() != nullptr) {
      if (!s.Requery() || !s.MoveLast()) return false;
      *r.GetIdField() = *s.GetIdField();
    }
    return transaction.Commit();
  }

  // Rewrites the row with the record's primary key, unless the change would give the secondary
  // key to a second row.
  bool Update() {
    T& r = static_cast<T&>(*this);
    CDatabaseManager* db = GetDatabase();
    if (db == nullptr) return false;
    T s(db);
    CDbTransaction transaction(db, s.GetDefaultSQL().c_str());
    if (!transaction.IsActive()) return false;
    bool keyTaken = false;
    if constexpr (HasSecondaryKey()) keyTaken = s.GetBySecondaryKey(r, false, true);
    if (!s.GetByPrimaryKey(r, true, true)) return false;
    if (!s.FieldsMatch(r) && keyTaken) return false;
    if (!s.BeginEdit()) return false;
    s = r;
    if (!s.EndEdit()) return false;
    return transaction.Commit();
  }

  // Deletes the record's current row when it holds a cursor, else the row with its primary key.
  bool Delete() {
    T& r = static_cast<T&>(*this);
    CLockGuard guard(CDatabaseManager::DatabaseLock());
    if (!guard.IsLocked() || GetDatabase() == nullptr) return false;
    if (m_pCursor != nullptr && m_pCursor->HasKey() && m_pCursor->HasCurrentRow()) return DeletePrim();
    T s(GetDatabase());
    if (!s.GetByPrimaryKey(r, true, true)) return false;
    return s.DeletePrim();
  }

 private:
  static constexpr bool HasSecondaryKey() {
    return requires(T& t, const T& k) { t.GetBySecondaryKey(k, true, true); };
  }
  static bool OpenOnKey(T& s, const T& key, bool keepOpen, bool mustHaveRows) {
    if constexpr (HasSecondaryKey())
      return s.GetBySecondaryKey(key, keepOpen, mustHaveRows);
    else
      return s.GetByPrimaryKey(key, keepOpen, mustHaveRows);
  }
};

// One text column of a full statement (at most 255 characters).
class CTextColumnRecord : public CPartialDatabaseRecord {
 public:
  CTextColumnRecord(CDatabaseManager* db, const char* column);
  std::string GetDefaultSQL() override { return std::string(); }
  int GetFields() override { return 1; }
  void DoFieldExchange(CFieldExchange* fx) override;

  std::string m_value;
  std::string m_column;
};

// One long column of a full statement.
class CLongColumnRecord : public CPartialDatabaseRecord {
 public:
  CLongColumnRecord(CDatabaseManager* db, const char* column);
  std::string GetDefaultSQL() override { return std::string(); }
  int GetFields() override { return 1; }
  void DoFieldExchange(CFieldExchange* fx) override;

  int32_t m_value = 0;
  std::string m_column;
};
