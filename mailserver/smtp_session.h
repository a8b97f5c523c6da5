// CSmtpSession: one SMTP (RFC 821/5321) connection of the receiver. It takes one sender and any
// number of recipients, accepts a recipient when it is a mailbox of this server (ResolveUser) or
// when the client may relay, and writes the transaction into a file of the incoming spool.
//
// Incoming spool file: "FROM: <sender text>\r\n", one "TO: <recipient text>\r\n" per accepted
// recipient, "DATA:\r\n", a Received trace field, then the data as received (line ends as sent,
// leading dots still doubled) up to and including the terminating CR LF "." CR LF. The file is
// written under a hidden name, synced and published by rename before the 250 reply, so the
// router only ever sees whole transactions; the sync of the folder that makes the rename durable
// is shared by the sessions that publish at the same moment (SyncFolderShared). MAIL takes the
// file ready-made from the server's SpoolFilePool when it has one.
//
// The data ends only at CR LF "." CR LF on the wire (DataEndReader); it is spooled as it came, so
// the router sees exactly what was accepted.
//
// Paths follow RFC 5321 4.1.2 (ParsePath): anything else, "<>" as a recipient included, gets 501.
// "<postmaster>" is the local postmaster and is always accepted, as is postmaster at the local
// domain (RFC 5321 4.5.1). Recipients of one transaction that name the same mailbox (compared
// without regard to case after resolution) are answered 250 and get one copy; past kMaxRecipients
// different ones, "452 Too many recipients". A recipient this server neither owns nor may relay
// for is refused for good: "550 5.7.1 <path>... Relaying denied". Whether the client may relay is
// decided once per session (a change of the relay settings applies from the next session on).
//
// Limits (RFC 5321 4.5.3.1): command lines of 512 octets, paths of 256 octets and text lines of
// 1000 octets (line ends included). A longer command line gets "500 Line too long.", a longer path
// "501 Path too long.", a longer text line fails the whole message with "500 Line too long."
// after its terminator; a message larger than the "MaxMessageSize" setting (REG_DWORD under the
// mail server's key, bytes, default 50 MiB, 0 = no limit) gets 552 after its terminator. A full
// disk (ENOSPC, EDQUOT) while spooling gets 452. Nothing of a refused message is spooled.
// Control characters in a path are refused with 501. A byte 255 is data: SMTP is not telnet.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "mailserver/protocol_session.h"
#include "mailserver/spool_file_pool.h"
#include "platform/base/atomic_file.h"

namespace merrowtide::mail {

class CSmtpSession : public CProtocolSession {
 public:
  CSmtpSession(base::UniqueFd socket, std::string localDomain);
  ~CSmtpSession() override;

  // Where the session stands in a mail transaction. RSET, QUIT, the end of DATA and a spool file
  // that cannot be written go back to Idle; other refusals leave the state as it was.
  enum class State { Idle, SenderGiven, RecipientAccepted, ReceivingData };
  static const char* StateName(State state);

  static constexpr size_t kMaxCommandLine = 512;
  static constexpr size_t kMaxPath = 256;
  static constexpr size_t kMaxTextLine = 1000;
  // RFC 5321 4.5.3.1.8 asks that at least 100 be taken.
  static constexpr size_t kMaxRecipients = 1000;
  static constexpr uint64_t kDefaultMaxMessageSize = 50ull * 1024 * 1024;
  // How long DATA waits for the next piece of the message. Data that trickles in slower than the
  // admission's minimum rate adds up to silence too, and once that reaches the admission's
  // dataStallTimeout the transaction is dropped and the connection closed.
  static constexpr int kDataTimeoutMs = 300 * 1000;

  // Resets the transaction: an unfinished spool file is removed.
  void ResetTransaction();
  // The largest message taken, in bytes (0: no limit).
  void SetMaxMessageSize(uint64_t bytes) { maxMessageSize_ = bytes; }
  // Where MAIL takes its spool file from when one is ready (else it makes its own).
  void SetSpoolFilePool(std::shared_ptr<SpoolFilePool> files) { files_ = std::move(files); }

 protected:
  void OnConnect() override;
  void OnDisconnect() override;
  void OnBadLine(ReadResult why) override;
  size_t MaxLineLength() const override { return kMaxCommandLine; }
  bool AnswersTelnet() const override { return false; }
  StateSet CurrentState() const override { return StatesOf(state_); }

 private:
  static bool OnHelo(CProtocolSession* s, const std::string& arg);
  static bool OnMail(CProtocolSession* s, const std::string& arg);
  static bool OnRcpt(CProtocolSession* s, const std::string& arg);
  static bool OnData(CProtocolSession* s, const std::string& arg);
  static bool OnRset(CProtocolSession* s, const std::string& arg);
  static bool OnHelp(CProtocolSession* s, const std::string& arg);
  static bool OnNoop(CProtocolSession* s, const std::string& arg);
  static bool OnQuit(CProtocolSession* s, const std::string& arg);
  static const CommandEntry kCommands[];

  void Reply(const std::string& text) { (void)SendReply(text); }  // a dead peer ends the next read
  void Mail(const std::string& arg);
  void Rcpt(const std::string& arg);
  void Data();

  std::unique_ptr<base::AtomicFile> spool_;
  std::shared_ptr<SpoolFilePool> files_;
  std::string incoming_;  // the spool folder, looked up at the session's first transaction
  State state_ = State::Idle;
  std::string localDomain_;
  std::string peerName_;
  std::string peerAddress_;
  std::string localAddress_;
  sockaddr_in peer_{};
  // Whether the client may relay: decided at the first recipient that needs it and kept for the
  // session, as the client's address does not change (-1: not decided yet).
  bool ClientMayRelay();
  int mayRelay_ = -1;
  std::string sender_;
  std::set<std::string> recipients_;  // the mailboxes of the transaction, as compared
  uint64_t maxMessageSize_ = kDefaultMaxMessageSize;
  bool counted_ = false;
};

// The "MaxMessageSize" setting.
uint64_t ReadMaxMessageSize();

// The SMTP accept thread's starter and stop (the listener of this process).
[[nodiscard]] bool StartSmtpAccept();
void StopSmtpAccept();
// The port the SMTP listener bound (0 before).
uint16_t SmtpBoundPort();

}  // namespace merrowtide::mail
