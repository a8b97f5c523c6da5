#include "platform/eventlog/eventlog.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "testing/temp_root.h"
#include "platform/base/unique_fd.h"

namespace {

// A private instance root with a log socket of its own, read as syslogd would.
class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = m_temp.path();
    std::filesystem::create_directories(m_root + "/dev");
    m_fd.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(m_fd);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = m_root + "/dev/log";
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(m_fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  std::string Receive() {
    pollfd p{m_fd.get(), POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return "";
    char buf[2048];
    ssize_t n = recv(m_fd.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

  merrowtide::testing::TempRoot m_temp;
  std::string m_root;
  merrowtide::base::UniqueFd m_fd;
};

}  // namespace

TEST_F(EventLogTest, ErrorEntryReachesTheInstanceLogSocketWithSourceAndId) {
  merrowtide::eventlog::EventSource source("Merrowtide");
  EXPECT_EQ(merrowtide::eventlog::LogSocketPath(), m_root + "/dev/log");
  ASSERT_TRUE(source.ReportError(0xC0000BBA, "Windows sockets initialization failed."));
  std::string entry = Receive();
  // <daemon.err>Mmm dd hh:mm:ss Merrowtide[pid]: text (event 0x...)
  EXPECT_EQ(entry.rfind("<27>", 0), 0u) << entry;
  EXPECT_NE(entry.find(" Merrowtide[" + std::to_string(getpid()) + "]: "), std::string::npos) << entry;
  EXPECT_NE(entry.find("Windows sockets initialization failed. (event 0xC0000BBA)"), std::string::npos)
      << entry;
}

TEST_F(EventLogTest, ControlCharactersCannotSplitAnEntry) {
  merrowtide::eventlog::EventSource source("MERROWTIDESMTP");
  ASSERT_TRUE(source.ReportError(1, "first\nforged line"));
  std::string entry = Receive();
  EXPECT_EQ(entry.find('\n'), std::string::npos);
  EXPECT_NE(entry.find("first forged line"), std::string::npos) << entry;
}

TEST_F(EventLogTest, MissingLogSocketIsAFailureNotACrash) {
  m_fd.reset();
  unlink((m_root + "/dev/log").c_str());
  // Without its own socket the instance falls back to the machine's; it must not see ours.
  EXPECT_EQ(merrowtide::eventlog::LogSocketPath(), "/dev/log");
  merrowtide::testing::ScopedEnv elsewhere("MERROWTIDE_ROOT", m_root + "/nowhere");
  merrowtide::eventlog::EventSource source("Merrowtide");
  if (access("/dev/log", F_OK) != 0) {
    EXPECT_FALSE(source.ReportError(2, "dropped"));
  }
}
