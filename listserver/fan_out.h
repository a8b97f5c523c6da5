// The SMTP fan-out of one message (a posting, or a digest) to the members of a list, shared by
// the list send processor (send_processor.h) and the digests (digest.h).
//
// A message goes out with the list address as envelope sender, its header rewritten for list
// mail and its body wrapped in the list's header and footer texts: in transactions of at most
// 50 recipients, or one transaction (and copy) per member when MessagesToList is off or the
// header or footer holds member variables.
//
// The list's header and footer join the posting by the rules of list_texts.h, so an encoded or
// multipart posting reaches the members readable and whole.
//
// Member order: the rows go by the domain of the member's address (DomainKey), then by user id,
// so each domain's members are together and a transaction of 50 names one or two domains: a
// relaying mail server hands each domain's copies over in as few transactions as a direct one
// would, whatever order the members subscribed in. (Engines that do not take the batch queries
// go by user id alone.)
//
// Delivery guarantees:
//   - The member rows are read in that order. After every transaction that ended for good
//     (delivered, or refused for good) the point reached is written durably to a progress file
//     of the list in the storage directory, before the next transaction starts. A fan-out that
//     stops early, or a process killed in the middle, resumes after that point, so a member gets
//     a posting twice only when the transaction in flight had in fact gone through. A progress
//     file in user-id order (no domain in it) goes on in that order.
//   - A fan-out that cannot go on for now (no server, a 4xx reply, a dropped connection) leaves
//     the message unsent: the send mark stays and the next pass goes on from the saved point. A
//     5xx refusal of one recipient is final for him; one refusing the sender or the data after
//     copies were delivered ends the message as partly delivered (logged as such) and the mark
//     moves on. One refusing them before any copy went out is tried again at the next passes;
//     after kMaxRefusedPasses passes the message is taken as sent (logged with the reply), so it
//     holds back nothing behind it.
//   - A transaction is never started inside another: the session is reset (RSET) before every
//     MAIL FROM but its first.
//
// Sharing the thread: a fan-out gives way after the runtime's fanOutSliceMs between two
// transactions (and at once when its stop signal is set); the message stays unsent and goes on
// from its saved point at the next visit, and while a fan-out waits the thread visits the lists
// without its usual pause. So a list of 50,000 members never keeps the postings of the other
// lists waiting for its end.
//
// Locking: the member rows are read in batches of kMemberBatch rows on this thread (and, for the
// domain order, the members' keys in pages of kMemberKeyPage), each under g_csDatabaseProxy; the
// lock is never held during SMTP, so the other workers store and read while a fan-out runs. Only
// one batch is in memory at a time, besides 8 bytes a member for the order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datastore/listrecords.h"
#include "datastore/record.h"
#include "foundation/net/message_text.h"
#include "listserver/runtime.h"
#include "mailformat/header.h"
#include "platform/base/windows_types.h"

// Where a fan-out stands in the member rows: after the member with this user id (and, in domain
// order, this domain key); userId -1: before the first member.
struct MemberPosition {
  bool byDomain = true;
  uint32_t domainKey = 0;
  int32_t userId = -1;

  bool Started() const { return userId >= 0; }
};

// A number for the domain of an address (the text after its first '@', ASCII lower case; the
// whole address without one): FNV-1a, the same in every run, so the members of one domain share
// it and sort together.
uint32_t DomainKey(std::string_view address);

// The columns of one member row.
struct MemberRowValues {
  int32_t m_UserId = 0;
  bool m_Banned = false;
  CTime m_SubDate;
  int32_t m_TotPost = 0;
  bool m_NoPost = false;
  bool m_Conceal = false;
  bool m_Repro = false;
  bool m_NoMail = false;
  bool m_Digest = false;
  bool m_Ack = false;
  std::string m_EmailAddr;
};

// The member rows of one list: the subscription columns and the member's address.
class CSubscriberQuery : public CPartialDatabaseRecord, public MemberRowValues {
 public:
  explicit CSubscriberQuery(CDatabaseManager* db);
  std::string GetDefaultSQL() override { return ""; }
  int GetFields() override { return 11; }
  void DoFieldExchange(CFieldExchange* fx) override;

  // Runs the member query of the list's area on this thread for at most mostRows members whose
  // user id is above afterUserId, in ascending user id (keysOnly: only their user ids and
  // addresses); false only when the query failed (an empty result is EOF at once).
  bool OpenBatch(int32_t areaId, int32_t afterUserId, int mostRows, bool keysOnly = false);
  // The same for the members with these user ids, in no particular order.
  bool OpenUsers(int32_t areaId, const std::vector<int32_t>& userIds);
  // Rows of the last query.
  long RowCount() const;
};


// Member rows fetched per query.
constexpr int kMemberBatch = 1000;
// Members whose user id and address one query reads when the domain order is made.
constexpr int kMemberKeyPage = 2000;

