// The list send processor: the worker thread "List Send Processor", which distributes the
// postings stored in each list's message area. Each pass walks a snapshot of the list cache;
// for each list it sends the messages above the list's send mark (LHMP), at most 20 ids a pass,
// and then writes the marks back into a fresh copy of the list.
//
// A message goes out with the list address as envelope sender, its header rewritten for list
// mail and its body wrapped in the list's header and footer texts: in transactions of at most
// 50 recipients, or one transaction (and copy) per member when MessagesToList is off or the
// header or footer holds member variables.
//
// Delivery guarantees:
//   - The member rows are read in ascending user id. After every transaction that ended for
//     good (delivered, or refused for good) the point reached is written durably to a progress
//     file of the list in the storage directory, before the next transaction starts. A fan-out
//     that stops early, or a process killed in the middle, resumes after that point, so a
//     member gets a posting twice only when the transaction in flight had in fact gone through.
//   - A fan-out that cannot go on for now (no server, a 4xx reply, a dropped connection, or a
//     permanent refusal before any copy was delivered) leaves the message unsent: the send
//     mark stays and the next pass goes on from the saved point. A 5xx refusal of one recipient
//     is final for him; one refusing the sender or the data after copies were delivered ends
//     the message as partly delivered (logged as such) and the mark moves on.
//   - A transaction is never started inside another: the session is reset (RSET) before every
//     MAIL FROM but its first.
//
// Locking: the subscriber query and the whole fan-out of a message run under g_csDatabaseProxy;
// the proxy's own requests are made outside it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "datastore/listrecords.h"
#include "datastore/message.h"
#include "datastore/record.h"
#include "foundation/message_text.h"
#include "listserver/win_bool.h"
#include "platform/base/windows_types.h"

// The member rows of one list: the subscription columns and the member's address.
class CSubscriberQuery : public CPartialDatabaseRecord {
 public:
  explicit CSubscriberQuery(CDatabaseManager* db);
  std::string GetDefaultSQL() override { return ""; }
  int GetFields() override { return 11; }
  void DoFieldExchange(CFieldExchange* fx) override;

  // Runs the member query of the list's area on this thread, in ascending user id; false when
  // it failed or found no member.
  bool Open(int32_t areaId);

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

// How a fan-out ended.
enum class FanOutResult {
  Delivered,   // every member it was meant for has it, or was refused for good
  RetryLater,  // stopped for now; the message stays unsent and goes on from the saved point
  Partial,     // some copies went out, then the server refused the sender or the data for good
};

// Where a fan-out resumes and where it records what it has finished (the list's progress file).
// Without one (a null pointer) a fan-out starts at the first row and records nothing.
class CSendProgress {
 public:
  CSendProgress(int32_t areaId, int32_t messageId);
  // Member rows up to this user id have been dealt with; -1 when none.
  int32_t ResumeAfter() const { return m_resumeAfter; }
  // Records durably that every row up to userId has been dealt with; false (logged) when the
  // file could not be written.
  bool Advance(int32_t userId);
  // Records durably that the message has been dealt with entirely.
  bool Finish();

  // The list's progress file: "<storage>/SendProgress/<area id>.dat".
  static std::string FilePath(int32_t areaId);
  // What the file says: the message id and the last user id done (kWholeMessage: all of it);
  // false when there is no readable file.
  static bool Read(int32_t areaId, int32_t* messageId, int32_t* userId);
  static constexpr int32_t kWholeMessage = INT32_MAX;

 private:
  bool Write(int32_t userId);
  int32_t m_areaId;
  int32_t m_messageId;
  int32_t m_resumeAfter = -1;
};

extern DWORD g_dwSendWaitFactor;

// The thread body.
unsigned ListSendThreadProc(void*);
// Distributes the list's new messages and advances LHMP in the copy.
void SendNewMessages(CListRecord& list);
// The SMTP fan-out of message to the open rows, shared with the digests: the members whose
// DIGEST equals digest, from sender, with the list's header and footer texts around the body.
// header and footer are the template texts as stored: each is expanded once for the whole
// list, or once per member when it holds member variables (values are never expanded again).
// Addresses refused as not existing (or invalid) end up in refused.
FanOutResult SendToSubscribers(CSubscriberQuery& rows, const std::string& sender, BOOL digest,
                               CMessageRecord& message, const CListRecord& list,
                               std::vector<std::string>& refused, CMessageText header, CMessageText footer,
                               CSendProgress* progress);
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
