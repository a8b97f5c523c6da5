// No client or address can take the mail server from everyone else: crowds of connections that
// say nothing, from one address or from many, that say one command and fall silent, that send
// their data a byte every few seconds, or that hold one valid login, while a real client (Python's
// smtplib and poplib) from 127.0.0.1 and from an address of no standing goes on with its sessions;
// the same under a low limit of open files; silent connections let go at their first-command
// deadline; password guessing slowed down per address and per account without locking the
// account's owner out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "datastore/settings.h"
#include "mailserver/mail_common.h"
#include "mailserver/tests/server_env.h"
#include "platform/base/process.h"
#include "testing/crowd.h"
#include "testing/support.h"
#include "testing/temp_root.h"
#include "platform/registry/reg_key.h"
#include "platform/registry/registry.h"

namespace merrowtide::mail::test {
namespace {

using Clock = std::chrono::steady_clock;

// Writes (value > 0) or removes (0) the REG_DWORD "FirstCommandTimeout" of the mail server.
bool SetFirstCommandTimeout(DWORD seconds) {
  registry::Key key;
  if (key.Create(HKEY_LOCAL_MACHINE, MERROWTIDE_SMTP_KEY) != ERROR_SUCCESS) return false;
  if (seconds == 0) {
    LONG rc = RegDeleteValue(key.get(), "FirstCommandTimeout");
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
  }
  return RegSetValueEx(key.get(), "FirstCommandTimeout", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seconds),
                       sizeof seconds) == ERROR_SUCCESS;
}

class FairShare : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    env_ = ServerEnv::Get(&error);
    ASSERT_NE(env_, nullptr) << error;
    ASSERT_TRUE(testing::RaiseOpenFileLimit(4096)) << "the hard limit of open files is below 4096";
    ASSERT_TRUE(env_->Setup({"--user", "fair@example.test", "FairPw", "--user", "guessed@example.test", "Owner1",
                             "--user", "flood@example.test", "FloodPw", "--user", "low@example.test", "FairPw",
                             "--user", "seat1@example.test", "SeatPw", "--user", "seat2@example.test", "SeatPw",
                             "--user", "seat3@example.test", "SeatPw", "--user", "seat4@example.test", "SeatPw"}));
  }
  void SetUp() override {
    ASSERT_NE(env_, nullptr);
    std::string error;
    if (!env_->Running()) {
      ASSERT_TRUE(env_->Start(&error)) << error;
    }
  }
  // Stops the server, changes its settings and starts it again.
  void Restart(const std::vector<std::string>& setup, DWORD firstCommandTimeout) {
    if (env_->Running()) {
      ASSERT_EQ(env_->Stop(), 0);
    }
    if (!setup.empty()) {
      ASSERT_TRUE(env_->Setup(setup));
    }
    ASSERT_TRUE(SetFirstCommandTimeout(firstCommandTimeout));
    std::string error;
    ASSERT_TRUE(env_->Start(&error)) << error;
  }
  // count sessions of the real client from source (127.0.0.1 may relay; 127.0.0.9 has no
  // standing); how many went through to their QUIT.
  // The user is fair@example.test unless told (its password is FairPw either way).
  int ClientSessions(bool pop3, int count, const char* source = "127.0.0.1", const std::string& user = "fair") {
    std::vector<std::string> argv{"/usr/bin/python3", testing::SourceDir() + "/mailserver/tests/session_client.py"};
    if (pop3) {
      argv.insert(argv.end(), {"pop3", "--port", std::to_string(env_->pop3Port), "--user", user, "--password",
                               "FairPw", "--count", std::to_string(count), "--source", source});
    } else {
      argv.insert(argv.end(), {"smtp", "--port", std::to_string(env_->smtpPort), "--sender", "x@elsewhere.test",
                               "--to", user + "@example.test", "--count", std::to_string(count), "--source", source});
    }
    base::RunResult r = base::RunProgram(argv, {}, /*mergeStderr=*/false);
    EXPECT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exitCode, 0) << r.output;
    size_t at = r.output.rfind("completed ");
    if (at == std::string::npos) {
      ADD_FAILURE() << r.output;
      return -1;
    }
    return std::atoi(r.output.c_str() + at + 10);
  }

  static ServerEnv* env_;
};
ServerEnv* FairShare::env_ = nullptr;

