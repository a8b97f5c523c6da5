// The row side of CMessageRecord: fetching, ids, adding and rewriting stored messages.
#include "datastore/message.h"

#include "mailformat/lines.h"
#include "datastore/schema.h"

using merrowtide::odbc::Params;
using merrowtide::odbc::Value;

namespace {

// Width of the columns derived from the header (MSG_FROM, MSG_TO, SUBJECT).
constexpr size_t kDerivedWidth = 80;

// The derived columns are an index into the stored text, which keeps every field whole: a long
// subject is cut here rather than costing the message its row.
std::string Derived(std::string text) {
  if (text.size() > kDerivedWidth) text.resize(kDerivedWidth);
  return text;
}

}  // namespace

CMessageRecord::CMessageRecord(CDatabaseManager* db, const char* data)
    : CDatabaseRecordBase(db), m_Time(CTime::GetCurrentTime()) {
  if (data != nullptr) ParseData(data);
}

CMessageRecord::CMessageRecord(CDatabaseManager* db, std::string_view data)
    : CDatabaseRecordBase(db), m_Time(CTime::GetCurrentTime()) {
  ParseData(data);
}

CMessageRecord::CMessageRecord(const CMessageRecord& other)
    : CDatabaseRecordBase(other),
      m_MessageId(other.m_MessageId),
      m_AreaId(other.m_AreaId),
      m_Message(other.m_Message),
      m_From(other.m_From),
      m_To(other.m_To),
      m_Subject(other.m_Subject),
      m_Time(other.m_Time) {}

CMessageRecord& CMessageRecord::operator=(const CMessageRecord& other) {
  if (this == &other) return *this;
  CDatabaseRecordBase::operator=(other);
  m_MessageId = other.m_MessageId;
  m_AreaId = other.m_AreaId;
  m_Message = other.m_Message;
  m_From = other.m_From;
  m_To = other.m_To;
  m_Subject = other.m_Subject;
  m_Time = other.m_Time;
  return *this;
}

void CMessageRecord::DoFieldExchange(CFieldExchange* fx) {
  RFX_Long(fx, "AREA_ID", m_AreaId, kFieldKey);
  RFX_Long(fx, "MESSAGE_ID", m_MessageId, kFieldKey);
  RFX_LongText(fx, "MSG_DATA", m_Data, kMaxStoredMessage);
  RFX_Text(fx, "MSG_FROM", m_From, kDerivedWidth);
  RFX_Text(fx, "MSG_TO", m_To, kDerivedWidth);
  RFX_Text(fx, "SUBJECT", m_Subject, kDerivedWidth);
  RFX_Date(fx, "TIME", m_Time);
}

bool CMessageRecord::GetByPrimaryKey(const CMessageRecord& key, bool keepOpen, bool mustHaveRows) {
  Params params = {Value::Long(key.m_AreaId), Value::Long(key.m_MessageId)};
  if (!Open("select * from messages where area_id = ? and message_id = ?", params, true, mustHaveRows))
    return false;
  if (!IsEOF()) ParseData(std::string_view(m_Data));
  if (!keepOpen) Close();
  return true;
}

bool CMessageRecord::Get(int32_t areaId, int32_t messageId) {
  CMessageRecord key(m_pDatabase);
  key.m_AreaId = areaId;
  key.m_MessageId = messageId;
  return GetByPrimaryKey(key, false, true);
}

void CMessageRecord::GetNewID() { (void)NextIdOf("messages", "message_id", &m_MessageId); }

bool CMessageRecord::PrepareStoredText(bool deriveColumns) {
  // A bare CR stays: it is the sender's, and a posting goes out to the members as it came.
  merrowtide::mail::CrLfToLf(&m_Message.body);
  m_Data = GetMessage();
  if (m_Data.size() > kMaxStoredMessage) {
    LogError("message refused: its stored form has " + std::to_string(m_Data.size()) +
             " characters, more than " + std::to_string(kMaxStoredMessage));
    return false;
  }
  // Neither database driver passes a NUL byte inside a text whole; stored cut, the message would
  // read back without the rest of its header or body.
  if (size_t nul = m_Data.find('\0'); nul != std::string::npos) {
    LogError("message refused: a NUL byte at offset " + std::to_string(nul) +
             " of its stored form, which the database cannot hold");
    return false;
  }
  if (deriveColumns) {
    m_From = ExtractEmailAddress(GetField("From").c_str());
    m_To = ExtractEmailAddress(GetField("To").c_str());
    m_Subject = GetField("subject");
    m_Time = GetDate();
  }
  m_From = Derived(m_From);
  m_To = Derived(m_To);
  m_Subject = Derived(m_Subject);
  return true;
}

bool CMessageRecord::Add() {
  CDatabaseManager* db = m_pDatabase;
  if (db == nullptr) return false;
  // The next id and the insert form one step for every process: the transaction holds the
  // write lock (SQLite) or the table lock (PostgreSQL) from the id lookup to the commit.
  CDbTransaction transaction(db, "messages");
  CMessageRecord row(db);
  if (!transaction.IsActive() || !row.OpenForAdd() || !row.BeginAdd()) {
    m_MessageId = 0;
    return false;
  }
  row = *this;
  row.GetNewID();
  m_MessageId = row.m_MessageId;
  // A refused or failed add leaves no id behind that a caller could mistake for a stored message.
  if (!row.PrepareStoredText(true) || !row.EndAdd() || !transaction.Commit()) {
    m_MessageId = 0;
    return false;
  }
  return true;
}

bool CMessageRecord::Update() {
  CDatabaseManager* db = m_pDatabase;
  if (db == nullptr) return false;
  CDbTransaction transaction(db, "messages");
  CMessageRecord row(db);
  if (!transaction.IsActive() || !row.GetByPrimaryKey(*this, true, true) || !row.BeginEdit()) return false;
  row = *this;
  if (!row.PrepareStoredText(false) || !row.EndEdit()) return false;
  return transaction.Commit();
}
