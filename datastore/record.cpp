#include "datastore/record.h"

#include <algorithm>

#include "datastore/schema.h"
#include "platform/base/ascii.h"

using merrowtide::odbc::Params;
using merrowtide::odbc::Value;

void RFX_Long(CFieldExchange* fx, const char* column, int32_t& value, unsigned flags) {
  fx->m_fields.push_back({column, CFieldExchange::Long, &value, 0, flags});
}
void RFX_Bool(CFieldExchange* fx, const char* column, bool& value) {
  fx->m_fields.push_back({column, CFieldExchange::Bool, &value, 0, 0});
}
void RFX_Text(CFieldExchange* fx, const char* column, std::string& value, size_t width, unsigned flags) {
  fx->m_fields.push_back({column, CFieldExchange::Text, &value, width, flags});
}
void RFX_LongText(CFieldExchange* fx, const char* column, std::string& value, size_t max) {
  fx->m_fields.push_back({column, CFieldExchange::LongText, &value, max, 0});
}
void RFX_Date(CFieldExchange* fx, const char* column, CTime& value) {
  fx->m_fields.push_back({column, CFieldExchange::Date, &value, 0, 0});
}

// ---------------------------------------------------------------------------------------------
// CRecordsetAdapter

CRecordsetAdapter::CRecordsetAdapter(CPartialDatabaseRecord* record, CDatabaseManager* db)
    : m_record(record), m_db(db) {
  CFieldExchange fx;
  m_record->DoFieldExchange(&fx);
  m_fields = std::move(fx.m_fields);
}

bool CRecordsetAdapter::Open(const std::string& sql, const Params& params, std::string* error) {
  m_sql = sql;
  m_params = params;
  return Fetch(error);
}

bool CRecordsetAdapter::Requery(std::string* error) {
  if (m_sql.empty()) {
    m_rows.clear();
    m_pos = -1;
    return true;
  }
  return Fetch(error);
}

bool CRecordsetAdapter::Fetch(std::string* error) {
  m_rows.clear();
  m_pos = -1;
  m_mode = Mode::None;
  merrowtide::odbc::Statement statement(m_db->Connection());
  if (!statement.Execute(m_sql, m_params, error)) return false;

  // Which result column feeds which field; a one-field record takes a one-column result
  // whatever the column is called ("max(message_id)").
  int columns = statement.ColumnCount();
  std::vector<std::pair<int, size_t>> reads;  // (column, field), in column order
  for (size_t f = 0; f < m_fields.size(); ++f) {
    for (int c = 1; c <= columns; ++c) {
      if (merrowtide::base::EqualsNoCase(statement.ColumnName(c), m_fields[f].column)) {
        reads.emplace_back(c, f);
        break;
      }
    }
  }
  if (reads.empty() && m_fields.size() == 1 && columns == 1) reads.emplace_back(1, 0);
  // Drivers may require the columns of a row to be read in ascending order.
  std::sort(reads.begin(), reads.end());

  for (;;) {
    int fetched = statement.Fetch(error);
    if (fetched < 0) {
      m_rows.clear();
      return false;
    }
    if (fetched == 0) break;
    std::vector<Value> row(m_fields.size());
    for (const auto& [column, f] : reads) {
      const CFieldExchange::Field& field = m_fields[f];
      Value& v = row[f];
      bool isNull = false;
      bool ok = true;
      switch (field.kind) {
        case CFieldExchange::Long:
        case CFieldExchange::Bool:
          ok = statement.GetLong(column, &v.number, &isNull, error);
          v.kind = Value::Kind::Long;
          break;
        case CFieldExchange::Text:
          ok = statement.GetText(column, kTextBuffer, &v.text, &isNull, error);
          v.kind = Value::Kind::Text;
          break;
        case CFieldExchange::LongText:
          ok = statement.GetText(column, field.width, &v.text, &isNull, error);
          v.kind = Value::Kind::LongText;
          break;
        case CFieldExchange::Date:
          ok = statement.GetTime(column, &v.time, &isNull, error);
          v.kind = Value::Kind::Time;
          break;
      }
      if (!ok) {
        m_rows.clear();
        return false;
      }
      if (isNull) v = Value();
    }
    m_rows.push_back(std::move(row));
  }
  MoveTo(m_rows.empty() ? -1 : 0);
  return true;
}

void CRecordsetAdapter::MoveTo(long row) {
  m_pos = row;
  if (HasCurrentRow()) Load(m_pos);
}

