/*
 * Runs the server side of POP3 for one connection, and starts and stops the thread that accepts
 * such connections. The base class gets a table of verbs whose static handlers cast the session
 * back to CPop3Session and answer through Reply or Stream. USER stores a name, and PASS checks it
 * and loads the mailbox into table_; later commands address messages by their position there and
 * read the bytes from the held file only when needed. DELE just marks entries, and the file
 * changes only when QUIT reaches Commit. The mailbox stays held from login until QUIT or the
 * destructor, which keeps the offsets in table_ valid.
 */
#include "mailserver/pop3_session.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "datastore/message.h"
#include "foundation/runtime/log.h"
#include "mailserver/listener.h"
#include "mailserver/mail_common.h"
#include "mailserver/mail_globals.h"
#include "mailserver/user_resolution.h"
#include "platform/base/ascii.h"

namespace merrowtide::mail {

namespace {

// Shared by the accept thread, which runs it, and by the callers of StopPop3Accept and
// Pop3BoundPort.
CListener g_pop3Listener;

// A message number or line count: decimal digits only, at most 9 of them.
bool ParseNumber(const std::string& text, long* out) {
  // Nine digits give at most 999999999, which fits a 32-bit long, so the sum below cannot
  // overflow. An empty text has to be refused here, as the loop would let it pass as 0.
  if (text.empty() || text.size() > 9) return false;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// Compares without regard to case, in time that does not depend on where the texts differ.
bool SamePassword(const std::string& a, const std::string& b) {
  std::string x = base::AsciiUpper(a), y = base::AsciiUpper(b);
  // A length mismatch is noted, not returned at once. It must be noted because the shorter text is
  // padded with zero bytes below and would otherwise equal a longer one that ends in NUL bytes.
  unsigned diff = x.size() == y.size() ? 0 : 1;
  size_t n = x.size() > y.size() ? x.size() : y.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char cx = i < x.size() ? static_cast<unsigned char>(x[i]) : 0;
    unsigned char cy = i < y.size() ? static_cast<unsigned char>(y[i]) : 0;
    // Differences are only ever added to diff, so equal characters later on cannot hide an earlier
    // mismatch.
    diff |= cx ^ cy;
  }
  return diff == 0;
}

// A message's size as POP3 announces it: the octets RETR sends before the "." line that ends the
// answer (which the mailbox keeps with each message).
uint64_t Octets(const MailboxEntry& e) { return e.size >= 3 ? e.size - 3 : e.size; }

// What a command given outside its state is answered.
constexpr char kBadSequence[] = "-ERR Bad sequence of commands.\r\n";

}  // namespace

// The table is passed on without a length, so the row of nulls marks its end. The state sets are
// what lets handlers such as OnStat use table_ without testing state_; QUIT has none, and OnQuit
// tests state_ itself.
const CProtocolSession::CommandEntry CPop3Session::kCommands[] = {
    // verb, handler, the states it is taken in, its refusal in the others
    {"APOP", &CPop3Session::OnApop},
    {"DELE", &CPop3Session::OnDele, StatesOf(State::Transaction), kBadSequence},
    {"LIST", &CPop3Session::OnList, StatesOf(State::Transaction), kBadSequence},
    {"NOOP", &CPop3Session::OnNoop, StatesOf(State::Transaction), kBadSequence},
    {"PASS", &CPop3Session::OnPass, StatesOf(State::Authorization), kBadSequence},
    {"QUIT", &CPop3Session::OnQuit},
    {"RETR", &CPop3Session::OnRetr, StatesOf(State::Transaction), kBadSequence},
    {"RSET", &CPop3Session::OnRset, StatesOf(State::Transaction), kBadSequence},
    {"STAT", &CPop3Session::OnStat, StatesOf(State::Transaction), kBadSequence},
    {"TOP", &CPop3Session::OnTop, StatesOf(State::Transaction), kBadSequence},
    {"UIDL", &CPop3Session::OnUidl, StatesOf(State::Transaction), kBadSequence},
    {"USER", &CPop3Session::OnUser, StatesOf(State::Authorization), kBadSequence},
    {nullptr, nullptr}};

const char* CPop3Session::StateName(State state) {
  static constexpr const char* kNames[] = {"AUTHORIZATION", "TRANSACTION"};
  // The enum value is the index, so the names must stand in the order of State's members, and a
  // new state needs a name here.
  return kNames[static_cast<size_t>(state)];
}

CPop3Session::CPop3Session(base::UniqueFd socket)
    : CProtocolSession(std::move(socket), kCommands), record_(&g_DatabaseManager) {}

// Deletion marks are dropped without a Commit, so a connection that breaks off before QUIT removes
// nothing. The condition mirrors the one under which Login raised the counter; state_ stays at
// Transaction after QUIT, so that way out is counted down here too.
CPop3Session::~CPop3Session() {
  box_.Close();
  if (state_ == State::Transaction && !systemUser_)
    WithSmtpStatus([](ISmtpStatus* s) { (void)s->IncCurrentConnections(-1); });  // counters only
}

void CPop3Session::OnConnect() {
  Reply(std::string("+OK POP3 Service Version ") + kVersion + " [" + BuildDate() + "] ready\r\n");
}

bool CPop3Session::ShouldStop() { return g_hStopEvent.IsSet(); }
int CPop3Session::StopFd() const { return g_hStopEvent.Fd(); }

void CPop3Session::OnUnknownCommand(const std::string& line) {
  Reply("-ERR '" + line + "': command not understood\r\n");
}

void CPop3Session::OnBadLine(ReadResult why) {
  Reply(why == ReadResult::TooLong ? "-ERR Line too long.\r\n" : "-ERR NUL byte in command.\r\n");
}

// Turns a message number, counted from 1, into its entry, and gives null alike for bad digits, a
// number out of range and a deleted message. Deleted entries keep their slots, so numbers do not
// shift during a session: with message 2 of 3 deleted, "3" still means table_[2].
MailboxEntry* CPop3Session::Find(const std::string& arg) {
  long n = 0;
  if (!ParseNumber(arg, &n) || n < 1 || static_cast<size_t>(n) > table_.size()) return nullptr;
  MailboxEntry* e = &table_[static_cast<size_t>(n - 1)];
  return e->deleted ? nullptr : e;
}

Mailbox::OpenResult CPop3Session::OpenMailbox(const std::string& path) {
  // The router holds a mailbox only for one append: a short wait spares the client a retry.
  Mailbox::OpenResult result = Mailbox::OpenResult::Busy;
  // Starting from Busy makes the first attempt happen without a sleep. Any other result ends the
  // loop at once, and n attempts sleep at most n - 1 times.
  for (int attempt = 0; attempt < kMailboxWaitSteps && result == Mailbox::OpenResult::Busy; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kMailboxWaitStepMs));
    result = box_.Open(path, false);
  }
  return result;
}