struct CrowdCase {
  const char* name;
  bool pop3;
  int addresses;  // 1: 127.0.0.2
};

void PrintTo(const CrowdCase& c, std::ostream* os) { *os << c.name; }

class Crowds : public FairShare, public ::testing::WithParamInterface<CrowdCase> {};

// 1,000 silent connections, as many as the server's places: from one address they get that
// address's tenth and are refused beyond it; from 200 addresses (5 each, within their shares)
// they get every place, and each new client takes the place of the oldest silent one. Either
// way the client's sessions go through.
TEST_P(Crowds, LeaveARealClientItsSessions) {
  const CrowdCase& c = GetParam();
  // A server of its own: the sessions of a crowd before this one may still be ending, and
  // holding their addresses' places.
  Restart({}, 0);
  testing::Crowd::Options options;
  options.sources = c.addresses == 1 ? std::vector<std::string>{"127.0.0.2"} : testing::LoopbackSources(c.addresses);
  options.connections = 1000;
  options.greeted = true;
  testing::Crowd crowd(c.pop3 ? env_->pop3Port : env_->smtpPort, options);
  std::string error;
  ASSERT_TRUE(crowd.Start(&error)) << error;
  if (c.addresses == 1) {
    // At most a tenth of the 1,000 places for one address: the others are answered and closed
    // (the close may come a moment after the answer that Start waited for).
    EXPECT_TRUE(testing::Eventually([&] { return crowd.ClosedByServer() >= 900; }, std::chrono::seconds(30)))
        << crowd.ClosedByServer();
  } else {
    EXPECT_EQ(crowd.ClosedByServer(), 0);
  }
  const int closedBefore = crowd.ClosedByServer();
  const int sessions = 20;
  EXPECT_GE(ClientSessions(c.pop3, sessions), sessions * 95 / 100);
  if (c.addresses > 1) {
    EXPECT_GE(crowd.ClosedByServer(), closedBefore + 1);  // made way for the client
  }
}

INSTANTIATE_TEST_SUITE_P(Mail, Crowds,
                         ::testing::Values(CrowdCase{"smtp_from_one_address", false, 1},
                                           CrowdCase{"pop3_from_one_address", true, 1},
                                           CrowdCase{"smtp_from_200_addresses", false, 200},
                                           CrowdCase{"pop3_from_200_addresses", true, 200}),
                         [](const ::testing::TestParamInfo<CrowdCase>& info) { return std::string(info.param.name); });

