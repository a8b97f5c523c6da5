#include "foundation/log.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "datastore/settings.h"
#include "foundation/tests/peers.h"

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A storage directory of the test's own, named by the settings object the log reads.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_storage = m_dir.Path() + "/spool";
    ASSERT_TRUE(m_settings.SetSMTPLocalStorage(m_storage));
    SetLogSettings(&m_settings);
    SetLogFileName("merrowtide.log");
  }
  void TearDown() override { SetLogSettings(nullptr); }
  std::string LogText() { return peers::ReadFile(m_storage + "/merrowtide.log"); }

  peers::TempDir m_dir;
  std::string m_storage;
  CListSettings m_settings;
};

// "MM/DD/YYYY HH:MM:SS text": true with the text when the line has exactly that shape.
bool ParseLine(const std::string& line, std::string* text) {
  const std::string shape = "99/99/9999 99:99:99 ";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == '9' ? isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
    if (!ok) return false;
  }
  *text = line.substr(shape.size());
  return true;
}

}  // namespace

TEST(LogFormatTest, ColumnsAndEscapes) {
  struct tm t = {};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 9;
  t.tm_min = 3;
  t.tm_sec = 7;
  struct Case {
    std::string text;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"Starting", "01/05/2024 09:03:07 Starting\n"},
      {"100% done %s", "01/05/2024 09:03:07 100% done %s\n"},
      {"", "01/05/2024 09:03:07 \n"},
      // Outside text cannot start a line of its own.
      {"a\r\nforged", "01/05/2024 09:03:07 a\\r\\nforged\n"},
      {std::string("tab\there\x01\x7f", 10), "01/05/2024 09:03:07 tab\there\\x01\\x7F\n"},
      {"\xe9t\xc3\xa9", "01/05/2024 09:03:07 \xe9t\xc3\xa9\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatLogLine(t, c.text), c.line);
  }
  t.tm_mon = 11;
  t.tm_mday = 31;
  t.tm_hour = 23;
  EXPECT_EQ(FormatLogLine(t, "x"), "12/31/2024 23:03:07 x\n");
}

TEST_F(LogTest, LinesGoToTheStorageDirectoryWhichIsCreatedWhenMissing) {
  ASSERT_FALSE(std::filesystem::exists(m_storage));
  WriteLogLine("first %s line");
  Log("second %d%% %s", 42, "text");
  Log(nullptr);
  std::vector<std::string> lines = Lines(LogText());
  ASSERT_EQ(lines.size(), 2u);
  std::string text;
  ASSERT_TRUE(ParseLine(lines[0], &text)) << lines[0];
  EXPECT_EQ(text, "first %s line");
  ASSERT_TRUE(ParseLine(lines[1], &text)) << lines[1];
  EXPECT_EQ(text, "second 42% text");
}

TEST_F(LogTest, TrailingSeparatorGivesTheSameFileAndTheFileNameIsChosenByTheProgram) {
  std::string expected = m_storage + "/merrowtide.log";
  EXPECT_EQ(LogFilePath(), expected);
  ASSERT_TRUE(m_settings.SetSMTPLocalStorage(m_storage + "/"));
  EXPECT_EQ(LogFilePath(), expected);
  SetLogFileName("smtp.log");
  EXPECT_EQ(LogFilePath(), m_storage + "/smtp.log");
  ASSERT_TRUE(m_settings.SetSMTPLocalStorage("/"));
  EXPECT_EQ(LogFilePath(), "/smtp.log");
}

TEST_F(LogTest, ADeletedLogIsCreatedAfreshByTheNextLine) {
  WriteLogLine("before");
  ASSERT_EQ(Lines(LogText()).size(), 1u);
  ASSERT_TRUE(std::filesystem::remove(m_storage + "/merrowtide.log"));
  WriteLogLine("after");
  std::vector<std::string> lines = Lines(LogText());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" after"), std::string::npos);
}

TEST_F(LogTest, LinesOfManyThreadsNeverInterleave) {
  constexpr int kThreads = 8, kLinesEach = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLinesEach; ++i) Log("thread %d line %d end", t, i);
    });
  for (auto& th : threads) th.join();
  std::vector<std::string> lines = Lines(LogText());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesEach));
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    std::string text;
    ASSERT_TRUE(ParseLine(line, &text)) << line;
    int t = -1, i = -1, used = 0;
    ASSERT_EQ(sscanf(text.c_str(), "thread %d line %d end%n", &t, &i, &used), 2) << line;
    ASSERT_EQ(static_cast<size_t>(used), text.size()) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]++);  // each thread's lines in its own order
  }
}

TEST_F(LogTest, EventReportsGoToTheEventSourceOrElseToTheLog) {
  // Without a registered source the text becomes a log line.
  ReportEventError(0xC0000BBB, "Unable to initialize statistics handler.");
  std::vector<std::string> lines = Lines(LogText());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" Unable to initialize statistics handler."), std::string::npos);

  // With one, the entry reaches the instance's log socket.
  std::string root = getenv("MERROWTIDE_ROOT");
  std::filesystem::create_directories(root + "/dev");
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = root + "/dev/log";
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  {
    CEventLogSource source("Merrowtide");
    ReportEventError(0xC0000BBA, "Windows sockets initialization failed.");
  }
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  char buf[1024];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  close(fd);
  unlink(path.c_str());
  std::string entry(buf, n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_NE(entry.find("Merrowtide["), std::string::npos) << entry;
  EXPECT_NE(entry.find("Windows sockets initialization failed. (event 0xC0000BBA)"), std::string::npos);
  EXPECT_EQ(Lines(LogText()).size(), 1u);  // nothing more in the file
  EXPECT_FALSE(IsWindows9x());
}