// A digest of the stored bytes: the same for a message in every session. Copies that are the same
// byte for byte are told apart by their order among each other ("-2" for the second, and so on),
// so every message of the maildrop has its own id (RFC 1939 7). The Message-Id cannot serve:
// copies share it.
bool CPop3Session::UniqueIds() {
  // The ids are worked out on first use and kept, since table_ does not change its length after
  // login. Equal sizes therefore mean a complete list; a failed read clears uids_ so that the next
  // UIDL starts afresh instead of using a partial one.
  if (uids_.size() == table_.size()) return true;
  uids_.clear();
  std::map<uint64_t, unsigned> seen;
  std::string block;
  // Deleted entries are included, which keeps uids_[i] in step with table_[i] and leaves the copy
  // suffixes unchanged when messages are marked or RSET clears the marks.
  for (const MailboxEntry& e : table_) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (uint64_t done = 0; done < e.size;) {
      // The hash runs on from block to block, so the block size has no effect on the id. A message
      // of 150000 bytes is read as 65536, 65536 and 18928.
      const size_t n = static_cast<size_t>(e.size - done < 65536 ? e.size - done : 65536);
      if (!ReadAt(box_.MessageFd(), e.offset + done, n, &block)) {
        Log("Unable to read %s: %s", box_.path().c_str(), std::strerror(errno));
        uids_.clear();
        return false;
      }
      for (char c : block) {
        // Without the cast, a byte of 0x80 or more would be sign-extended where char is signed and
        // change the upper bits of h as well, giving other ids for the same message.
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
      }
      done += n;
    }
    // The longest id is 16 hex digits, a dash, up to 10 digits and the closing NUL, 28 bytes in
    // all.
    char id[40];
    const unsigned copy = ++seen[h];
    if (copy == 1)
      std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(h));
    else
      std::snprintf(id, sizeof id, "%016llx-%u", static_cast<unsigned long long>(h), copy);
    uids_.push_back(id);
  }
  return true;
}

