// CPop3Session: one POP3 (RFC 1939) connection. AUTHORIZATION (USER, PASS) is kept apart from
// TRANSACTION: no mailbox is opened before a login succeeds.
//
// Login: the account is resolved (user_resolution.h) and its password compared without regard to
// case. Every failed login gets the same reply after a short delay, whether or not the account
// exists. Failed logins also slow down the logins that follow them (the admission's back-off,
// platform/admission/backoff.h), per client address and per account: logins from an address with
// failures take turns and are refused ("[SYS/TEMP]") when their turn would be too far off, logins
// to an account with failures wait their turn but never longer than the bound, so strangers
// guessing at an account delay its owner without locking the owner out. A successful login
// forgets the failures of its address and its account. The connection counts as a client
// (keeps its place, listener.h) once logged in. The mailbox opened is the resolved address's, so
// an alias and its user share one.
// A mailbox held by another session is refused with "-ERR [IN-USE]" (RFC 2449), and the session
// stays in AUTHORIZATION (not a client yet: its place may still be taken); one the router is
// appending to is waited for up to a second.
//
// Deletions take effect only at QUIT in the TRANSACTION state: the kept messages are written to
// new files that replace the old ones by rename (mailbox.h), so a failure loses nothing. A session
// that ends any other way leaves the mailbox as it was.
#pragma once

#include <string>
#include <vector>

#include "datastore/userrecords.h"
#include "mailserver/mailbox.h"
#include "mailserver/protocol_session.h"

namespace merrowtide::mail {

class CPop3Session : public CProtocolSession {
 public:
  explicit CPop3Session(base::UniqueFd socket);
  ~CPop3Session() override;

  // The states of RFC 1939 a session's commands are taken in: before and after a login.
  enum class State { Authorization, Transaction };
  static const char* StateName(State state);

  // RFC 2449: a command line of at most 255 octets with its CR LF.
  static constexpr size_t kMaxCommandLine = 255;
  static constexpr int kFailedLoginDelayMs = 500;
  static constexpr int kMailboxWaitSteps = 10;
  static constexpr int kMailboxWaitStepMs = 100;

 protected:
  void OnConnect() override;
  bool ShouldStop() override;
  void OnUnknownCommand(const std::string& line) override;
  void OnBadLine(ReadResult why) override;
  size_t MaxLineLength() const override { return kMaxCommandLine; }
  int StopFd() const override;
  bool EstablishedByFirstCommand() const override { return false; }
  StateSet CurrentState() const override { return StatesOf(state_); }

 private:
  static bool OnApop(CProtocolSession* s, const std::string& arg);
  static bool OnDele(CProtocolSession* s, const std::string& arg);
  static bool OnList(CProtocolSession* s, const std::string& arg);
  static bool OnNoop(CProtocolSession* s, const std::string& arg);
  static bool OnPass(CProtocolSession* s, const std::string& arg);
  static bool OnQuit(CProtocolSession* s, const std::string& arg);
  static bool OnRetr(CProtocolSession* s, const std::string& arg);
  static bool OnRset(CProtocolSession* s, const std::string& arg);
  static bool OnStat(CProtocolSession* s, const std::string& arg);
  static bool OnTop(CProtocolSession* s, const std::string& arg);
  static bool OnUidl(CProtocolSession* s, const std::string& arg);
  static bool OnUser(CProtocolSession* s, const std::string& arg);
  static const CommandEntry kCommands[];

  void Reply(const std::string& text) { (void)SendReply(text); }  // a dead peer ends the next read
  // The entry for a message number argument, or null (invalid, or marked when !includeMarked).
  MailboxEntry* Find(const std::string& arg);
  // Sends status, then the first length bytes of the message in blocks, then trailer.
  void Stream(const MailboxEntry& e, uint64_t length, const std::string& status, const std::string& trailer);
  // The unique ids of the table's messages, read once per session (uids_); false on a read error.
  bool UniqueIds();
  // Opens the mailbox, waiting a little while the router appends to it.
  Mailbox::OpenResult OpenMailbox(const std::string& path);
  void Login(const std::string& password);
  bool Commit();

  std::string user_;
  CUserRecord record_;
  bool systemUser_ = false;
  State state_ = State::Authorization;
  Mailbox box_;
  bool boxOpen_ = false;
  std::vector<MailboxEntry> table_;
  std::vector<std::string> uids_;
};

[[nodiscard]] bool StartPop3Accept();
void StopPop3Accept();
uint16_t Pop3BoundPort();

}  // namespace merrowtide::mail