// With four places (one per address): an address's second connection is refused with the
// address's own reply; a connection that has not shown itself a client makes way for a new
// one (SMTP: sent no command; POP3: not logged in, even after USER); when every place is a
// client's, the server's "too busy" line.
TEST_F(FairShare, FourPlacesShareAndEviction) {
  Restart({"--max-connections", "4"}, 0);
  struct Case {
    const char* name;
    bool pop3;
    std::string greeting, talkingButPending, busy, addressBusy;
  };
  const std::vector<Case> cases = {
      {"SMTP", false, "220 ", "", "421 example.test Too many connections, try again later.\r\n",
       "421 example.test Too many connections from your address, try again later.\r\n"},
      {"POP3", true, "+OK ", "USER seat1\r\n", "-ERR Too many connections, try again later.\r\n",
       "-ERR Too many connections from your address, try again later.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto open = [&](const char* source) {
      auto conv = std::make_unique<Conversation>(c.pop3 ? env_->pop3Port : env_->smtpPort, source);
      EXPECT_TRUE(conv->connected()) << source;
      return conv;
    };
    // Shows itself a client: a command (SMTP), a login to an account of its own (POP3).
    int seats = 0;
    auto establish = [&](Conversation& conv) {
      std::vector<std::string> lines{"HELO client\r\n"};
      if (c.pop3) {
        lines = {"USER seat" + std::to_string(++seats) + "\r\n", "PASS SeatPw\r\n"};
      }
      for (const std::string& line : lines) {
        ASSERT_TRUE(conv.Send(line));
        std::string reply = conv.Reply();
        EXPECT_TRUE(reply.rfind(c.pop3 ? "+OK" : "250 ", 0) == 0) << line << reply;
      }
    };
    // A client silent for some seconds makes way too: the clients say something just before each
    // newcomer, however slowly a loaded machine runs the steps between.
    auto keepBusy = [&](std::initializer_list<Conversation*> clients) {
      for (Conversation* conv : clients) {
        ASSERT_TRUE(conv->Send("NOOP\r\n"));
        EXPECT_FALSE(conv->Reply().empty());
      }
    };
    auto first = open("127.0.0.8");
    ASSERT_EQ(first->Reply().substr(0, 4), c.greeting);
    establish(*first);
    auto second = open("127.0.0.8");
    EXPECT_EQ(second->Reply(), c.addressBusy);
    EXPECT_TRUE(second->Closed());
    auto client = open("127.0.0.2");
    ASSERT_EQ(client->Reply().substr(0, 4), c.greeting);
    establish(*client);
    // Oldest first: the one that only said USER (POP3), then the silent one.
    auto pending = open("127.0.0.3");
    ASSERT_EQ(pending->Reply().substr(0, 4), c.greeting);
    if (!c.talkingButPending.empty()) {
      ASSERT_TRUE(pending->Send(c.talkingButPending));
      EXPECT_EQ(pending->Reply().substr(0, 3), "+OK");
    }
    auto silent = open("127.0.0.4");
    ASSERT_EQ(silent->Reply().substr(0, 4), c.greeting);
    keepBusy({first.get(), client.get()});
    auto newcomer = open("127.0.0.5");
    EXPECT_EQ(newcomer->Reply().substr(0, 4), c.greeting);
    EXPECT_TRUE(pending->Closed());
    keepBusy({first.get(), client.get()});
    auto another = open("127.0.0.6");
    EXPECT_EQ(another->Reply().substr(0, 4), c.greeting);
    EXPECT_TRUE(silent->Closed());
    establish(*newcomer);
    establish(*another);
    // Four busy clients, one place each: nobody makes way.
    keepBusy({first.get(), client.get(), newcomer.get(), another.get()});
    auto refused = open("127.0.0.7");
    EXPECT_EQ(refused->Reply(), c.busy);
    EXPECT_TRUE(refused->Closed());
    // The clients were never disturbed (a reply each), and a client allowed to relay (the list
    // server) finds a place all the same, beyond its address's share and beyond the places, and
    // none of the busy ones is cut off for it.
    keepBusy({first.get(), client.get(), newcomer.get(), another.get()});
    auto listServer = open("127.0.0.1");
    EXPECT_EQ(listServer->Reply().substr(0, 4), c.greeting);
    auto listServerAgain = open("127.0.0.1");
    EXPECT_EQ(listServerAgain->Reply().substr(0, 4), c.greeting);
    keepBusy({first.get(), client.get(), newcomer.get(), another.get()});
  }
  ASSERT_EQ(env_->Stop(), 0);
  ASSERT_TRUE(env_->Setup({"--max-connections", "1000"}));
}