bool CPop3Session::OnUser(CProtocolSession* s, const std::string& arg) {
  auto* self = static_cast<CPop3Session*>(s);
  if (arg.empty()) return false;
  self->user_ = arg;
  if (arg.find('@') == std::string::npos) self->user_ += "@" + g_Settings.GetSMTPLocalDomainName();
  self->Reply("+OK\r\n");
  return true;
}

// Returns true whatever the outcome, because Login sends its own answer or ends the session.
bool CPop3Session::OnPass(CProtocolSession* s, const std::string& arg) {
  static_cast<CPop3Session*>(s)->Login(arg);
  return true;
}

// Takes its steps in a fixed order: back-off, account, password, mailbox, and the change of state
// last. Each early return thus leaves the session in Authorization, where the client may send USER
// and PASS again, unless SetQuit was called.
void CPop3Session::Login(const std::string& password) {
  // Without a policy there is no back-off, so each use below tests the pointer first.
  admission::Backoff* backoff = Policy() != nullptr ? &Policy()->backoff() : nullptr;
  in_addr peer{PeerAddress()};
  char dotted[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &peer, dotted, sizeof dotted);
  const std::string addressKey = std::string("address ") + dotted;
  const std::string accountKey = "account " + base::AsciiLower(user_);
  if (backoff != nullptr) {
    admission::Clock::time_point byAddress, byAccount;
    int failures = 0;
    // The address and the account are treated differently: too many failures from one address
    // refuse it, while failures on an account only make its next login wait, so others cannot lock
    // its owner out.
    if (!backoff->Turn(addressKey, admission::Backoff::Beyond::kRefuse, &byAddress, &failures)) {
      Reply("-ERR [SYS/TEMP] Too many failed logins from your address, try again later.\r\n");
      return;
    }
    // Never refused (kWaitTheBound).
    (void)backoff->Turn(accountKey, admission::Backoff::Beyond::kWaitTheBound, &byAccount, &failures);
    // Waits for the later of the two turns: with one due in 1 second and the other in 4, the check
    // goes on after 4.
    if (!WaitUntil(std::max(byAddress, byAccount))) {
      SetQuit();  // stopping, or the connection's place was taken
      return;
    }
  }
  CUserRecord user(&g_DatabaseManager);
  bool systemUser = false;
  bool temporary = false;
  bool found = ResolveUser(user, user_.c_str(), &systemUser, &temporary);
  // A lookup that could not be made says nothing about the password, so this returns before any
  // failure is counted.
  if (temporary) {
    Reply("-ERR [SYS/TEMP] Unable to check the login now, try again later.\r\n");
    return;
  }
  std::string stored = found ? UserPassword(user) : std::string();
  // An account with no stored password is refused outright; otherwise an empty PASS argument would
  // match it.
  if (!found || stored.empty() || !SamePassword(password, stored)) {
    if (backoff != nullptr) {
      // Counted for unknown accounts too, so that the waiting times do not tell them from existing
      // ones.
      backoff->Failed(addressKey);
      backoff->Failed(accountKey);
    }
    // One answer for an unknown account and a wrong password, and no quick retries.
    std::this_thread::sleep_for(std::chrono::milliseconds(kFailedLoginDelayMs));
    Reply("-ERR User " + user_ + " cannot log in, authorization failed.\r\n");
    return;
  }
  // Reported before the mailbox is opened: the password was right, and a busy mailbox must not
  // count as a failed login.
  if (backoff != nullptr) {
    backoff->Succeeded(addressKey);
    backoff->Succeeded(accountKey);
  }
  record_ = user;
  systemUser_ = systemUser;
  table_.clear();
  switch (OpenMailbox(GetMailboxPath(user.m_EmailAddr))) {
    case Mailbox::OpenResult::Busy:
      // RFC 2449 8.1.2: held by another session; the client tries again rather than taking the
      // maildrop for empty. Not logged in, so the connection still makes way for others.
      Reply("-ERR [IN-USE] Mailbox of " + user_ + " is in use, try again later.\r\n");
      return;
    case Mailbox::OpenResult::Ok:
      if (box_.Load(&table_)) {
        // Set only after the table was read. Commit depends on it, because it rewrites the file
        // from table_ and must not touch a mailbox whose messages were never listed.
        boxOpen_ = true;
      } else {
        Log("Unable to read mailbox of %s: %s", user_.c_str(), box_.error().c_str());
        table_.clear();
        box_.Close();
      }
      break;
    case Mailbox::OpenResult::Error:
      Log("Unable to open mailbox of %s: %s", user_.c_str(), box_.error().c_str());
      break;
    default: break;  // absent: an empty maildrop
  }
  EstablishPlace();
  // From here on the table admits the mailbox commands, and the destructor takes the session for a
  // logged-in one. systemUser_ must already be set, as it decides there whether the counter goes
  // down again.
  state_ = State::Transaction;
  if (!systemUser_) {
    Log("User %s connected to POP3.", user_.c_str());
    WithSmtpStatus([](ISmtpStatus* st) {
      (void)st->IncTotalConnections();  // counters only
      (void)st->IncCurrentConnections(1);
    });
  }
  Reply("+OK User " + user_ + " logged in.\r\n");
}

