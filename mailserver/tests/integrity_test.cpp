// What the server accepts is what it stores: the program against raw dialogues and Python's
// smtplib and poplib. The end of the data, paths and recipients as RFC 5321 has them, one copy
// per mailbox, unique ids per message, copies without header lines, and the temporary files a
// killed server leaves behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "datastore/settings.h"
#include "mailserver/mail_common.h"
#include "mailserver/mailbox.h"
#include "mailserver/tests/dialogue.h"
#include "mailserver/tests/server_env.h"
#include "testing/support.h"
#include "testing/temp_root.h"

namespace merrowtide::mail::test {
namespace {

class Integrity : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    env_ = ServerEnv::Get(&error);
    ASSERT_NE(env_, nullptr) << error;
    ASSERT_TRUE(env_->Setup({"--user", "ivy@example.test", "IvyPw", "--user", "jay@example.test", "JayPw", "--alias",
                             "jy@example.test", "jay@example.test", "--user", "kay@example.test", "KayPw", "--user",
                             "lou@example.test", "LouPw", "--user", "max@example.test", "MaxPw", "--user",
                             "ned@example.test", "NedPw", "--user", "oli@example.test", "OliPw", "--user",
                             "pia@example.test", "PiaPw", "--user", "rae@example.test", "RaePw", "--user",
                             "sam@example.test", "SamPw", "--list", "demo", "listpw"}));
    if (!env_->Running()) {
      ASSERT_TRUE(env_->Start(&error)) << error;
    }
  }
  static void TearDownTestSuite() {
    if (env_ != nullptr && env_->Running()) {
      EXPECT_EQ(env_->Stop(), 0);
    }
  }
  void SetUp() override {
    ASSERT_NE(env_, nullptr);
    if (!env_->Running()) {
      std::string error;
      ASSERT_TRUE(env_->Start(&error)) << error;
    }
  }

  // Retrieves and deletes every message of user; returns them (the fields the server puts first
  // taken off by mail_client.py) and checks that there were count.
  std::vector<std::string> FetchAll(const std::string& user, const std::string& password, size_t count) {
    std::string out;
    const std::string dir = work_ / ("got-" + user + std::to_string(++fetches_));
    EXPECT_EQ(env_->Client({"fetch", "--port", std::to_string(env_->pop3Port), "--user", user, "--password",
                            password, "--count", std::to_string(count), "--out", dir, "--delete"},
                           &out),
              0)
        << out;
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), "fetched " + std::to_string(count) + "\n") << out;
    std::vector<std::string> got;
    for (size_t i = 1; i <= count; ++i) got.push_back(ReadFileBytes(dir + "/" + std::to_string(i) + ".eml"));
    return got;
  }

  static ServerEnv* env_;
  testing::TempDir work_{"integrity"};
  int fetches_ = 0;
};
ServerEnv* Integrity::env_ = nullptr;

const std::string kHead = "From: x@elsewhere.test\r\nDate: Wed, 16 Dec 2026 10:00:00 GMT\r\n";

// A copy for user's mailbox as the router makes it (transmission form, with its "." line).
std::string UserCopy(const std::string& user, const std::string& id, const std::string& body) {
  return "X-KVSMTP-Destination: " + user + "@example.test\r\n" + kHead + "Message-ID: <" + id + ">\r\n\r\n" + body +
         ".\r\n";
}

// Appends copies to user's mailbox, as the router would; the mailbox's path.
std::string Store(const ServerEnv& env, const std::string& user, const std::vector<std::string>& copies) {
  std::filesystem::create_directories(env.storage + "/users");
  const std::string path = env.storage + "/users/" + MailboxKey(user + "@example.test") + ".msg";
  Mailbox box;
  EXPECT_EQ(box.Open(path, true), Mailbox::OpenResult::Ok);
  for (const std::string& copy : copies) EXPECT_TRUE(box.Append(copy)) << box.error();
  return path;
}

// A POP3 connection logged in as user.
std::unique_ptr<Conversation> LoggedIn(const ServerEnv& env, const std::string& user, const std::string& password) {
  auto c = std::make_unique<Conversation>(env.pop3Port);
  EXPECT_TRUE(c->connected());
  c->Reply();
  c->Send("USER " + user + "\r\n");
  c->Reply();
  c->Send("PASS " + password + "\r\n");
  EXPECT_EQ(c->Reply().substr(0, 4), "+OK ");
  return c;
}