// Twenty places, two per address, every one of them a busy client's: the address with the most
// places would give one up for a newcomer, but not one whose message is coming in (cut off, its
// client would send it again, or not at all). The newcomer is refused, and both messages are taken.
TEST_F(FairShare, AMessageComingInIsNotCutOffForANewcomer) {
  struct Restore {
    ~Restore() {
      if (env_->Running()) (void)env_->Stop();
      (void)env_->Setup({"--max-connections", "1000"});
    }
  } restore;
  Restart({"--max-connections", "20"}, 0);
  auto say = [](Conversation& c, const std::string& line, const std::string& code) {
    ASSERT_TRUE(c.Send(line));
    const std::string reply = c.Reply();
    ASSERT_EQ(reply.substr(0, code.size()), code) << line << reply;
  };
  std::vector<std::unique_ptr<Conversation>> senders, others;
  for (int i = 0; i < 2; ++i) {
    senders.push_back(std::make_unique<Conversation>(env_->smtpPort, "127.0.0.8"));
    Conversation& c = *senders.back();
    ASSERT_EQ(c.Reply().substr(0, 4), "220 ");
    say(c, "HELO sender\r\n", "250 ");
    say(c, "MAIL FROM:<x@elsewhere.test>\r\n", "250 ");
    say(c, "RCPT TO:<fair@example.test>\r\n", "250 ");
    say(c, "DATA\r\n", "354 ");
    ASSERT_TRUE(c.Send("Subject: coming in " + std::to_string(i) + "\r\n\r\n"));
  }
  for (int i = 0; i < 18; ++i) {
    const std::string source = "127.0.0." + std::to_string(10 + i);
    others.push_back(std::make_unique<Conversation>(env_->smtpPort, source.c_str()));
    ASSERT_EQ(others.back()->Reply().substr(0, 4), "220 ") << source;
    say(*others.back(), "HELO other\r\n", "250 ");
  }
  // Everyone busy just now.
  for (auto& c : others) say(*c, "NOOP\r\n", "200 ");
  for (auto& c : senders) ASSERT_TRUE(c->Send("more of the message\r\n"));
  Conversation newcomer(env_->smtpPort, "127.0.0.40");
  EXPECT_EQ(newcomer.Reply(), "421 example.test Too many connections, try again later.\r\n");
  for (auto& c : senders) say(*c, ".\r\n", "250 ");
}