// Sends nothing itself; false is also what OnUser returns when the name is missing.
bool CPop3Session::OnApop(CProtocolSession*, const std::string&) { return false; }

bool CPop3Session::OnStat(CProtocolSession* s, const std::string&) {
  auto* self = static_cast<CPop3Session*>(s);
  uint64_t count = 0, octets = 0;
  for (const MailboxEntry& e : self->table_)
    if (!e.deleted) ++count, octets += Octets(e);
  // Sizes leave out the final "." line: "Hi", CR LF, ".", CR LF is stored in 7 bytes and counts as
  // 4 octets. Two such messages with one marked deleted give "+OK 1 4".
  self->Reply("+OK " + std::to_string(count) + " " + std::to_string(octets) + "\r\n");
  return true;
}

bool CPop3Session::OnList(CProtocolSession* s, const std::string& arg) {
  auto* self = static_cast<CPop3Session*>(s);
  if (!arg.empty()) {
    MailboxEntry* e = self->Find(arg);
    if (e == nullptr)
      self->Reply("-ERR no such message.\r\n");
    else
      self->Reply("+OK " + std::to_string(e - self->table_.data() + 1) + " " +
                  std::to_string(Octets(*e)) + "\r\n");
    return true;
  }
  uint64_t count = 0, octets = 0;
  std::string lines;
  // The lines are collected first because the status line before them carries the totals. Numbers
  // come from the slot, so with message 2 of 3 deleted the list shows 1 and 3.
  for (size_t i = 0; i < self->table_.size(); ++i) {
    const MailboxEntry& e = self->table_[i];
    if (e.deleted) continue;
    ++count;
    octets += Octets(e);
    lines += std::to_string(i + 1) + " " + std::to_string(Octets(e)) + "\r\n";
  }
  self->Reply("+OK " + std::to_string(count) + " messages (" + std::to_string(octets) + " octets)\r\n" +
              lines + ".\r\n");
  return true;
}