// A "." line after a bare LF is data: the message ends only at CR LF "." CR LF, and what follows
// the bare-LF dot line can never become a message of its own with fields of the sender's choosing.
TEST_F(Integrity, ABareLfDotLineNeverSplitsAMessage) {
  const std::string data = kHead + "Message-ID: <bare@t>\r\n\r\nline1\n.\nFrom: forged@evil.test\n"
                                   "Subject: forged\n\nforged body\n";
  Dialogue({{"HELO localhost\r\n", "250 "},
            {"MAIL FROM:<x@elsewhere.test>\r\n", "250 "},
            {"RCPT TO:<ivy@example.test>\r\n", "250 "},
            {"DATA\r\n", "354 "},
            {data + "\r\n.\r\n", "250 Message accepted for delivery\r\n"},
            {"QUIT\r\n", "221 "}},
           env_->smtpPort);
  std::vector<std::string> got = FetchAll("ivy", "IvyPw", 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], kHead + "Message-ID: <bare@t>\r\n\r\nline1\r\n.\r\nFrom: forged@evil.test\r\nSubject: forged\r\n"
                            "\r\nforged body\r\n\r\n");
}

// A client stuffs every line that begins with "." (RFC 5321 4.5.2), one that a bare LF began too, as
// smtplib does with a bytes message of LF line ends: its dot comes off there as after CR LF. A "."
// line after a bare LF still never ends the data.
TEST_F(Integrity, ASendersStuffingDotComesOffAfterABareLfToo) {
  const std::string lf = "From: x@elsewhere.test\nDate: Wed, 16 Dec 2026 10:00:00 GMT\nMessage-ID: <lfdots@t>\n"
                         "Subject: dots\n\n.x\n..two\n.\nlast\n";
  testing::WriteFile(work_ / "lf.eml", lf);
  std::string out;
  ASSERT_EQ(env_->Client({"send", "--port", std::to_string(env_->smtpPort), "--sender", "x@elsewhere.test", "--to",
                          "ned@example.test", work_ / "lf.eml"},
                         &out),
            0)
      << out;
  ASSERT_EQ(out, "250\n");
  std::string meant;
  for (char c : lf) meant += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::vector<std::string> got = FetchAll("ned", "NedPw", 1);
  ASSERT_EQ(got.size(), 1u);
  // smtplib ends data that does not end with CR LF with one of its own.
  EXPECT_EQ(got[0], meant + "\r\n");

  // Unstuffed, from a client that counts only CR LF as a line end: the "." line stays a line of
  // the one message.
  Dialogue({{"MAIL FROM:<x@elsewhere.test>\r\n", "250 "},
            {"RCPT TO:<ned@example.test>\r\n", "250 "},
            {"DATA\r\n", "354 "},
            {kHead + "Message-ID: <lfcr@t>\r\n\r\nline1\n.\r\nMAIL FROM:<f@evil.test>\n\r\n.\r\n",
             "250 Message accepted for delivery\r\n"},
            {"QUIT\r\n", "221 "}},
           env_->smtpPort);
  got = FetchAll("ned", "NedPw", 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], kHead + "Message-ID: <lfcr@t>\r\n\r\nline1\r\n.\r\nMAIL FROM:<f@evil.test>\r\n\r\n");
}

