// Size and space: the "MaxMessageSize" setting, a 200 MB message that the server passes through
// without holding it, and a disk that is full while a message is received or routed. The full
// disk is a small tmpfs mounted over a spool folder (the tests skip where they may not mount).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <string>

#include "datastore/settings.h"
#include "mailserver/mail_common.h"
#include "mailserver/tests/server_env.h"
#include "testing/small_disk.h"
#include "testing/support.h"
#include "testing/temp_root.h"
#include "platform/registry/reg_key.h"
#include "platform/registry/registry.h"

namespace merrowtide::mail::test {
namespace {

using testing::SmallDisk;

bool SetMaxMessageSize(DWORD bytes) {
  registry::Key key;
  return key.Create(HKEY_LOCAL_MACHINE, MERROWTIDE_SMTP_KEY) == ERROR_SUCCESS &&
         RegSetValueEx(key.get(), "MaxMessageSize", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&bytes),
                       sizeof bytes) == ERROR_SUCCESS;
}

void ForgetMaxMessageSize() {
  registry::Key key;
  if (key.Open(HKEY_LOCAL_MACHINE, MERROWTIDE_SMTP_KEY, KEY_ALL_ACCESS) == ERROR_SUCCESS)
    (void)RegDeleteValue(key.get(), "MaxMessageSize");  // absent already is as good
}

// The peak resident memory of a process, in kB (VmHWM), or -1.
long PeakResidentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Every file in folder (hidden ones too).
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  return out;
}