bool CPop3Session::OnRetr(CProtocolSession* s, const std::string& arg) {
  auto* self = static_cast<CPop3Session*>(s);
  if (arg.empty()) {
    self->Reply("-ERR Bad parameters passed to RETR.\r\n");
    return true;
  }
  MailboxEntry* e = self->Find(arg);
  if (e == nullptr) {
    self->Reply("-ERR no such message.\r\n");
    return true;
  }
  // The stored form already has its dots doubled and ends with its own "." line, so the entry goes
  // out unchanged and needs no trailer.
  self->Stream(*e, e->size, "+OK " + std::to_string(Octets(*e)) + " octets\r\n", "");
  return true;
}

// Sends status, the first length bytes of the entry and then trailer, holding one block at a time.
// The caller chooses a length that ends on a line and passes a trailer only if the "." line is not
// within it.
void CPop3Session::Stream(const MailboxEntry& e, uint64_t length, const std::string& status,
                          const std::string& trailer) {
  std::string block;
  // The first block is read before the status line, so an unreadable message gets a clean -ERR.
  constexpr uint64_t kBlock = 3072 * 16;
  uint64_t first = length < kBlock ? length : kBlock;
  if (!ReadAt(box_.MessageFd(), e.offset, static_cast<size_t>(first), &block)) {
    Reply("-ERR Unable to retrieve message.\r\n");
    return;
  }
  // When the first block is the whole text, even an empty one, the trailer goes along with it and
  // the loop below does not run.
  if (!SendReply(status + block + (first == length ? trailer : ""))) return;
  // With blocks of 49152 bytes, a length of 100000 goes out as 49152, 49152 and 1696.
  for (uint64_t done = first; done < length;) {
    uint64_t n = length - done < kBlock ? length - done : kBlock;
    if (!ReadAt(box_.MessageFd(), e.offset + done, static_cast<size_t>(n), &block)) {
      // Mid-answer: the client cannot be told in-band; closing stops it taking a cut message.
      Log("Unable to read %s: %s", box_.path().c_str(), std::strerror(errno));
      SetQuit();
      return;
    }
    // Advanced before the send, so that done == length picks out the last block, the one that
    // takes the trailer.
    done += n;
    if (!SendRaw(done == length ? block + trailer : block)) return;
  }
}