// A damaged index that names only some of the messages (the last one right): the server goes by
// the messages' terminators, so STAT, RETR and DELE each see one message as one.
TEST_F(Integrity, AnIndexThatMissesMessagesIsRebuilt) {
  std::vector<std::string> copies;
  uint64_t octets = 0;
  for (int i = 1; i <= 5; ++i) {
    copies.push_back(UserCopy("oli", "idx-" + std::to_string(i) + "@t", std::string(7 * i, 'x') + "\r\n"));
    octets += copies.back().size() - 3;
  }
  const std::string path = Store(*env_, "oli", copies);
  std::string index;
  for (uint32_t offset : {0u, static_cast<uint32_t>(copies[0].size() + copies[1].size()),
                          static_cast<uint32_t>(copies[0].size() + copies[1].size() + copies[2].size() + copies[3].size())})
    for (int b = 0; b < 4; ++b) index += static_cast<char>((offset >> (8 * b)) & 0xFF);
  testing::WriteFile(path + ".idx", index);
  {
    std::unique_ptr<Conversation> c = LoggedIn(*env_, "oli", "OliPw");
    c->Send("STAT\r\n");
    EXPECT_EQ(c->Reply(), "+OK 5 " + std::to_string(octets) + "\r\n");
    c->Send("RETR 1\r\n");
    EXPECT_EQ(c->ReadUntil(".\r\n"), "+OK " + std::to_string(copies[0].size() - 3) + " octets\r\n" + copies[0]);
    c->Send("NOOP\r\n");
    EXPECT_EQ(c->Reply(), "+OK\r\n");  // a command again, not the rest of a message
    c->Send("DELE 1\r\n");
    EXPECT_EQ(c->Reply().substr(0, 4), "+OK ");
    c->Send("QUIT\r\n");
    EXPECT_EQ(c->Reply().substr(0, 4), "+OK ");
  }
  std::vector<std::string> got = FetchAll("oli", "OliPw", 4);
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < got.size(); ++i) {
    const std::string& copy = copies[i + 1];
    const size_t first = copy.find("\r\n") + 2;
    EXPECT_EQ(got[i], copy.substr(first, copy.size() - 3 - first));
  }
}

// Sessions that race to delete the first message of one maildrop (each logs in again while
// another holds it): every message is either still there or was deleted by a QUIT that said +OK,
// and none is both, twice, or gone.
TEST_F(Integrity, SessionsRacingToDeleteLoseNoMessage) {
  constexpr int kMessages = 300;
  std::vector<std::string> copies;
  for (int i = 0; i < kMessages; ++i) copies.push_back(UserCopy("pia", "race-" + std::to_string(i) + "@t", "x\r\n"));
  (void)Store(*env_, "pia", copies);
  std::string out;
  const std::string deletedFile = work_ / "race-deleted";
  EXPECT_EQ(env_->Client({"race", "--port", std::to_string(env_->pop3Port), "--user", "pia", "--password", "PiaPw",
                          "--sessions", "12", "--rounds", "10", "--out", deletedFile},
                         &out),
            0)
      << out;
  std::map<std::string, int> seen;
  size_t deleted = 0;
  const std::string list = ReadFileBytes(deletedFile);
  for (size_t pos = 0; pos < list.size();) {
    const size_t nl = list.find('\n', pos);
    ++seen[list.substr(pos, nl - pos)];
    ++deleted;
    pos = nl + 1;
  }
  EXPECT_EQ(deleted, 120u) << out;
  for (const std::string& m : FetchAll("pia", "PiaPw", kMessages - deleted)) {
    const size_t at = m.find("Message-ID: ");
    ASSERT_NE(at, std::string::npos) << m;
    ++seen[m.substr(at + 12, m.find("\r\n", at) - at - 12)];
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) {
    const std::string id = "<race-" + std::to_string(i) + "@t>";
    EXPECT_EQ(seen[id], 1) << id;
  }
}