// NULL columns (rows written by other programs) read as 0, false, "" and the zero time.
void CRecordsetAdapter::Load(long row) {
  const std::vector<Value>& values = m_rows[static_cast<size_t>(row)];
  for (size_t f = 0; f < m_fields.size(); ++f) {
    const CFieldExchange::Field& field = m_fields[f];
    const Value& v = values[f];
    switch (field.kind) {
      case CFieldExchange::Long:
        *static_cast<int32_t*>(field.value) = v.number;
        break;
      case CFieldExchange::Bool:
        *static_cast<bool*>(field.value) = v.number != 0;
        break;
      case CFieldExchange::Text:
      case CFieldExchange::LongText:
        *static_cast<std::string*>(field.value) = v.text;
        break;
      case CFieldExchange::Date:
        *static_cast<CTime*>(field.value) = v.time;
        break;
    }
  }
}

Value CRecordsetAdapter::Current(const CFieldExchange::Field& field) const {
  switch (field.kind) {
    case CFieldExchange::Long:
      return Value::Long(*static_cast<const int32_t*>(field.value));
    case CFieldExchange::Bool:
      return Value::Long(*static_cast<const bool*>(field.value) ? 1 : 0);
    case CFieldExchange::Text:
      return Value::Text(*static_cast<const std::string*>(field.value));
    case CFieldExchange::LongText:
      return Value::LongText(*static_cast<const std::string*>(field.value));
    case CFieldExchange::Date:
      return Value::Time(*static_cast<const CTime*>(field.value));
  }
  return Value();
}

std::string CRecordsetAdapter::Table() const { return m_record->GetDefaultSQL(); }

bool CRecordsetAdapter::HasKey() const {
  return !Table().empty() &&
         std::any_of(m_fields.begin(), m_fields.end(), [](const auto& f) { return (f.flags & kFieldKey) != 0; });
}

// Every engine is held to the declared widths: a longer text is refused, never stored cut.
bool CRecordsetAdapter::CheckWidths(std::string* error) const {
  for (const CFieldExchange::Field& field : m_fields) {
    if (field.kind != CFieldExchange::Text && field.kind != CFieldExchange::LongText) continue;
    if (m_nullFields.count(field.value) != 0) continue;
    const std::string& text = *static_cast<const std::string*>(field.value);
    if (field.width > 0 && text.size() > field.width) {
      *error = "refused: a text of " + std::to_string(text.size()) + " characters for " + Table() + "." +
               field.column + ", which holds " + std::to_string(field.width);
      return false;
    }
  }
  return true;
}

bool CRecordsetAdapter::BeginEdit() {
  if (!HasCurrentRow() || !HasKey()) return false;
  m_editKey.clear();
  const std::vector<Value>& row = m_rows[static_cast<size_t>(m_pos)];
  for (size_t f = 0; f < m_fields.size(); ++f)
    if (m_fields[f].flags & kFieldKey) m_editKey.push_back(row[f]);
  m_mode = Mode::Edit;
  return true;
}

bool CRecordsetAdapter::EndEdit(std::string* error) {
  if (m_mode != Mode::Edit) return false;
  m_mode = Mode::None;
  if (!CheckWidths(error)) return false;
  std::string sql = "UPDATE " + Table() + " SET ";
  Params params;
  bool first = true;
  for (const CFieldExchange::Field& field : m_fields) {
    if (field.flags & kFieldGenerated) continue;
    if (!first) sql += ", ";
    first = false;
    sql += std::string(field.column) + " = ?";
    params.push_back(Current(field));
  }
  sql += " WHERE ";
  size_t k = 0;
  for (const CFieldExchange::Field& field : m_fields) {
    if (!(field.flags & kFieldKey)) continue;
    if (k > 0) sql += " AND ";
    sql += std::string(field.column) + " = ?";
    params.push_back(m_editKey[k++]);
  }
  merrowtide::odbc::Statement statement(m_db->Connection());
  if (!statement.Execute(sql, params, error)) return false;
  std::vector<Value>& row = m_rows[static_cast<size_t>(m_pos)];
  for (size_t f = 0; f < m_fields.size(); ++f) row[f] = Current(m_fields[f]);
  return true;
}

bool CRecordsetAdapter::BeginAdd() {
  if (Table().empty()) return false;
  m_nullFields.clear();
  m_mode = Mode::Add;
  return true;
}

void CRecordsetAdapter::SetFieldNull(const void* member) {
  if (m_mode == Mode::Add) m_nullFields.insert(member);
}

bool CRecordsetAdapter::EndAdd(std::string* error) {
  if (m_mode != Mode::Add) return false;
  m_mode = Mode::None;
  if (!CheckWidths(error)) return false;
  std::string columns, marks;
  Params params;
  for (const CFieldExchange::Field& field : m_fields) {
    if (m_nullFields.count(field.value) != 0) continue;
    if (!columns.empty()) {
      columns += ", ";
      marks += ", ";
    }
    columns += field.column;
    marks += "?";
    params.push_back(Current(field));
  }
  m_nullFields.clear();
  merrowtide::odbc::Statement statement(m_db->Connection());
  return statement.Execute("INSERT INTO " + Table() + " (" + columns + ") VALUES (" + marks + ")", params,
                           error);
}

