// The outgoing queue: the send manager thread ("SMTP Send Manager") scans the outgoing spool every
// 5 seconds, keeps a retry record beside each file (retry_record.h) and puts every file that is
// due into a bounded queue; the send threads ("Send Thread %d") take files from it and deliver
// each to the recipient domain's mail exchangers (dns_resolver.h) with the mail server's own SMTP
// client (send_smtp_client.h).
//
// Outcomes of one attempt: delivered (spool file and record removed), temporary (attempt count +1,
// next attempt an hour later), or permanent {-9, -10, -11, -13} / more than 72 attempts: the
// message is returned to its envelope sender (bounce.h) and removed. The outcome is always
// recorded (record rewritten durably, or the bounce written) before the spool file goes; a bounce
// that cannot be written keeps the message for the next scan. A message whose transfer was cut
// after the exchanger's 250 but before its removal is sent again after a restart: at most one
// such copy per send thread.
//
// Settings under the mail server's key: "OutgoingPort" (REG_DWORD, the exchangers' SMTP port,
// 25), "SendScanPause" (REG_DWORD, ms the scan waits after each queued file, 100),
// "NameServer" (dns_resolver.h); "SendThreads" (CListSettings::GetTotalSendThreads, 0 read as 1).
//
// Failures: a retry record that cannot be created ends the scan (the next one tries again); one
// that cannot be read, or a spool folder that cannot be listed, stops the send manager and sets
// the stop event, and the failure handler then ends the program with kSendFailureExit.
// Threads: the queue, the in-progress set and the settings are shared and locked.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/smtp_client.h"  // SmtpTimeouts
#include "mailserver/retry_record.h"

namespace merrowtide::mail {

inline constexpr int kSendFailureExit = 110;
inline constexpr int kMaxAttempts = 72;

// Outcome codes of a delivery attempt besides the SMTP client's.
inline constexpr int DELIVER_ERR_NODOMAIN = -11;

class CSendQueue {
 public:
  [[nodiscard]] bool Create(size_t capacity);
  // False when full.
  [[nodiscard]] bool Put(const RetryInfo& info);
  // The front record, waiting up to timeoutMs; an empty record on time-out.
  RetryInfo Get(uint32_t timeoutMs);
  size_t Size();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<RetryInfo> records_;
  size_t capacity_ = 0;
};

bool IsInProgress(const std::string& path);
void AddInProgress(const std::string& path);
bool RemoveInProgress(const std::string& path);

struct SendSettings {
  uint16_t outgoingPort = 25;
  uint32_t scanPauseMs = 100;
  uint32_t sendThreads = 30;
};
// Reads the settings (at start; tests call it after changing them).
void LoadSendSettings();
SendSettings GetSendSettings();

void SetSendManagerFailureHandler(std::function<void()> handler);

[[nodiscard]] bool StartSendManager();
// One pass over the outgoing spool: 0, or -1 after a retry record read or listing failure.
int ScanOutgoingSpool(CSendQueue& queue);
// One delivery attempt of one spool file. The file is read in pieces as it goes out. At most half
// of the send threads (at least one) deliver to one domain at a time: for a file whose domain has
// its share busy nothing is done (no attempt counted) and the result is false, and the send
// thread queues it again. Every read and write of the exchanger session has its time limit
// (SmtpTimeouts, RFC 5321 4.5.3.2); one that passes makes the attempt a temporary failure.
bool DeliverMessage(RetryInfo& record);
// How many send threads are delivering to domain now (any case).
uint32_t DeliveriesTo(const std::string& domain);
// The time limits of the exchanger sessions (the RFC's values unless a test shortens them).
void SetSendTimeoutsForTesting(const SmtpTimeouts& timeouts);

// The reason text of a bounce for an outcome (attempts above the limit when over is set).
std::string BounceReason(int outcome, bool over, const std::string& recipient);

}  // namespace merrowtide::mail