// STAT, LIST and RETR announce the octets RETR sends before the "." line that ends its answer (as
// a line of its own, stuffed lines as they go out); an empty maildrop has an empty UIDL list
// (RFC 1939).
TEST_F(Integrity, Pop3SizesAreTheOctetsSent) {
  {
    std::unique_ptr<Conversation> c = LoggedIn(*env_, "rae", "RaePw");
    c->Send("STAT\r\n");
    EXPECT_EQ(c->Reply(), "+OK 0 0\r\n");
    c->Send("UIDL\r\n");
    const std::string status = c->Reply();
    EXPECT_EQ(status, "+OK\r\n");
    if (status == "+OK\r\n") {
      EXPECT_EQ(c->Reply(), ".\r\n");
    }
    c->Send("UIDL 1\r\n");
    EXPECT_EQ(c->Reply().substr(0, 5), "-ERR ");
    c->Send("LIST\r\n");
    EXPECT_EQ(c->ReadUntil(".\r\n"), "+OK 0 messages (0 octets)\r\n.\r\n");
    c->Send("QUIT\r\n");
    EXPECT_EQ(c->Reply().substr(0, 4), "+OK ");
  }
  (void)Store(*env_, "rae", {UserCopy("rae", "s1@t", "one\r\n"), UserCopy("rae", "s2@t", "..\r\n...two\r\n"),
                             UserCopy("rae", "s3@t", "")});
  std::unique_ptr<Conversation> c = LoggedIn(*env_, "rae", "RaePw");
  uint64_t total = 0;
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    c->Send("RETR " + std::to_string(n) + "\r\n");
    const std::string answer = c->ReadUntil(".\r\n");
    const size_t text = answer.find("\r\n") + 2;
    const uint64_t sent = answer.size() - text - 3;
    EXPECT_EQ(answer.substr(0, text), "+OK " + std::to_string(sent) + " octets\r\n");
    c->Send("LIST " + std::to_string(n) + "\r\n");
    EXPECT_EQ(c->Reply(), "+OK " + std::to_string(n) + " " + std::to_string(sent) + "\r\n");
    total += sent;
  }
  c->Send("STAT\r\n");
  EXPECT_EQ(c->Reply(), "+OK 3 " + std::to_string(total) + "\r\n");
  c->Send("LIST\r\n");
  EXPECT_EQ(c->Reply(), "+OK 3 messages (" + std::to_string(total) + " octets)\r\n");
  c->Send("DELE 1\r\nDELE 2\r\nDELE 3\r\nQUIT\r\n");
  c->ReadUntil("+OK POP3 server closing connection.\r\n");
}

// A transaction names a mailbox any number of times and in any spelling: one copy. Past 1,000
// different recipients the client is told to send the rest in another transaction.
TEST_F(Integrity, RepeatedRecipientsGetOneCopyAndTheirNumberHasALimit) {
  std::string batch = "MAIL FROM:<x@elsewhere.test>\r\n";
  for (int i = 0; i < 2000; ++i) batch += "RCPT TO:<jay@example.test>\r\n";
  batch += "RCPT TO:<JAY@example.test>\r\nRCPT TO:<jay@EXAMPLE.TEST>\r\nRCPT TO:<jy@example.test>\r\n";
  {
    Conversation c(env_->smtpPort);
    ASSERT_TRUE(c.connected());
    c.Reply();
    ASSERT_TRUE(c.Send(batch));
    EXPECT_EQ(c.Reply().substr(0, 4), "250 ");
    int accepted = 0;
    for (int i = 0; i < 2003; ++i) accepted += c.Reply().substr(0, 4) == "250 ";
    EXPECT_EQ(accepted, 2003);
    ASSERT_TRUE(c.Send("DATA\r\n"));
    EXPECT_EQ(c.Reply().substr(0, 4), "354 ");
    ASSERT_TRUE(c.Send(kHead + "Message-ID: <dups@t>\r\n\r\nonce\r\n.\r\n"));
    EXPECT_EQ(c.Reply(), "250 Message accepted for delivery\r\n");

    // 1,001 different recipients (relayed: this client is on the loopback address).
    batch = "MAIL FROM:<x@elsewhere.test>\r\n";
    for (int i = 0; i < 1001; ++i) batch += "RCPT TO:<r" + std::to_string(i) + "@elsewhere.test>\r\n";
    ASSERT_TRUE(c.Send(batch));
    EXPECT_EQ(c.Reply().substr(0, 4), "250 ");
    accepted = 0;
    for (int i = 0; i < 1000; ++i) accepted += c.Reply().substr(0, 4) == "250 ";
    EXPECT_EQ(accepted, 1000);
    EXPECT_EQ(c.Reply(), "452 Too many recipients\r\n");
    ASSERT_TRUE(c.Send("RSET\r\nQUIT\r\n"));
    EXPECT_EQ(c.Reply(), "250 Reset State\r\n");
  }
  std::vector<std::string> got = FetchAll("jay", "JayPw", 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], kHead + "Message-ID: <dups@t>\r\n\r\nonce\r\n");
}

