#include "mailserver/smtp_session.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "mailformat/smtp_data.h"
#include "datastore/message.h"
#include "foundation/runtime/log.h"
#include "mailserver/listener.h"
#include "mailserver/mail_common.h"
#include "mailserver/mail_globals.h"
#include "mailserver/peer_names.h"
#include "mailserver/relay_filter.h"
#include "mailserver/user_resolution.h"
#include "platform/base/ascii.h"

namespace merrowtide::mail {

namespace {

std::string Dotted(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

// Host names from a reverse lookup go into replies and the spool: printable characters only.
std::string Printable(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) c = '?';
  return text;
}

bool HasControl(const std::string& text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

std::string AfterPrefixBlanks(const std::string& arg, size_t prefix) {
  size_t i = prefix;
  while (i < arg.size() && (arg[i] == ' ' || arg[i] == '\t')) ++i;
  return arg.substr(i);
}

// The path of a MAIL or RCPT argument: "<...>" up to its ">", else the text before a blank.
size_t PathLength(const std::string& text) {
  size_t end = text[0] == '<' ? text.find('>') : text.find(' ');
  return end == std::string::npos ? text.size() : (text[0] == '<' ? end + 1 : end);
}

// The id of the Received field: the tick count, but never the same for two transactions of this
// run, so that two copies of one message sent twice are never the same bytes (their mailbox ids
// stay apart, RFC 1939 7).
int32_t TransactionId() {
  static std::atomic<uint32_t> last{0};
  const auto tick = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
  uint32_t seen = last.load();
  uint32_t id;
  do {
    id = tick > seen ? tick : seen + 1;
  } while (!last.compare_exchange_weak(seen, id));
  return static_cast<int32_t>(id);
}

CListener g_smtpListener;

// Enough for a client that sends one transaction after another; many at once make their own.
constexpr size_t kPooledSpoolFiles = 4;
constexpr mode_t kIncomingMode = 0600;

// RFC 5321 4.2.2: the disk is full for now, the client tries again later.
constexpr char kNoSpaceReply[] = "452 Requested action not taken: insufficient system storage\r\n";

}  // namespace

// A transaction's commands in their order: MAIL, then RCPT (repeated), then DATA.
const CProtocolSession::CommandEntry CSmtpSession::kCommands[] = {
    // verb, handler, the states it is taken in, its refusal in the others (one of its own in some)
    {"HELO", &CSmtpSession::OnHelo},
    {"MAIL", &CSmtpSession::OnMail, StatesOf(State::Idle), "503 Use RSET to start over.\r\n"},
    {"RCPT", &CSmtpSession::OnRcpt, StatesOf(State::SenderGiven, State::RecipientAccepted),
     "503 Need MAIL before RCPT.\r\n"},
    {"DATA", &CSmtpSession::OnData, StatesOf(State::RecipientAccepted), "503 Need MAIL command.\r\n",
     {StatesOf(State::SenderGiven), "503 Need RCPT (recipient) command.\r\n"}},
    {"RSET", &CSmtpSession::OnRset},
    {"HELP", &CSmtpSession::OnHelp},
    {"NOOP", &CSmtpSession::OnNoop},
    {"QUIT", &CSmtpSession::OnQuit},
    {nullptr, nullptr}};

const char* CSmtpSession::StateName(State state) {
  static constexpr const char* kNames[] = {"idle", "sender given", "recipient accepted", "receiving data"};
  return kNames[static_cast<size_t>(state)];
}

CSmtpSession::CSmtpSession(base::UniqueFd socket, std::string localDomain)
    : CProtocolSession(std::move(socket), kCommands), localDomain_(std::move(localDomain)) {}

CSmtpSession::~CSmtpSession() {
  ResetTransaction();
  Log("Closing connection: %s [%s]", peerName_.c_str(), peerAddress_.c_str());
  if (counted_) WithSmtpStatus([](ISmtpStatus* s) { (void)s->IncCurrentConnections(-1); });  // counters only
}

void CSmtpSession::ResetTransaction() {
  if (spool_) spool_->Discard();
  spool_.reset();
  sender_.clear();
  recipients_.clear();
  state_ = State::Idle;
}

void CSmtpSession::OnConnect() {
  socklen_t len = sizeof peer_;
  if (::getpeername(Fd(), reinterpret_cast<sockaddr*>(&peer_), &len) == 0) {
    peerAddress_ = Dotted(peer_);
    if (peerAddress_ == "127.0.0.1")
      peerName_ = "localhost";
    else
      peerName_ = Printable(PeerNameOf(peer_.sin_addr.s_addr));  // "" when none is found in time
  }
  sockaddr_in local{};
  len = sizeof local;
  if (::getsockname(Fd(), reinterpret_cast<sockaddr*>(&local), &len) == 0)
    localAddress_ = Dotted(local);
  Log("Incoming connection: %s [%s]", peerName_.c_str(), peerAddress_.c_str());
  Reply("220 " + localDomain_ + ", SMTP Service Version " + kVersion + " [" + BuildDate() +
        "] ready.\r\n");
  WithSmtpStatus([](ISmtpStatus* s) {
    (void)s->IncTotalConnections();  // counters only: a failed call changes nothing here
    (void)s->IncCurrentConnections(1);
  });
  counted_ = true;
}

void CSmtpSession::OnDisconnect() { ResetTransaction(); }

void CSmtpSession::OnBadLine(ReadResult why) {
  if (why == ReadResult::TooLong)
    Reply("500 Line too long.\r\n");
  else
    Reply("500 Syntax error, NUL byte in command.\r\n");
}

bool CSmtpSession::OnHelo(CProtocolSession* s, const std::string& arg) {
  auto* self = static_cast<CSmtpSession*>(s);
  const std::string& domain = self->localDomain_;
  if (self->peerName_.empty())
    self->Reply("250 " + domain + ", Pleased to meet you. \r\n");
  else if (arg.empty() || base::EqualsNoCase(arg, self->peerName_))
    self->Reply("250 " + domain + ", Hello " + self->peerName_ + ", pleased to meet you.\r\n");
  else
    self->Reply("250 " + domain + ", Hello " + self->peerName_ + ", why do you call yourself " +
                arg + "?\r\n");
  return true;
}

bool CSmtpSession::OnMail(CProtocolSession* s, const std::string& arg) {
  static_cast<CSmtpSession*>(s)->Mail(arg);
  return true;
}

void CSmtpSession::Mail(const std::string& arg) {
  if (!base::StartsWithNoCase(arg, "FROM:")) {
    Reply("501 Syntax error in parameters.\r\n");
    return;
  }
  std::string sender = AfterPrefixBlanks(arg, 5);
  if (HasControl(sender)) {
    Reply("501 Syntax error in parameters.\r\n");
    return;
  }
  if (PathLength(sender) > kMaxPath) {
    Reply("501 Path too long.\r\n");
    return;
  }
  std::string mailbox;
  if (!ParsePath(sender, /*allowNull=*/true, &mailbox)) {
    Reply("501 Syntax error in parameters.\r\n");
    return;
  }
  // Once per session: each lookup reads the settings, and the sessions of a busy server would
  // otherwise read them for every message.
  if (incoming_.empty()) incoming_ = GetIncomingDirectory();
  std::unique_ptr<base::AtomicFile> file = files_ ? files_->Take(incoming_) : nullptr;
  if (!file) {
    file = std::make_unique<base::AtomicFile>(incoming_ + NewSpoolFileName(), kIncomingMode);
    if (!file->Open()) {
      Log("Unable to create input buffer file.  Error: %d", file->errnum());
      Reply(IsNoSpace(file->errnum()) ? kNoSpaceReply : "552 Requested MAIL action aborted: file creation error \r\n");
      return;
    }
    LockTemporary(file->fd());
  }
  if (!file->Write("FROM: " + sender + "\r\n")) {
    Log("Could not write to file in MAIL. Error %d", file->errnum());
    Reply(IsNoSpace(file->errnum()) ? kNoSpaceReply : "552 Requested MAIL action aborted: file write error.\r\n");
    return;
  }
  spool_ = std::move(file);
  sender_ = sender;
  Reply("250 " + sender + "... Sender ok.\r\n");
  state_ = State::SenderGiven;
}

bool CSmtpSession::OnRcpt(CProtocolSession* s, const std::string& arg) {
  auto* self = static_cast<CSmtpSession*>(s);
  if (!base::StartsWithNoCase(arg, "TO:"))
    self->Reply("501 Syntax error in parameters. \r\n");
  else
    self->Rcpt(arg);
  return true;
}

bool CSmtpSession::ClientMayRelay() {
  if (mayRelay_ < 0) mayRelay_ = MayRelay(peer_, localAddress_) ? 1 : 0;
  return mayRelay_ == 1;
}

void CSmtpSession::Rcpt(const std::string& arg) {
  std::string text = AfterPrefixBlanks(arg, 3);
  if (HasControl(text)) {
    Reply("501 Syntax error in parameters. \r\n");
    return;
  }
  if (PathLength(text) > kMaxPath) {
    Reply("501 Path too long.\r\n");
    return;
  }
  std::string address;
  if (!ParsePath(text, /*allowNull=*/false, &address)) {
    Reply("501 Syntax error in parameters. \r\n");
    return;
  }
  // A quoted local part may hold "@": the router and the send threads, which split an address at
  // its first "@", would take another domain than this one, so such a path is refused.
  if (address.find('@') != address.rfind('@')) {
    Reply("501 Syntax error in parameters. \r\n");
    return;
  }
  if (base::EqualsNoCase(address, "postmaster")) address += "@" + localDomain_;
  const std::string domain = GetDomainPart(address);
  std::string mailbox;  // what duplicates are compared by
  if (base::EqualsNoCase(domain, localDomain_)) {
    // A local recipient is never relayed.
    CUserRecord user(&g_DatabaseManager);
    bool systemUser = false;
    bool temporary = false;
    bool found = ResolveUser(user, address.c_str(), &systemUser, &temporary) && !UserPassword(user).empty();
    if (temporary) {
      Reply("451 " + text + "... Unable to look up the recipient now, try again later\r\n");
      return;
    }
    if (found) {
      mailbox = MailboxKey(user.m_EmailAddr);
    } else if (base::EqualsNoCase(GetLocalPart(address), "postmaster")) {
      // RFC 5321 4.5.1: the postmaster is always accepted; without a mailbox the router hands
      // the message to the administrator.
      mailbox = MailboxKey(address);
    } else {
      Reply("550 " + text + "... No such user here\r\n");
      return;
    }
  } else if (!ClientMayRelay()) {
    Reply("550 5.7.1 " + text + "... Relaying denied\r\n");
    return;
  } else {
    mailbox = base::AsciiLower(address);
  }
  if (recipients_.count(mailbox) != 0) {
    // Named twice in one transaction: one copy.
    Reply("250 " + text + "... Recipient ok\r\n");
    return;
  }
  if (recipients_.size() >= kMaxRecipients) {
    Reply("452 Too many recipients\r\n");
    return;
  }
  const std::string line = "TO: <" + address + ">\r\n";
  if (!spool_->Write(line)) {
    Log("Could not write to input buffer in RCPT. error: %d [%s] ", spool_->errnum(),
        line.substr(0, line.size() - 2).c_str());
    const int err = spool_->errnum();
    ResetTransaction();
    Reply(IsNoSpace(err) ? kNoSpaceReply : "552 Requested RCPT action aborted: file write error.\r\n");
    return;
  }
  recipients_.insert(mailbox);
  Reply("250 " + text + "... Recipient ok\r\n");
  state_ = State::RecipientAccepted;
}

bool CSmtpSession::OnData(CProtocolSession* s, const std::string&) {
  static_cast<CSmtpSession*>(s)->Data();
  return true;
}

void CSmtpSession::Data() {
  std::string buffer = "DATA:\r\n";
  buffer += "Received: from " + peerName_ + " ([" + peerAddress_ + "])\r\n\tby " + localDomain_ +
            " (KVSMTP " + kVersion + " [" + BuildDate() + "])\r\n\twith SMTP id " +
            std::to_string(TransactionId()) + "; " + GetCurrentDateString() + "\r\n";
  state_ = State::ReceivingData;
  Reply("354 Start mail input; end with <CRLF>.<CRLF>\r\n");

  DataBegins();
  DataEndReader reader(kMaxTextLine);
  bool tooLarge = false;
  int writeError = 0;
  char piece[8192];
  while (!reader.Ended()) {
    const int waitMs = DataWaitMs(kDataTimeoutMs);
    size_t n = ReadRaw(piece, sizeof piece, waitMs);
    if (n == 0) {
      // Gone, or silent (or trickling) past the limit: the connection ends, as its data did.
      Log("Error during receive from remote %s.  Error %d", peerName_.c_str(), errno);
      ResetTransaction();
      SetQuit();
      return;
    }
    DataReceived(n);
    size_t used = reader.Feed(piece, n);
    // What followed the terminator is the next command.
    if (used < n) Unread(std::string_view(piece + used, n - used));
    // The data's size without its final "." line.
    if (maxMessageSize_ != 0 && reader.Size() > maxMessageSize_ + 3 && !tooLarge) {
      tooLarge = true;
      spool_->Discard();  // the disk space goes back now, not after the rest has been read
    }
    if (reader.LineTooLong() || tooLarge || writeError != 0) continue;
    if (buffer.size() + used > 65535) {
      if (!spool_->Write(buffer)) writeError = spool_->errnum();
      buffer.clear();
    }
    buffer.append(piece, used);
  }
  // From here until its answer the message is being stored: cut off meanwhile, the client would
  // never hear that it was taken, and send it again.
  WorkingOnInput(true);
  if (reader.LineTooLong()) {
    WorkingOnInput(false);
    ResetTransaction();  // nothing of it stays once the client hears the reply
    Reply("500 Line too long.\r\n");
    return;
  }
  if (tooLarge) {
    WorkingOnInput(false);
    Log("Refused a message of more than %llu bytes from [%s] server [%s]",
        static_cast<unsigned long long>(maxMessageSize_), sender_.c_str(), peerName_.c_str());
    ResetTransaction();
    Reply("552 Message size exceeds fixed maximum message size\r\n");
    return;
  }
  if (writeError == 0 && !spool_->Write(buffer)) writeError = spool_->errnum();
  if (writeError != 0) {
    WorkingOnInput(false);
    Log("Could not write to input buffer in DATA.  Error: %d", writeError);
    ResetTransaction();
    Reply(IsNoSpace(writeError) ? kNoSpaceReply : "552 Requested DATA action aborted: file write error.\r\n");
    return;
  }
  // The folder sync that makes the rename durable is shared with the sessions that publish at
  // the same moment.
  int commitError = 0;
  if (!spool_->CommitWithoutFolderSync()) {
    commitError = spool_->errnum();
  } else if (!SyncFolderShared(incoming_)) {
    commitError = errno;
  }
  WorkingOnInput(false);
  if (commitError != 0) {
    Log("Could not close input buffer in DATA.  Error: %d", commitError);
    if (spool_->renamed()) {
      // Published but not proven durable: the message is refused, so it must not be delivered.
      (void)::unlink(spool_->path().c_str());
    }
    ResetTransaction();
    Reply(IsNoSpace(commitError) ? kNoSpaceReply : "552 Requested DATA action aborted: file close error.\r\n");
    return;
  }
  spool_.reset();
  recipients_.clear();
  state_ = State::Idle;
  Reply("250 Message accepted for delivery\r\n");
  Log("Accepted message from [%s] server [%s]", sender_.c_str(), peerName_.c_str());
  sender_.clear();
  g_hNewMailEvent.Set();
  if (files_) files_->Refill();  // while the client prepares its next transaction
  WithSmtpStatus([](ISmtpStatus* s) { (void)s->IncIncomingMessages(); });  // counters only
}

bool CSmtpSession::OnRset(CProtocolSession* s, const std::string&) {
  auto* self = static_cast<CSmtpSession*>(s);
  self->Reply("250 Reset State\r\n");
  self->ResetTransaction();
  return true;
}

bool CSmtpSession::OnHelp(CProtocolSession* s, const std::string& arg) {
  auto* self = static_cast<CSmtpSession*>(s);
  struct Topic {
    const char* word;
    const char* usage;
    const char* meaning;
  };
  static const Topic kTopics[] = {
      {"HELO", "214-  HELO <domain>\r\n", "214-    <domain> = Your domain name\r\n"},
      {"MAIL", "214-  MAIL FROM:<sender-path>\r\n", "214-    <sender-path> = Senders email address\r\n"},
      {"RCPT", "214-  RCPT TO:<receiver-path>\r\n", "214-    <receiver-path> = Receivers email address\r\n"},
      {"DATA", "214-  DATA\r\n", "214-    Starts message transfer.\r\n"},
      {"RSET", "214-  RSET\r\n", "214-    Resets and clears ALL current mail buffers.\r\n"},
      {"NOOP", "214-  NOOP\r\n", "214-    Does not affect the current mail buffers.\r\n"},
      {"QUIT", "214-  QUIT\r\n", "214-    Closes connection, and clears mail buffers.\r\n"},
      {"HELP", "214-  HELP <topic>\r\n", "214-    <topic> = Any of the SMTP commands\r\n"},
  };
  std::string topic = base::AsciiUpper(arg);
  for (const Topic& t : kTopics) {
    if (topic == t.word) {
      self->Reply(std::string("214-Arguments:\r\n") + t.usage + t.meaning + "214 End of HELP info\r\n");
      return true;
    }
  }
  self->Reply(
      "214-Commands:\r\n214-    HELO    MAIL    RCPT    DATA\r\n214-    RSET    NOOP    QUIT    HELP\r\n"
      "214-\r\n214-For more info use \"HELP <topic>\".\r\n214 End of HELP info\r\n");
  return true;
}

bool CSmtpSession::OnNoop(CProtocolSession* s, const std::string&) {
  static_cast<CSmtpSession*>(s)->Reply("200 NOOP command successful.\r\n");
  return true;
}

bool CSmtpSession::OnQuit(CProtocolSession* s, const std::string&) {
  auto* self = static_cast<CSmtpSession*>(s);
  self->Reply("221 closing connection\r\n");
  self->ResetTransaction();
  self->SetQuit();
  return true;
}

uint64_t ReadMaxMessageSize() {
  DWORD value = 0;
  if (g_Settings.GetRegistry("MaxMessageSize", REG_DWORD, &value, sizeof value, MERROWTIDE_SMTP_KEY))
    return value;
  return CSmtpSession::kDefaultMaxMessageSize;
}

bool StartSmtpAccept() {
  Log("SMTP Accept starting");
  return g_MailThreadRegistry.AddThread(
      [] {
        ListenSettings settings = ReadListenSettings();
        ListenerConfig config;
        config.protocol = "SMTP";
        config.address = settings.address;
        config.port = settings.smtpPort;
        // A session holds its socket and its spool file.
        const SessionBudget budget = SessionsWithinDescriptors(settings.maxConnections, 2, "SMTP");
        config.maxLiveSessions = budget.live;
        config.limits = SessionLimits(budget.places,
                                      std::chrono::seconds(settings.firstCommandTimeout));
        config.busyReply = "421 " + g_Settings.GetSMTPLocalDomainName() +
                           " Too many connections, try again later.\r\n";
        config.addressBusyReply = "421 " + g_Settings.GetSMTPLocalDomainName() +
                                  " Too many connections from your address, try again later.\r\n";
        const uint64_t maxMessageSize = ReadMaxMessageSize();
        auto files = std::make_shared<SpoolFilePool>(GetIncomingDirectory(), kIncomingMode, kPooledSpoolFiles);
        config.makeSession = [maxMessageSize, files](base::UniqueFd fd) -> std::unique_ptr<CProtocolSession> {
          auto session = std::make_unique<CSmtpSession>(std::move(fd), g_Settings.GetSMTPLocalDomainName());
          session->SetMaxMessageSize(maxMessageSize);
          session->SetSpoolFilePool(files);
          return session;
        };
        g_smtpListener.Run(config);
      },
      "SMTP Accept Thread");
}

void StopSmtpAccept() { g_smtpListener.Stop(); }

uint16_t SmtpBoundPort() { return g_smtpListener.BoundPort(); }

}  // namespace merrowtide::mail