// The members of a list from a position on, read batch by batch (see the header). In domain
// order the members' user ids and domain keys are read first (in pages, by user id), sorted, and
// the rows then fetched batch by batch by user id: 8 bytes a member are held for the fan-out,
// and no query sorts the whole list for each batch.
class CMemberRows {
 public:
  // The rows of the area after the position (not started: all of them, in domain order where
  // the engine takes the batch queries, schema.h IsTransactional).
  CMemberRows(int32_t areaId, const MemberPosition& after);
  // Reads the first batch; false when that failed (Failed()) or the list has no member after
  // the point (IsEOF()).
  bool Open();
  bool IsEOF() const { return m_eof; }
  // To the next row, reading the next batch when this one is done; false at the end or when a
  // read failed (Failed()).
  bool MoveNext();
  bool Failed() const { return m_failed; }
  // The current row.
  const CSubscriberQuery& Row() const { return m_batch; }
  // The position just after the current row.
  MemberPosition Position() const;

 private:
  bool ReadBatch();
  bool ReadKeys();
  bool ReadKeyedBatch();
  bool Fail();
  int32_t m_areaId;
  MemberPosition m_after;
  long m_rowsInBatch = 0;
  bool m_eof = false;
  bool m_failed = false;
  CSubscriberQuery m_batch;
  // Domain order: every member's (domain key << 32 | user id) after the start, sorted; the next
  // one to fetch; the rows of the batch in that order and the current one among them.
  std::vector<uint64_t> m_keys;
  size_t m_nextKey = 0;
  std::vector<std::pair<uint64_t, MemberRowValues>> m_rows;
  size_t m_row = 0;
  uint64_t m_currentKey = 0;  // the current row's
};

// How a fan-out ended.
enum class FanOutResult {
  Delivered,   // every member it was meant for has it, or was refused for good
  RetryLater,  // stopped for now; the message stays unsent and goes on from the saved point
  Partial,     // some copies went out, then the server refused the sender or the data for good
  Refused,     // the server refused the sender or the data for good before any copy went out
  Paused,      // gave way to the other lists (or to shutdown); goes on from the saved point
};

// Passes in which a message may be refused for good before any copy went out; then it is taken
// as sent.
constexpr int kMaxRefusedPasses = 3;

// Where a fan-out resumes and where it records what it has finished (the list's progress file).
// Without one (a null pointer) a fan-out starts at the first row and records nothing.
class CSendProgress {
 public:
  CSendProgress(int32_t areaId, int32_t messageId);
  // The member rows up to this position have been dealt with (not started: none).
  const MemberPosition& ResumeAfter() const { return m_resumeAfter; }
  // Records durably that every row up to the position has been dealt with; false (logged) when
  // the file could not be written.
  bool Advance(const MemberPosition& done);
  // Records durably that the message has been dealt with entirely.
  bool Finish();

  // The list's progress file: "<storage>/SendProgress/<area id>.dat", one line: the message id,
  // the last user id done (kWholeMessage: all of it) and, in domain order, "d" and that member's
  // domain key.
  static std::string FilePath(int32_t areaId);
  // What the file says: the message id and the last user id done; false when there is no
  // readable file.
  static bool Read(int32_t areaId, int32_t* messageId, int32_t* userId);
  static constexpr int32_t kWholeMessage = INT32_MAX;

 private:
  static bool ReadPosition(int32_t areaId, int32_t* messageId, MemberPosition* position);
  bool Write(const MemberPosition& position);
  int32_t m_areaId;
  int32_t m_messageId;
  MemberPosition m_resumeAfter;
};


// The SMTP fan-out of message to the rows, shared with the digests: the members whose DIGEST
// equals digest, from sender, with the list's header and footer texts joined to the message.
// header and footer are the template texts as stored: each is expanded once for the whole
// list, or once per member when it holds member variables (values are never expanded again).
// Addresses refused as not existing (or invalid) end up in refused. rows is open (its first row
// read); on Refused, *refusalReply (when given) is the server's reply code. message is as it
// came when this returns.
FanOutResult SendToSubscribers(CMemberRows& rows, const std::string& sender, BOOL digest,
                               merrowtide::mail::MailMessage& message, const CListRecord& list,
                               std::vector<std::string>& refused, CMessageText header, CMessageText footer,
                               CSendProgress* progress, const ListServerRuntime& runtime,
                               int* refusalReply = nullptr);
// Counts a pass in which the message id of area (a digest: the negated area id and the digest's
// last message) was refused for good before any copy went out. true when that was its
// kMaxRefusedPasses-th: the caller takes it as sent, and the log line names what was refused
// ("message 12 of list team") and the server's reply code.
bool RefusedOnceMore(int32_t area, int32_t id, int reply, const std::string& what);
// The message went out after all: its count of refused passes starts again.
void ForgetRefusals(int32_t area, int32_t id);
// text with every variable expanded in one pass, the member's own ones from row (empty without
// one) and recipient among them.
std::string ExpandRecipientVariables(const std::string& text, const CSubscriberQuery* row,
                                     const std::string& recipient, const CListRecord& list,
                                     const std::string& sender);
// The body of the list's header or footer message messageId; empty when there is none or it
// cannot be read.
std::string ListText(const CListRecord& list, int32_t messageId);
// Sets NOMAIL for each refused address that is a member of the list (logged per member).
void SetNoMail(const CListRecord& list, const std::vector<std::string>& refused);
// The list's address: NAME@ControlDomainName.
std::string ListAddress(const CListRecord& list);