class Capacity : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    env_ = ServerEnv::Get(&error);
    ASSERT_NE(env_, nullptr) << error;
    ASSERT_TRUE(env_->Setup({"--user", "nia@example.test", "NiaPw", "--user", "oli@example.test", "OliPw", "--user",
                             "pam@example.test", "PamPw", "--list", "demo", "listpw"}));
  }
  void TearDown() override {
    ForgetMaxMessageSize();
    if (env_ != nullptr && env_->Running()) {
      EXPECT_EQ(env_->Stop(), 0);
    }
  }

  // (Re)starts the server, so that it reads the settings as they are now.
  void Restart() {
    if (env_->Running()) {
      ASSERT_EQ(env_->Stop(), 0);
    }
    std::string error;
    ASSERT_TRUE(env_->Start(&error)) << error;
  }

  // Sends one message of about size bytes to user as a raw dialogue; returns the final reply.
  std::string SendOfSize(const std::string& user, size_t size) {
    Conversation c(env_->smtpPort);
    if (!c.connected()) return "no connection";
    c.Reply();
    c.Send("MAIL FROM:<x@elsewhere.test>\r\nRCPT TO:<" + user + ">\r\nDATA\r\n");
    for (int i = 0; i < 3; ++i) c.Reply();
    std::string data = "From: x@elsewhere.test\r\nDate: Wed, 16 Dec 2026 10:00:00 GMT\r\nMessage-ID: <size" +
                       std::to_string(size) + "@t>\r\n\r\n";
    const std::string line = std::string(98, 'y') + "\r\n";
    while (data.size() < size) data += line;
    if (!c.Send(data + ".\r\n")) return "send failed";
    return c.Reply(120000);
  }

  int Fetch(const std::string& user, const std::string& password, size_t count, const std::string& dir) {
    std::string out;
    EXPECT_EQ(env_->Client({"fetch", "--port", std::to_string(env_->pop3Port), "--user", user, "--password",
                            password, "--count", std::to_string(count), "--out", dir, "--delete"},
                           &out),
              0)
        << out;
    return std::atoi(out.substr(out.find(' ') + 1).c_str());
  }

  std::string Log() { return ReadFileBytes(env_->storage + "/smtp.log"); }
  // The times the log told of a full disk.
  size_t FullDiskEpisodes() {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = 0; (at = log.find("No space left on the disk", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  // The spool files waiting in a folder of the storage.
  size_t Spooled(const std::string& folder) {
    size_t n = 0;
    for (const std::string& name : FilesIn(env_->storage + "/" + folder)) n += IsSpoolFileName(name) ? 1 : 0;
    return n;
  }

  static ServerEnv* env_;
  testing::TempDir work_{"capacity"};
};
ServerEnv* Capacity::env_ = nullptr;

// Past MaxMessageSize the data is read to its end and refused with 552; nothing of it is kept.
TEST_F(Capacity, AMessageOverTheSizeLimitGets552AndLeavesNothing) {
  ASSERT_TRUE(SetMaxMessageSize(1024 * 1024));
  Restart();
  EXPECT_EQ(SendOfSize("nia@example.test", 1536 * 1024), "552 Message size exceeds fixed maximum message size\r\n");
  EXPECT_EQ(FilesBesidesReadyOnes(env_->storage + "/incoming"), std::vector<std::string>());
  EXPECT_EQ(SendOfSize("nia@example.test", 512 * 1024), "250 Message accepted for delivery\r\n");
  EXPECT_EQ(Fetch("nia", "NiaPw", 1, work_ / "nia"), 1);
}

// A 200 MB message is received, routed and retrieved whole while the server's resident memory
// stays far below the message's size.
TEST_F(Capacity, A200MegabyteMessageIsDeliveredWithoutHoldingIt) {
  ASSERT_TRUE(SetMaxMessageSize(0));  // no limit
  Restart();
  std::string sent, got;
  ASSERT_EQ(env_->Client({"generated", "--port", std::to_string(env_->smtpPort), "--sender", "x@elsewhere.test",
                          "--to", "oli@example.test", "--size", "200000000"},
                         &sent),
            0)
      << sent;
  ASSERT_EQ(sent.substr(0, 4), "250 ") << sent;
  ASSERT_EQ(env_->Client({"digest", "--port", std::to_string(env_->pop3Port), "--user", "oli", "--password", "OliPw"},
                         &got),
            0)
      << got;
  std::istringstream fields(got);
  long long size = 0, count = 0;
  std::string digest;
  fields >> size >> digest >> count;
  EXPECT_EQ(count, 1);
  EXPECT_GT(size, 200000000);
  EXPECT_EQ(digest, sent.substr(4, 64));
  const long peakKb = PeakResidentKb(env_->Pid());
  std::printf("server peak resident memory: %ld kB\n", peakKb);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's own bookkeeping makes the figure meaningless here.
#else
  EXPECT_GT(peakKb, 0);
  EXPECT_LT(peakKb, 100 * 1024);
#endif
  ASSERT_EQ(env_->Stop(), 0);
  for (const char* ext : {".msg", ".msg.idx"})
    std::filesystem::remove(env_->storage + "/users/" + MailboxKey("oli@example.test") + ext);
}

// A full disk while a message comes in is a temporary refusal (452), and no part of the message
// stays behind.
TEST_F(Capacity, AFullDiskWhileReceivingGets452AndLeavesNothing) {
  Restart();
  SmallDisk disk(env_->storage + "/incoming", 2 * 1024 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here: " << disk.error();
  EXPECT_EQ(SendOfSize("pam@example.test", 3 * 1024 * 1024),
            "452 Requested action not taken: insufficient system storage\r\n");
  EXPECT_EQ(FilesBesidesReadyOnes(env_->storage + "/incoming"), std::vector<std::string>());
  EXPECT_EQ(SendOfSize("pam@example.test", 100 * 1024), "250 Message accepted for delivery\r\n");
}

// A full disk while routing stops nothing: the message waits in the spool, POP3 goes on (users
// can delete mail to make room), one log line tells of it, and once there is room it is delivered.
TEST_F(Capacity, AFullDiskWhileRoutingWaitsAndTheServerGoesOn) {
  Restart();
  SmallDisk disk(env_->storage + "/users", 1024 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here: " << disk.error();
  auto waiting = [&] { return Spooled("incoming"); };
  auto episodes = [&] { return FullDiskEpisodes(); };
  const size_t before = episodes();
  EXPECT_EQ(SendOfSize("oli@example.test", 2 * 1024 * 1024), "250 Message accepted for delivery\r\n");
  ASSERT_TRUE(testing::Eventually([&] { return episodes() == before + 1; }, std::chrono::seconds(30))) << Log();
  // A second pass (woken by new mail) meets the full disk again: no second line, nothing lost.
  EXPECT_EQ(SendOfSize("pam@example.test", 10 * 1024), "250 Message accepted for delivery\r\n");
  EXPECT_TRUE(testing::Eventually([&] { return waiting() == 2; }, std::chrono::seconds(10)));
  EXPECT_FALSE(env_->HasExited());
  {
    Conversation pop(env_->pop3Port);
    ASSERT_TRUE(pop.connected());
    pop.Reply();
    pop.Send("USER pam\r\nPASS PamPw\r\nSTAT\r\nQUIT\r\n");
    pop.Reply();
    EXPECT_EQ(pop.Reply().substr(0, 4), "+OK ");
    EXPECT_EQ(pop.Reply().substr(0, 4), "+OK ");
  }
  EXPECT_EQ(episodes(), before + 1);

  ASSERT_TRUE(disk.Grow(16 * 1024 * 1024));
  EXPECT_EQ(SendOfSize("pam@example.test", 10 * 1024), "250 Message accepted for delivery\r\n");  // wakes the router
  EXPECT_EQ(Fetch("oli", "OliPw", 1, work_ / "oli"), 1);
  EXPECT_EQ(Fetch("pam", "PamPw", 2, work_ / "pam"), 2);
  EXPECT_TRUE(testing::Eventually([&] { return waiting() == 0; }, std::chrono::seconds(30)));
  EXPECT_FALSE(env_->HasExited());
}

// A full disk while the router writes the outgoing copies of a message (on several threads): the
// message waits in the spool with one log line, and once there is room every remote recipient
// has exactly one copy.
TEST_F(Capacity, AFullDiskWhileWritingOutgoingCopiesWaitsAndLosesNothing) {
  ASSERT_TRUE(env_->Setup({"--relay", "127.0.0.1"}));
  Restart();
  SmallDisk disk(env_->storage + "/outgoing", 256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here: " << disk.error();
  auto spooled = [&](const std::string& folder) { return Spooled(folder); };
  auto episodes = [&] { return FullDiskEpisodes(); };
  const size_t before = episodes();
  // 4 copies of 100 KiB (a copy holds 50 recipients): more than the disk holds.
  constexpr size_t kRecipients = 200;
  Conversation c(env_->smtpPort);
  ASSERT_TRUE(c.connected());
  c.Reply();
  std::string envelope = "MAIL FROM:<x@elsewhere.test>\r\n";
  for (size_t i = 0; i < kRecipients; ++i) envelope += "RCPT TO:<m" + std::to_string(i) + "@far" + std::to_string(i) + ".test>\r\n";
  ASSERT_TRUE(c.Send(envelope + "DATA\r\n"));
  for (size_t i = 0; i < kRecipients + 2; ++i) ASSERT_EQ(c.Reply().substr(0, 1), i + 1 == kRecipients + 2 ? "3" : "2");
  std::string data = "From: x@elsewhere.test\r\nMessage-ID: <full-outgoing@t>\r\n\r\n";
  while (data.size() < 100 * 1024) data += std::string(98, 'z') + "\r\n";
  ASSERT_TRUE(c.Send(data + ".\r\n"));
  ASSERT_EQ(c.Reply(), "250 Message accepted for delivery\r\n");
  ASSERT_TRUE(testing::Eventually([&] { return episodes() == before + 1; }, std::chrono::seconds(30))) << Log();
  EXPECT_EQ(spooled("incoming"), 1u) << "the message must wait in the spool";
  EXPECT_FALSE(env_->HasExited());

  ASSERT_TRUE(disk.Grow(16 * 1024 * 1024));
  EXPECT_EQ(SendOfSize("pam@example.test", 1024), "250 Message accepted for delivery\r\n");  // wakes the router
  ASSERT_TRUE(testing::Eventually([&] { return spooled("incoming") == 0; }, std::chrono::seconds(30)));
  std::set<std::string> recipients;
  size_t copies = 0;
  for (const std::string& name : FilesIn(env_->storage + "/outgoing")) {
    if (!IsSpoolFileName(name)) continue;
    ++copies;
    const std::string text = ReadFileBytes(env_->storage + "/outgoing/" + name);
    size_t named = 0;
    for (size_t at = 0; (at = text.find("X-KVSMTP-Destination: ", at)) != std::string::npos; ++at, ++named)
      EXPECT_TRUE(recipients.insert(text.substr(at, text.find("\r\n", at) - at)).second) << "a recipient twice";
    EXPECT_EQ(named, 50u) << name;
    EXPECT_NE(text.find("\r\n.\r\n"), std::string::npos) << name << " is cut short";
  }
  EXPECT_EQ(copies, kRecipients / 50);
  EXPECT_EQ(recipients.size(), kRecipients);
  EXPECT_EQ(Fetch("pam", "PamPw", 1, work_ / "pam"), 1);
  EXPECT_FALSE(env_->HasExited());
}

}  // namespace
}  // namespace merrowtide::mail::test
