// The outgoing queue: the send manager thread ("SMTP Send Manager") scans the outgoing spool
// every 5 seconds, and as soon as a new spool file is published there, keeps a retry record
// beside each file (retry_record.h) and puts the files that are due into a bounded queue; the send
// threads ("Send Thread %d") take them from it and deliver them to the recipient domain's mail
// exchangers (dns_resolver.h) with the SMTP client's exchanger operations (smtp_client.h), through
// the client that logs to the mail server's log (logging_clients.h).
//
// The router leaves a spool file per message naming up to 50 recipients (a field each), at any
// domains. The scan puts the due copies of one message (the same bytes apart from their recipient
// fields, the same envelope sender) into one batch of at most 50 recipients. A send thread looks
// up the exchangers of the batch's domains and hands the recipients at domains with the same
// exchangers over in one transaction (the rest go to other send threads as batches of their
// own, a file's recipients at other exchangers moved into files of their own): every recipient
// has its own RCPT TO and its own result, and each spool file keeps its own retry record and
// attempts. A send thread keeps its session open for the next batch to the same exchanger
// address (RSET between transactions) and says QUIT once it has nothing to do.
//
// Outcomes of one attempt, per recipient (DeliveryResult): delivered, temporary, or permanent -
// the exchangers refused the recipient (SMTP_ERR_BADRECIPIENT) or the size (SMTP_ERR_TOOLARGE),
// the exchanger is this computer (DELIVER_ERR_SELF), the domain does not exist
// (DELIVER_ERR_NODOMAIN) - / more than 72 attempts: the message is returned to that recipient's
// envelope sender (bounce.h). A refusal of one RCPT TO concerns that recipient alone; a failure
// from DATA on concerns every recipient the exchanger had accepted. A file whose recipients were
// all served goes with its record; one with recipients left gets its attempt counted (attempt
// count +1, next attempt an hour later), and the fields of those served are marked in place,
// durably (one byte each: no room needed on a full disk). The outcome is always recorded (record
// rewritten durably, or the bounce written) before a recipient is marked; a bounce that cannot
// be written keeps the recipient for the next attempt. A message whose transfer was cut after
// the exchanger's 250 but before its file was removed or marked is sent again after a restart:
// at most one transaction (50 recipients) per send thread.
//
// Settings under the mail server's key: "OutgoingPort" (REG_DWORD, the exchangers' SMTP port,
// 25), "NameServer" (dns_resolver.h); "SendThreads" (CListSettings::GetTotalSendThreads, 0 read
// as 1).
//
// Failures: a retry record that cannot be created ends the scan (the next one tries again). One
// that cannot be read, or holds what this system never writes (retry_record.h), is moved to the
// undeliverable folder with a log line naming it, and its spool file is tried again as new. A lack
// of descriptors or memory passes: what it kept the scan from doing waits for the next scan (one
// log line per spell). A retry record left without its spool file is removed (logged) once it is
// a minute old. A spool folder that cannot be listed for another reason stops the send manager
// and sets the stop event, and the failure handler then ends the program with kSendFailureExit.
// Threads: the queue, the in-progress set and the settings are shared and locked.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/net/logging_clients.h"
#include "foundation/net/smtp_client.h"  // SmtpTimeouts
#include "mailserver/retry_record.h"
#include "mailserver/spool_message.h"

namespace merrowtide::mail {

inline constexpr int kSendFailureExit = 110;
inline constexpr int kMaxAttempts = 72;
// The most recipients one transaction carries.
inline constexpr size_t kMaxBatchRecipients = kMaxCopyRecipients;

// Reasons of a delivery attempt's outcome besides the SMTP client's: no delivery at all (no
// exchanger reached, the resolver failed), the exchanger is this computer, and the domain does
// not exist.
inline constexpr int DELIVER_ERR_NONE = -1;
inline constexpr int DELIVER_ERR_SELF = -10;
inline constexpr int DELIVER_ERR_NODOMAIN = -11;

// The spool files that one send thread delivers together (the records of one message's copies).
using SendBatch = std::vector<RetryInfo>;

// A bounded queue of batches; the capacity counts batches.
class CSendQueue {
 public:
  [[nodiscard]] bool Create(size_t capacity);
  // False when full. A record alone is a batch of one.
  [[nodiscard]] bool Put(const RetryInfo& info);
  [[nodiscard]] bool Put(const SendBatch& batch);
  // Put, waiting up to timeoutMs for room; false when there was none in time.
  [[nodiscard]] bool Put(const SendBatch& batch, uint32_t timeoutMs);
  // The front batch, waiting up to timeoutMs; an empty batch on time-out.
  SendBatch Get(uint32_t timeoutMs);
  size_t Size();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<SendBatch> batches_;
  size_t capacity_ = 0;
};

// A send thread's session, kept open from one batch to the next.
class SendConnection {
 public:
  ~SendConnection() { Close(); }
  // Says QUIT when a session is open.
  void Close();
  std::unique_ptr<CLoggingSmtpClient> client;
};

bool IsInProgress(const std::string& path);
void AddInProgress(const std::string& path);
bool RemoveInProgress(const std::string& path);

struct SendSettings {
  uint16_t outgoingPort = 25;
  uint32_t sendThreads = 30;
};
// Reads the settings (at start; tests call it after changing them).
void LoadSendSettings();
SendSettings GetSendSettings();

void SetSendManagerFailureHandler(std::function<void()> handler);

[[nodiscard]] bool StartSendManager();
// One pass over the outgoing spool: 0, or -1 when the spool folder cannot be listed (other than
// for want of descriptors or memory).
int ScanOutgoingSpool(CSendQueue& queue);
// One delivery attempt of the spool files of a batch (copies of one message), in one transaction
// per exchanger: the recipients at domains whose lookups name the same exchangers go together.
// The message is read in pieces as it goes out. At most half of the send threads (at least one)
// deliver to one domain at a time: for a batch whose first domain has its share busy nothing is
// done (no attempt counted) and the result is false, and the send thread queues it again; the
// recipients of a later domain with its share busy wait for the next scan (no attempt counted).
// Every read and write of the exchanger session has its time limit (SmtpTimeouts, RFC 5321
// 4.5.3.2); one that passes makes the attempt a temporary failure. A file of the batch that does
// not belong with the first one (another sender) is left for the next scan. With others, the
// files whose recipients all share exchangers other than the first domain's leave the batch and
// are put there, a batch per set of exchangers, for other send threads (still in progress); a
// file whose recipients have several sets keeps its first, and the recipients of each other set
// are moved into a new spool file (published durably, in progress, with the file's attempts,
// before they are marked served in it; a crash in between may send them twice, never not at
// all) that is put there too. Without others, this thread serves them all. With kept, the
// session is taken from it when it leads to the exchanger's address, and left in it afterwards;
// without, every session ends with QUIT.
bool DeliverBatch(SendBatch& batch, SendConnection* kept = nullptr, std::vector<SendBatch>* others = nullptr);
// DeliverBatch of one spool file.
bool DeliverMessage(RetryInfo& record);
// How many send threads are delivering to domain now (any case).
uint32_t DeliveriesTo(const std::string& domain);
// The time limits of the exchanger sessions (the RFC's values unless a test shortens them).
void SetSendTimeoutsForTesting(const SmtpTimeouts& timeouts);
// The send manager's round between scans (5 seconds unless a test makes it longer).
void SetScanIntervalForTesting(uint32_t ms);

// The reason text of a bounce for an outcome's reason (attempts above the limit when over is set).
std::string BounceReason(int reason, bool over, const std::string& recipient);

}  // namespace merrowtide::mail