bool CPop3Session::OnTop(CProtocolSession* s, const std::string& arg) {
  auto* self = static_cast<CPop3Session*>(s);
  size_t blank = arg.find(' ');
  if (blank == std::string::npos) {
    self->Reply("-ERR Too few arguments for the top command.\r\n");
    return true;
  }
  std::string countText = base::TrimBlanks(arg.substr(blank + 1));
  long lines = 0;
  if (!countText.empty() && countText[0] == '-') {
    self->Reply("-ERR Invalid arguments passed to top command.\r\n");
    return true;
  }
  if (!ParseNumber(countText, &lines)) {
    self->Reply("-ERR Invalid arguments passed to top command.\r\n");
    return true;
  }
  MailboxEntry* e = self->Find(arg.substr(0, blank));
  if (e == nullptr) {
    self->Reply("-ERR no such message.\r\n");
    return true;
  }
  // How much of the message the answer holds: the header, the empty line and `lines` body lines,
  // or up to the message's own "." line when that comes first. Read in blocks, not held whole.
  uint64_t end = 0, lineStart = 0;
  // Take a header line ending at byte 6, the empty line at 8, body lines "x" at 11 and "y" at 14,
  // and the "." line at 17. TOP with 1 line stops on seeing "y" with end at 11, and Stream adds
  // the "." line. With 5 lines the scan reaches the stored "." line, so end is 17 and nothing is
  // added.
  bool ended = false, inBody = false, stop = false;
  long sent = 0;
  std::string block, head;  // head: the first bytes of the current line
  for (uint64_t done = 0; done < e->size && !stop;) {
    const size_t n = static_cast<size_t>(e->size - done < 4096 ? e->size - done : 4096);
    if (!ReadAt(self->box_.MessageFd(), e->offset + done, n, &block)) {
      self->Reply("-ERR Unable to retrieve message.\r\n");
      return true;
    }
    for (size_t i = 0; i < n && !stop; ++i) {
      // Three bytes are enough to recognise both the empty line and the "." line, however long a
      // line is. head and lineStart carry over from block to block, so a line split between two
      // reads is still recognised.
      if (head.size() < 3) head += block[i];
      if (block[i] != '\n') continue;
      const uint64_t lineEnd = done + i + 1;
      // Body lines that begin with a dot are stored with it doubled, so only the terminator
      // matches. Were it not caught here, it would count as a body line and the trailer would send
      // a second one.
      if (lineEnd - lineStart == 3 && head == ".\r\n") {
        end = lineEnd;
        ended = stop = true;
      } else if (inBody && sent >= lines) {
        // end still points behind the previous line, which leaves the current one out of the
        // answer.
        stop = true;
      } else {
        // Comes before inBody is set below, so the empty line after the header is sent but not
        // counted as a body line.
        if (inBody) ++sent;
        end = lineEnd;
        if (!inBody && head == "\r\n") inBody = true;
      }
      lineStart = lineEnd;
      head.clear();
    }
    done += n;
  }
  if (!stop && lineStart < e->size && !(inBody && sent >= lines)) end = e->size;
  self->Stream(*e, end, "+OK\r\n", ended ? "" : ".\r\n");
  return true;
}

bool CPop3Session::OnUidl(CProtocolSession* s, const std::string& arg) {
  auto* self = static_cast<CPop3Session*>(s);
  if (!arg.empty()) {
    MailboxEntry* e = self->Find(arg);
    if (e == nullptr) {
      self->Reply("-ERR no such message.\r\n");
      return true;
    }
    if (!self->UniqueIds()) {
      self->Reply("-ERR Unable to retrieve message.\r\n");
      return true;
    }
    const size_t n = static_cast<size_t>(e - self->table_.data());
    self->Reply("+OK " + std::to_string(n + 1) + " " + self->uids_[n] + "\r\n");
    return true;
  }
  // Done before the "+OK" is built, so a read error can still be answered with a plain -ERR. The
  // first UIDL of a session reads the whole mailbox, even when it asks for one message.
  if (!self->UniqueIds()) {
    self->Reply("-ERR Unable to retrieve message.\r\n");
    return true;
  }
  std::string out = "+OK\r\n";
  for (size_t i = 0; i < self->table_.size(); ++i)
    if (!self->table_[i].deleted) out += std::to_string(i + 1) + " " + self->uids_[i] + "\r\n";
  self->Reply(out + ".\r\n");
  return true;
}

bool CPop3Session::OnDele(CProtocolSession* s, const std::string& arg) {
  auto* self = static_cast<CPop3Session*>(s);
  if (arg.empty()) {
    self->Reply("-ERR Too few arguments for DELE.\r\n");
    return true;
  }
  long n = 0;
  // Checks the range itself instead of calling Find, which gives null for deleted messages as well
  // and could not tell the two refusals apart.
  if (!ParseNumber(arg, &n) || n < 1 || static_cast<size_t>(n) > self->table_.size()) {
    self->Reply("-ERR No such message.\r\n");
    return true;
  }
  MailboxEntry& e = self->table_[static_cast<size_t>(n - 1)];
  if (e.deleted) {
    self->Reply("-ERR Message already marked as deleted.\r\n");
    return true;
  }
  e.deleted = true;
  self->Reply("+OK Message marked as deleted.\r\n");
  return true;
}