bool CRecordsetAdapter::Delete(std::string* error) {
  if (!HasCurrentRow() || !HasKey()) return false;
  std::string sql = "DELETE FROM " + Table() + " WHERE ";
  Params params;
  const std::vector<Value>& row = m_rows[static_cast<size_t>(m_pos)];
  for (size_t f = 0; f < m_fields.size(); ++f) {
    if (!(m_fields[f].flags & kFieldKey)) continue;
    if (!params.empty()) sql += " AND ";
    sql += std::string(m_fields[f].column) + " = ?";
    params.push_back(row[f]);
  }
  merrowtide::odbc::Statement statement(m_db->Connection());
  if (!statement.Execute(sql, params, error)) return false;
  m_rows.erase(m_rows.begin() + m_pos);
  // The position now names the row after the deleted one (or EOF); the members keep the
  // deleted row until the next move.
  return true;
}

// ---------------------------------------------------------------------------------------------
// CPartialDatabaseRecord

CPartialDatabaseRecord::CPartialDatabaseRecord(CDatabaseManager* db) : m_pDatabase(db) {}

CPartialDatabaseRecord::CPartialDatabaseRecord(const CPartialDatabaseRecord& other)
    : m_pDatabase(other.m_pDatabase) {}

CPartialDatabaseRecord& CPartialDatabaseRecord::operator=(const CPartialDatabaseRecord& other) {
  if (m_pDatabase == nullptr) m_pDatabase = other.m_pDatabase;
  return *this;
}

CPartialDatabaseRecord::~CPartialDatabaseRecord() = default;

bool CPartialDatabaseRecord::Open(const char* sql, bool keepOpen, bool mustHaveRows) {
  return Open(std::string(sql != nullptr ? sql : ""), Params(), keepOpen, mustHaveRows);
}

bool CPartialDatabaseRecord::Open(const std::string& sql, const Params& params, bool keepOpen,
                                  bool mustHaveRows) {
  CLockGuard guard(CDatabaseManager::DatabaseLock());
  if (!guard.IsLocked() || m_pDatabase == nullptr) return false;
  // The old rows go before the new ones are read.
  m_pCursor.reset();
  m_pCursor = std::make_unique<CRecordsetAdapter>(this, m_pDatabase);
  std::string error;
  if (!m_pCursor->Open(sql, params, &error)) {
    LogError(error);
    LogError(sql);
    m_pCursor.reset();
    return false;
  }
  bool result = !(mustHaveRows && m_pCursor->IsEmpty());
  if (!keepOpen) m_pCursor.reset();
  return result;
}

void CPartialDatabaseRecord::Close() {
  CLockGuard guard(CDatabaseManager::DatabaseLock());
  m_pCursor.reset();
}

bool CPartialDatabaseRecord::IsEOF() {
  CLockGuard guard(CDatabaseManager::DatabaseLock());
  if (!guard.IsLocked() || m_pCursor == nullptr) return true;
  return m_pCursor->IsEOF();
}

bool CPartialDatabaseRecord::IsBOF() {
  CLockGuard guard(CDatabaseManager::DatabaseLock());
  if (!guard.IsLocked() || m_pCursor == nullptr) return true;
  return m_pCursor->IsBOF();
}

bool CPartialDatabaseRecord::MoveNext() {
  CLockGuard guard(CDatabaseManager::DatabaseLock());
  if (!guard.IsLocked() || m_pCursor == nullptr || m_pCursor->IsEOF()) return false;
  m_pCursor->MoveTo(m_pCursor->GetPosition() + 1);
  return true;
}

bool CPartialDatabaseRecord::MovePrev() {
  CLockGuard guard(CDatabaseManager::DatabaseLock());
  if (!guard.IsLocked() || m_pCursor == nullptr || m_pCursor->IsBOF()) return false;
  m_pCursor->MoveTo(m_pCursor->GetPosition() - 1);
  return true;
}

bool CPartialDatabaseRecord::MoveFirst() {
  CLockGuard guard(CDatabaseManager::DatabaseLock());
  if (!guard.IsLocked() || m_pCursor == nullptr || m_pCursor->IsEmpty()) return false;
  m_pCursor->MoveTo(0);
  return true;
}

bool CPartialDatabaseRecord::MoveLast() {
  CLockGuard guard(CDatabaseManager::DatabaseLock());
  if (!guard.IsLocked() || m_pCursor == nullptr || m_pCursor->IsEmpty()) return false;
  m_pCursor->MoveTo(m_pCursor->GetRowCount() - 1);
  return true;
}