// Copies that are the same byte for byte still have one id each, and the ids stay the same from
// one session to the next (RFC 1939 7).
TEST_F(Integrity, IdenticalCopiesHaveTheirOwnUniqueIds) {
  const std::string copy = "X-KVSMTP-Destination: kay@example.test\r\n" + kHead + "Message-ID: <same@t>\r\n\r\nx\r\n.\r\n";
  std::filesystem::create_directories(env_->storage + "/users");
  {
    Mailbox box;
    ASSERT_EQ(box.Open(env_->storage + "/users/" + MailboxKey("kay@example.test") + ".msg", true),
              Mailbox::OpenResult::Ok);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(box.Append(copy));
  }
  auto uidls = [&] {
    Conversation c(env_->pop3Port);
    c.Reply();
    c.Send("USER kay\r\n");
    c.Reply();
    c.Send("PASS KayPw\r\n");
    EXPECT_EQ(c.Reply().substr(0, 4), "+OK ");
    c.Send("UIDL\r\n");
    std::string all = c.ReadUntil(".\r\n");
    c.Send("UIDL 3\r\n");
    std::string third = c.Reply();
    c.Send("QUIT\r\n");
    c.Reply();
    return std::make_pair(all, third);
  };
  auto [first, third] = uidls();
  std::vector<std::string> ids;
  for (size_t pos = first.find("\r\n") + 2; pos < first.size() && first.compare(pos, 3, ".\r\n") != 0;) {
    size_t end = first.find("\r\n", pos);
    std::string line = first.substr(pos, end - pos);
    ids.push_back(line.substr(line.find(' ') + 1));
    pos = end + 2;
  }
  ASSERT_EQ(ids.size(), 3u) << first;
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u) << first;
  EXPECT_EQ(third, "+OK 3 " + ids[2] + "\r\n");
  EXPECT_EQ(uidls().first, first);
  FetchAll("kay", "KayPw", 3);
}

// RFC 5321 4.1.2 paths, and nothing after them; "<>" is a sender only.
TEST_F(Integrity, MalformedPathsAreRefusedWith501) {
  std::vector<std::pair<std::string, std::string>> steps = {{"MAIL FROM:<x@elsewhere.test>\r\n", "250 "}};
  for (const char* path : {"<>", "<<<>>>", ">", "<@>", "<a@b@c>", "<ivy@example.test>x", "<ivy@example.test> SIZE=1",
                           "<iv y@example.test>", "<ivy@example..test>", "<ivy@example.test", "ivy@example.test>"})
    steps.push_back({std::string("RCPT TO:") + path + "\r\n", "501 "});
  // A quoted local part that holds "@": the domain would depend on where the address is split.
  // An IPv4 address literal whose numbers are not octets.
  for (const char* path : {"<\"a@b\"@remote.test>", "<\"ivy@x\"@example.test>", "<user@[300.1.1.1]>",
                           "<user@[1.2.3]>", "<user@[10.0.0.1.5]>"})
    steps.push_back({std::string("RCPT TO:") + path + "\r\n", "501 "});
  steps.push_back({"RCPT TO:<\"a b\"@remote.test>\r\n", "250 "});
  steps.push_back({"RCPT TO:<user@[10.0.0.255]>\r\n", "250 "});
  steps.push_back({"RCPT TO:<ivy@example.test>\r\n", "250 "});
  steps.push_back({"RSET\r\n", "250 "});
  for (const char* path : {"<a b@elsewhere.test>", "<x@elsewhere.test> SIZE=100", "<<x@elsewhere.test>>", "x@y>"})
    steps.push_back({std::string("MAIL FROM:") + path + "\r\n", "501 "});
  steps.push_back({"MAIL FROM:<>\r\n", "250 <>... Sender ok.\r\n"});
  steps.push_back({"QUIT\r\n", "221 "});
  Dialogue(steps, env_->smtpPort);
}

// RFC 5321 4.5.1: the postmaster is always there, with or without the domain. Without a user or
// alias of that name the message goes to the administrator's address; with none set it is kept in
// the undeliverable folder.
TEST_F(Integrity, PostmasterMailReachesTheAdministrator) {
  auto kept = [&] {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(env_->storage + "/undeliverable", ec))
      n += IsSpoolFileName(e.path().filename().string()) ? 1 : 0;
    return n;
  };
  auto send = [&](const std::string& id) {
    Dialogue({{"MAIL FROM:<x@elsewhere.test>\r\n", "250 "},
              {"RCPT TO:<postmaster>\r\n", "250 <postmaster>... Recipient ok\r\n"},
              {"RCPT TO:<PostMaster@EXAMPLE.test>\r\n", "250 "},
              {"DATA\r\n", "354 "},
              {kHead + "Message-ID: <" + id + ">\r\n\r\nfor the postmaster\r\n.\r\n", "250 "},
              {"QUIT\r\n", "221 "}},
             env_->smtpPort);
  };
  ASSERT_TRUE(env_->Setup({"--admin", "sam@example.test"}));
  send("pm@t");
  std::vector<std::string> got = FetchAll("sam", "SamPw", 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], kHead + "Message-ID: <pm@t>\r\n\r\nfor the postmaster\r\n");

  // Cleared as the administration program clears it (set-up only fills an empty one).
  ASSERT_TRUE(CListSettings().SetListAdminEmailAddress(""));
  const size_t before = kept();
  send("pm2@t");
  EXPECT_TRUE(testing::Eventually([&] { return kept() == before + 1; }, std::chrono::seconds(30)));
}