bool CPop3Session::OnNoop(CProtocolSession* s, const std::string&) {
  static_cast<CPop3Session*>(s)->Reply("+OK\r\n");
  return true;
}

bool CPop3Session::OnRset(CProtocolSession* s, const std::string&) {
  auto* self = static_cast<CPop3Session*>(s);
  uint64_t octets = 0;
  for (MailboxEntry& e : self->table_) {
    // Every mark is cleared in the same pass, so the totals cover the whole table without a test
    // for deleted entries.
    e.deleted = false;
    octets += Octets(e);
  }
  self->Reply("+OK maildrop has " + std::to_string(self->table_.size()) + " messages (" +
              std::to_string(octets) + " octets)\r\n");
  return true;
}

// Carries out the deletions. True also means there was nothing to do: no mailbox was loaded, or no
// entry is marked, and then the file is left as it is.
bool CPop3Session::Commit() {
  if (!boxOpen_) return true;
  bool marked = false;
  for (const MailboxEntry& e : table_) marked = marked || e.deleted;
  if (!marked) return true;
  // Afterwards table_ no longer fits the file: with messages of 100 and 200 bytes and the first
  // removed, the second moves from offset 100 to 0. Nothing may read through table_ after this,
  // and OnQuit closes the mailbox next.
  if (!box_.Rewrite(table_)) {
    Log("Unable to update mailbox of %s: %s", user_.c_str(), box_.error().c_str());
    return false;
  }
  return true;
}

bool CPop3Session::OnQuit(CProtocolSession* s, const std::string&) {
  auto* self = static_cast<CPop3Session*>(s);
  // RFC 1939: the UPDATE state, and so the deletions, only after QUIT in TRANSACTION.
  bool committed = self->state_ != State::Transaction || self->Commit();
  // Closed before the answer goes out, so a client that logs in again as soon as it sees the reply
  // does not find the mailbox held by this session.
  self->box_.Close();
  self->boxOpen_ = false;
  self->Reply(committed ? "+OK POP3 server closing connection.\r\n"
                        : "-ERR Some deleted messages not removed.\r\n");
  self->SetQuit();
  return true;
}

bool StartPop3Accept() {
  Log("POP3 Accept starting");
  // The result speaks only for adding the thread. The settings are read and the listener is run on
  // that thread, so trouble there does not show in the return value.
  return g_MailThreadRegistry.AddThread(
      [] {
        ListenSettings settings = ReadListenSettings();
        ListenerConfig config;
        config.protocol = "pop3";
        config.address = settings.address;
        config.port = settings.pop3Port;
        // A session holds its socket, the mailbox and its index, and a new mailbox at QUIT.
        const SessionBudget budget = SessionsWithinDescriptors(settings.maxConnections, 4, "POP3");
        config.maxLiveSessions = budget.live;
        config.limits = SessionLimits(budget.places,
                                      std::chrono::seconds(settings.firstCommandTimeout));
        config.busyReply = "-ERR Too many connections, try again later.\r\n";
        config.addressBusyReply = "-ERR Too many connections from your address, try again later.\r\n";
        config.makeSession = [](base::UniqueFd fd) -> std::unique_ptr<CProtocolSession> {
          return std::make_unique<CPop3Session>(std::move(fd));
        };
        g_pop3Listener.Run(config);
      },
      "POP3 Accept Thread");
}

void StopPop3Accept() { g_pop3Listener.Stop(); }

uint16_t Pop3BoundPort() { return g_pop3Listener.BoundPort(); }

}  // namespace merrowtide::mail