bool CPartialDatabaseRecord::SetAbsolutePosition(long row) {
  if (m_pCursor == nullptr || row < 1 || row > m_pCursor->GetRowCount()) return false;
  m_pCursor->MoveTo(row - 1);
  return true;
}

// ---------------------------------------------------------------------------------------------
// CDatabaseRecordBase

bool CDatabaseRecordBase::BeginEdit() {
  CLockGuard guard(CDatabaseManager::DatabaseLock());
  if (!guard.IsLocked() || m_pCursor == nullptr) return false;
  return m_pCursor->BeginEdit();
}

bool CDatabaseRecordBase::EndEdit() {
  CLockGuard guard(CDatabaseManager::DatabaseLock());
  if (!guard.IsLocked() || m_pCursor == nullptr) return false;
  std::string error;
  if (m_pCursor->EndEdit(&error)) return true;
  if (!error.empty()) LogError(error);
  return false;
}

bool CDatabaseRecordBase::BeginAdd() {
  CLockGuard guard(CDatabaseManager::DatabaseLock());
  if (!guard.IsLocked() || m_pCursor == nullptr) return false;
  return m_pCursor->BeginAdd();
}

bool CDatabaseRecordBase::EndAdd() {
  CLockGuard guard(CDatabaseManager::DatabaseLock());
  if (!guard.IsLocked() || m_pCursor == nullptr) return false;
  std::string error;
  if (m_pCursor->EndAdd(&error)) return true;
  if (!error.empty()) LogError(error);
  return false;
}

bool CDatabaseRecordBase::Requery() {
  CLockGuard guard(CDatabaseManager::DatabaseLock());
  if (!guard.IsLocked() || m_pCursor == nullptr) return false;
  std::string error;
  if (m_pCursor->Requery(&error)) return true;
  LogError(error);
  LogError(m_pCursor->GetSQL());
  return false;
}

bool CDatabaseRecordBase::DeletePrim() {
  CLockGuard guard(CDatabaseManager::DatabaseLock());
  if (!guard.IsLocked() || m_pCursor == nullptr) return false;
  std::string error;
  if (m_pCursor->Delete(&error)) return true;
  if (!error.empty()) LogError(error);
  return false;
}

bool CDatabaseRecordBase::OpenForAdd() {
  CLockGuard guard(CDatabaseManager::DatabaseLock());
  if (!guard.IsLocked() || m_pDatabase == nullptr) return false;
  m_pCursor.reset();
  m_pCursor = std::make_unique<CRecordsetAdapter>(this, m_pDatabase);
  m_pCursor->OpenEmpty();
  return true;
}

void CDatabaseRecordBase::SetFieldNull(const void* member) {
  if (m_pCursor != nullptr) m_pCursor->SetFieldNull(member);
}

bool CDatabaseRecordBase::NextIdOf(const char* table, const char* column, int32_t* id) {
  CLongColumnRecord last(m_pDatabase, column);
  std::string sql = std::string("select max(") + column + ") from " + table;
  if (!last.Open(sql.c_str(), false, true)) {
    *id = 1;
    return false;
  }
  *id = last.m_value + 1;
  return true;
}

void CDatabaseRecordBase::PrepareNewId(int32_t* id, const char* table, const char* column) {
  if (merrowtide::schema::EngineGeneratesIds(DatabaseType())) {
    const std::string query = merrowtide::schema::NextIdQuery(DatabaseType(), table, column);
    CLongColumnRecord next(m_pDatabase, "id");
    // A failed query is logged; the insert then leaves the id to the engine, as elsewhere.
    if (!query.empty() && next.Open(query.c_str(), false, true)) {
      *id = next.m_value;
      return;
    }
    SetFieldNull(id);
    return;
  }
  (void)NextIdOf(table, column, id);  // an empty or unreadable table starts at 1
}

// ---------------------------------------------------------------------------------------------
// One-column records

CTextColumnRecord::CTextColumnRecord(CDatabaseManager* db, const char* column)
    : CPartialDatabaseRecord(db), m_column(column != nullptr ? column : "") {}

void CTextColumnRecord::DoFieldExchange(CFieldExchange* fx) {
  RFX_Text(fx, m_column.c_str(), m_value, kTextBuffer);
}

CLongColumnRecord::CLongColumnRecord(CDatabaseManager* db, const char* column)
    : CPartialDatabaseRecord(db), m_column(column != nullptr ? column : "") {}

void CLongColumnRecord::DoFieldExchange(CFieldExchange* fx) { RFX_Long(fx, m_column.c_str(), m_value); }