// SMTP is not telnet: a byte 255 is an ordinary byte of the line.
TEST_F(Integrity, Byte255IsPartOfTheLine) {
  Dialogue({{"HELO a\xff" "b\r\n", "250 example.test, Hello localhost, why do you call yourself a\xff" "b?\r\n"},
            {"NOOP\r\n", "200 "}},
           env_->smtpPort);
}

// A message without header lines keeps its body as body: the fields the server adds go above it,
// with the empty line that ends a header.
TEST_F(Integrity, AMessageWithoutHeaderLinesKeepsItsBody) {
  struct Case {
    const char* name;
    std::string sent, body;
  };
  const std::vector<Case> cases = {
      {"no header at all", "Hello Lou,\r\nsee you: tomorrow.\r\n", "Hello Lou,\r\nsee you: tomorrow.\r\n"},
      {"starts with the empty line", "\r\nSubject: this is body\r\n", "Subject: this is body\r\n"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    testing::WriteFile(work_ / ("nh" + std::to_string(i)), cases[i].sent);
    std::string out;
    ASSERT_EQ(env_->Client({"send", "--port", std::to_string(env_->smtpPort), "--sender", "x@elsewhere.test", "--to",
                            "lou@example.test", work_ / ("nh" + std::to_string(i))},
                           &out),
              0)
        << out;
    ASSERT_EQ(out, "250\n");
    std::vector<std::string> got = FetchAll("lou", "LouPw", 1);
    ASSERT_EQ(got.size(), 1u);
    SCOPED_TRACE(cases[i].name);
    const size_t end = got[0].find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got[0];
    EXPECT_EQ(got[0].substr(end + 4), cases[i].body) << got[0];
    for (const char* field : {"Date: ", "From: <x@elsewhere.test>", "Message-Id: <"})
      EXPECT_NE(got[0].substr(0, end).find(field), std::string::npos) << got[0];
  }
}

// Temporary files of a server that was killed (a spool file being received, a mailbox being
// rewritten) are removed at the next start, and a mailbox's leftovers when it is next rewritten;
// files that are not ours stay.
TEST_F(Integrity, TemporaryFilesOfAKilledServerAreRemoved) {
  ASSERT_EQ(env_->Stop(), 0);
  const std::string incoming = env_->storage + "/incoming/";
  const std::string users = env_->storage + "/users/";
  const std::string maxBox = MailboxKey("max@example.test") + ".msg";
  const std::vector<std::string> ours = {incoming + ".SMT0123456789ABCDEF.TMP.Ab12Cd",
                                         env_->storage + "/outgoing/.SMT0123456789ABCDEF.TMP.INF.x9Y8z7",
                                         users + "." + maxBox + ".Xy12Z9", users + "." + maxBox + ".idx.Qw34Er"};
  const std::vector<std::string> others = {incoming + ".notes.txt.Ab12Cd", incoming + ".SMT0123456789ABCDEF.TMP.long123",
                                           users + ".other.txt.Xy12Z9", users + "max.msg.Xy12Z9"};
  for (const char* folder : {"/incoming", "/outgoing", "/users"}) std::filesystem::create_directories(env_->storage + folder);
  for (const std::string& path : ours) testing::WriteFile(path, "partial");
  for (const std::string& path : others) testing::WriteFile(path, "not ours");
  std::string error;
  ASSERT_TRUE(env_->Start(&error)) << error;
  for (const std::string& path : ours) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  for (const std::string& path : others) EXPECT_TRUE(std::filesystem::exists(path)) << path;
  for (const std::string& path : others) std::filesystem::remove(path);

  // Left while the server runs: removed when the mailbox is rewritten.
  testing::WriteFile(work_ / "m.eml", kHead + "Message-ID: <tmp@t>\r\n\r\nx\r\n");
  std::string out;
  ASSERT_EQ(env_->Client({"send", "--port", std::to_string(env_->smtpPort), "--sender", "x@elsewhere.test", "--to",
                          "max@example.test", work_ / "m.eml"},
                         &out),
            0)
      << out;
  const std::string leftover = users + "." + maxBox + ".Lm56Np";
  testing::WriteFile(leftover, "partial");
  FetchAll("max", "MaxPw", 1);
  EXPECT_FALSE(std::filesystem::exists(leftover));
}

// Damaged and left-behind files while the server runs: a spool file of random bytes (no
// envelope) is moved to the undeliverable folder with a log line naming it, never deleted unseen;
// a temporary spool file that a cut-off receive left (an hour without a write, nobody holding it)
// is removed; one that a session is still writing, however old, is not; mail goes on meanwhile.
TEST_F(Integrity, DamagedAndLeftBehindSpoolFilesWhileRunning) {
  const std::string incoming = env_->storage + "/incoming/";
  std::string noise(4096, '\0');
  uint32_t x = 41;
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  const std::string damaged = NewSpoolFileName();
  testing::WriteFile(incoming + "." + damaged + ".new", noise);
  std::filesystem::rename(incoming + "." + damaged + ".new", incoming + damaged);
  const std::string left = incoming + "." + NewSpoolFileName() + ".Zx81Qy";
  testing::WriteFile(left, "");
  const struct timespec old[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, left.c_str(), old, 0), 0);
  // A session in the middle of its transaction, its spool file made to look as old.
  Conversation held(env_->smtpPort);
  ASSERT_EQ(held.Reply().substr(0, 4), "220 ");
  ASSERT_TRUE(held.Send("MAIL FROM:<x@elsewhere.test>\r\n"));
  ASSERT_EQ(held.Reply().substr(0, 4), "250 ");
  ASSERT_TRUE(held.Send("RCPT TO:<kay@example.test>\r\n"));
  ASSERT_EQ(held.Reply().substr(0, 4), "250 ");
  for (const auto& e : std::filesystem::directory_iterator(incoming))
    if (e.path().filename().string()[0] == '.') (void)::utimensat(AT_FDCWD, e.path().c_str(), old, 0);
  // Another message wakes the router.
  testing::WriteFile(work_ / "wake.eml", kHead + "Message-ID: <wake@t>\r\n\r\nwake\r\n");
  std::string out;
  ASSERT_EQ(env_->Client({"send", "--port", std::to_string(env_->smtpPort), "--sender", "x@elsewhere.test", "--to",
                          "kay@example.test", work_ / "wake.eml"},
                         &out),
            0)
      << out;
  const std::string aside = env_->storage + "/undeliverable/" + damaged;
  EXPECT_TRUE(testing::Eventually([&] { return std::filesystem::exists(aside); }, std::chrono::seconds(30)));
  EXPECT_EQ(ReadFileBytes(aside), noise);
  EXPECT_FALSE(std::filesystem::exists(incoming + damaged));
  EXPECT_TRUE(testing::Eventually([&] { return !std::filesystem::exists(left); }, std::chrono::seconds(30)));
  const std::string log = ReadFileBytes(env_->storage + "/smtp.log");
  EXPECT_NE(log.find("No envelope could be read from " + incoming + damaged + ": moved to " + aside), std::string::npos);
  ASSERT_TRUE(held.Send("DATA\r\n"));
  ASSERT_EQ(held.Reply().substr(0, 4), "354 ");
  ASSERT_TRUE(held.Send(kHead + "Message-ID: <held@t>\r\n\r\nheld\r\n.\r\n"));
  EXPECT_EQ(held.Reply().substr(0, 4), "250 ");
  std::vector<std::string> got = FetchAll("kay", "KayPw", 2);
  std::string both;
  for (const std::string& m : got) both += m;
  EXPECT_NE(both.find("\r\nwake\r\n"), std::string::npos);
  EXPECT_NE(both.find("\r\nheld\r\n"), std::string::npos);
}

}  // namespace
}  // namespace merrowtide::mail::test