struct FloodCase {
  const char* name;
  bool pop3;
  int addresses;
  std::string hello;    // what each connection says at once
  std::string trickle;  // then a byte of this every three seconds
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class Floods : public FairShare, public ::testing::WithParamInterface<FloodCase> {};

// 1,000 connections that did show themselves clients, as many as the server's places, and then
// hold them: each connection that has been silent longest (or whose data comes slowest) makes way
// for a client's session, whether the client may relay (127.0.0.1) or not (127.0.0.9).
TEST_P(Floods, LeaveARealClientItsSessions) {
  const FloodCase& c = GetParam();
  Restart({}, 0);  // as for the crowds above
  testing::Crowd::Options options;
  options.sources = testing::LoopbackSources(c.addresses);
  options.connections = 1000;
  options.greeted = true;
  options.hello = c.hello;
  options.trickle = c.trickle;
  options.trickleEvery = std::chrono::milliseconds(3000);
  testing::Crowd crowd(c.pop3 ? env_->pop3Port : env_->smtpPort, options);
  std::string error;
  ASSERT_TRUE(crowd.Start(&error)) << error;
  EXPECT_EQ(crowd.ClosedByServer(), 0);
  const int sessions = 20;
  if (!c.trickle.empty()) {
    // Data that has just begun may still come at a good rate: only once it has come too slowly
    // for some seconds does its connection make way. Until the flood is that old, the client's
    // sessions would be refused: it is there once the server has made way for as many clients
    // (each showing itself one, so that the next does not take its place) as the client has
    // sessions. They leave their places to the client.
    std::vector<std::unique_ptr<Conversation>> held;
    EXPECT_TRUE(testing::Eventually(
        [&] {
          auto probe = std::make_unique<Conversation>(env_->smtpPort, "127.0.0.9");
          if (probe->Reply().substr(0, 4) == "220 " && probe->Send("HELO probe\r\n") &&
              probe->Reply().substr(0, 4) == "250 ")
            held.push_back(std::move(probe));
          return held.size() == static_cast<size_t>(sessions);
        },
        std::chrono::seconds(30)));
  }
  for (const char* source : {"127.0.0.9", "127.0.0.1"}) {
    SCOPED_TRACE(source);
    EXPECT_GE(ClientSessions(c.pop3, sessions, source), sessions * 95 / 100);
  }
  EXPECT_GE(crowd.ClosedByServer(), 1);  // made way for the client
  EXPECT_TRUE(env_->Running());
}

INSTANTIATE_TEST_SUITE_P(
    Mail, Floods,
    ::testing::Values(FloodCase{"helo_then_silence_from_10_addresses", false, 10, "HELO crowd\r\n", ""},
                      FloodCase{"slow_data_from_200_addresses", false, 200,
                                "HELO crowd\r\nMAIL FROM:<slow@elsewhere.test>\r\nRCPT TO:<fair@example.test>\r\n"
                                "DATA\r\nSubject: slow\r\n\r\n",
                                "x"},
                      FloodCase{"pop3_one_login_from_10_addresses", true, 10, "USER flood\r\nPASS FloodPw\r\n", ""}),
    [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

// Under a low limit of open files (1,024, the default of many systems) and 1,000 silent
// connections from 200 addresses, the server takes only the sessions its descriptors allow,
// keeps running (its spool scans included), a real client's sessions go through, and the mail
// it sent is delivered.
TEST_F(FairShare, ALowLimitOfOpenFilesStopsNothing) {
  struct Restore {
    ~Restore() {
      if (env_->Running()) (void)env_->Stop();
    }
  } restore;
  if (env_->Running()) {
    ASSERT_EQ(env_->Stop(), 0);
  }
  std::string error;
  ASSERT_TRUE(env_->Start(&error, {"/usr/bin/prlimit", "--nofile=1024:1024", "--"})) << error;
  const std::string storage = env_->storage;
  testing::TempDir work("lowlimit");
  testing::Crowd::Options options;
  options.sources = testing::LoopbackSources(200);
  options.connections = 1000;
  options.greeted = true;
  testing::Crowd crowd(env_->smtpPort, options);
  ASSERT_TRUE(crowd.Start(&error)) << error;
  testing::Crowd popCrowd(env_->pop3Port, options);
  ASSERT_TRUE(popCrowd.Start(&error)) << error;
  // Mail waiting in the outgoing spool is looked at (its retry record made) all along.
  const std::string queued = storage + "/outgoing/" + NewSpoolFileName();
  testing::WriteFile(queued + ".new", "X-KVSMTP-Destination: <bob@remote.test>\r\n"
                                       "X-KVSMTP-Originator: <fair@example.test>\r\n\r\nqueued\r\n.\r\n");
  std::filesystem::rename(queued + ".new", queued);
  const int sessions = 20;
  EXPECT_GE(ClientSessions(false, sessions, "127.0.0.9", "low"), sessions * 95 / 100);
  EXPECT_GE(ClientSessions(true, sessions, "127.0.0.9", "low"), sessions * 95 / 100);
  EXPECT_TRUE(testing::Eventually([&] { return std::filesystem::exists(queued + ".INF"); }, std::chrono::seconds(30)));
  EXPECT_TRUE(env_->Running());
  // What the client sent reached the mailbox (the fetch waits for the messages).
  std::string out;
  EXPECT_EQ(env_->Client({"fetch", "--port", std::to_string(env_->pop3Port), "--user", "low", "--password", "FairPw",
                          "--count", std::to_string(sessions * 95 / 100), "--out", work / "after", "--delete"},
                         &out),
            0)
      << out;
  EXPECT_EQ(out.rfind("fetched ", 0), 0u) << out;
  EXPECT_GE(std::atoi(out.c_str() + 8), sessions * 95 / 100) << out;
  const std::string log = ReadFileBytes(storage + "/smtp.log");
  EXPECT_NE(log.find("SMTP: 1000 connections need more than the 1024 open files allowed"), std::string::npos);
  const size_t ranOut = log.find("rror 24");
  EXPECT_EQ(ranOut, std::string::npos) << "a descriptor ran out: "
                                       << log.substr(ranOut == std::string::npos ? 0 : ranOut - std::min<size_t>(ranOut, 300), 600);
  std::filesystem::remove(queued);
  std::filesystem::remove(queued + ".INF");
}

// A connection that sends no command is let go at the first-command deadline (six seconds
// here: time enough for the talking one to be greeted and send its command on a machine loaded
// with sanitizer builds; three were once too few); one that
// sent a command waits on for its next.
TEST_F(FairShare, SilentConnectionsAreLetGoAtTheFirstCommandDeadline) {
  // The short deadline must not outlive this case, even when it fails half-way: the next case
  // of this process would find its silent crowds let go.
  struct Restore {
    ~Restore() {
      if (env_->Running()) (void)env_->Stop();
      (void)SetFirstCommandTimeout(0);
    }
  } restore;
  Restart({}, 6);
  for (uint16_t port : {env_->smtpPort, env_->pop3Port}) {
    SCOPED_TRACE(port == env_->smtpPort ? "SMTP" : "POP3");
    Conversation silent(port, "127.0.0.2"), talking(port, "127.0.0.3");
    ASSERT_FALSE(silent.Reply().empty());
    ASSERT_FALSE(talking.Reply().empty());
    ASSERT_TRUE(talking.Send("NOOP\r\n"));
    EXPECT_FALSE(talking.Reply().empty());
    EXPECT_TRUE(silent.Closed());
    // Past the deadline the talking one is still served.
    ASSERT_TRUE(talking.Send("NOOP\r\n"));
    EXPECT_FALSE(talking.Reply().empty());
  }
  ASSERT_EQ(env_->Stop(), 0);
}

// PASS for one account on each of n connections from source at once; the answers in order.
std::vector<std::string> Guesses(uint16_t port, const char* source, int n, const std::string& user) {
  std::vector<std::unique_ptr<Conversation>> conns;
  for (int i = 0; i < n; ++i) {
    conns.push_back(std::make_unique<Conversation>(port, source));
    EXPECT_EQ(conns.back()->Reply().substr(0, 3), "+OK");
    EXPECT_TRUE(conns.back()->Send("USER " + user + "\r\n"));
    EXPECT_EQ(conns.back()->Reply(), "+OK\r\n");
  }
  for (int i = 0; i < n; ++i) EXPECT_TRUE(conns[static_cast<size_t>(i)]->Send("PASS guess" + std::to_string(i) + "\r\n"));
  std::vector<std::string> answers;
  for (auto& conn : conns) answers.push_back(conn->Reply(30000));
  return answers;
}

int Count(const std::vector<std::string>& answers, const std::string& start) {
  int n = 0;
  for (const std::string& a : answers) n += a.rfind(start, 0) == 0;
  return n;
}

// Guesses in parallel from one address: after the first ones failed, the address's guesses take
// turns, and those whose turn is too far off are refused at once. The account's failures make a
// guess from a fresh address wait too, and its owner (who knows the password) waits as long at
// most, and gets in.
TEST_F(FairShare, PasswordGuessesSlowDownPerAddressAndPerAccount) {
  const uint16_t port = env_->pop3Port;
  const std::string failed = "-ERR User guessed@example.test cannot log in, authorization failed.\r\n";
  const std::string refused = "-ERR [SYS/TEMP] Too many failed logins from your address, try again later.\r\n";
  // The first guesses are judged side by side (those that come after a failure was counted
  // already take turns).
  std::vector<std::string> first = Guesses(port, "127.0.0.2", 10, "guessed");
  EXPECT_GE(Count(first, failed), 1);
  EXPECT_EQ(Count(first, failed) + Count(first, refused), 10);
  std::vector<std::string> second = Guesses(port, "127.0.0.2", 10, "guessed");
  EXPECT_LE(Count(second, failed), 1);
  EXPECT_GE(Count(second, refused), 9);
  EXPECT_EQ(Count(second, failed) + Count(second, refused), 10);

  // A guess from a fresh address and the owner's login, side by side: the account's failures
  // hold both (the guess waits several seconds, which no guess waited before), neither is
  // refused, and the owner is let in.
  std::string ownerAnswer;
  std::thread owner([&] {
    Conversation c(port);
    c.Reply();
    c.Send("USER guessed\r\n");
    c.Reply();
    c.Send("PASS owner1\r\n");
    ownerAnswer = c.Reply(30000);
  });
  const auto start = Clock::now();
  std::vector<std::string> fresh = Guesses(port, "127.0.0.3", 1, "guessed");
  const auto waited = Clock::now() - start;
  owner.join();
  EXPECT_EQ(fresh[0], failed);
  EXPECT_GE(waited, std::chrono::seconds(4));
  EXPECT_EQ(ownerAnswer, "+OK User guessed@example.test logged in.\r\n");
}

}  // namespace
}  // namespace merrowtide::mail::test
