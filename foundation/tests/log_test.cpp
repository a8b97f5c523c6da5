/*
 * Checks the log from the outside: a test makes the calls, then reads back the log file or the
 * datagrams that reached the system log socket. LogTest points the process-wide log settings at a
 * folder of its own and puts the defaults back afterwards, so one test's lines do not show up in
 * another's file. SyslogCapture takes the place of the system log and has to be bound before the
 * call whose report is wanted. Lines and ParseLine cut the file's text into the pieces that the
 * assertions compare.
 */
#include "foundation/runtime/log.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

#include "platform/base/unique_fd.h"
#include "testing/support.h"
#include "testing/temp_root.h"

namespace {

// Splits at LF and drops it; an empty text gives no lines, and a last line without LF still
// counts.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A storage directory of the test's own, named to the log as the program names its own.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is only named here, not created, so the first line written has to create it.
    m_storage = m_dir.Path() + "/spool";
    SetLogDirectory(m_storage);
    SetLogFileName("merrowtide.log");
  }
  void TearDown() override {
    UseDefaultLogDirectory();
    SetLogFileName("merrowtide.log");
  }
  std::string LogText() { return merrowtide::testing::ReadFile(m_storage + "/merrowtide.log"); }

  merrowtide::testing::TempDir m_dir;
  std::string m_storage;
};

// "MM/DD/YYYY HH:MM:SS text": true with the text when the line has exactly that shape.
bool ParseLine(const std::string& line, std::string* text) {
  // A 9 stands for any digit; the other characters must match as they are.
  const std::string shape = "99/99/9999 99:99:99 ";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    // The cast matters because isdigit is undefined for negative values, which a plain char above
    // 0x7F may have.
    bool ok = shape[i] == '9' ? isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
    if (!ok) return false;
  }
  *text = line.substr(shape.size());
  return true;
}

// The instance's system log socket, bound by the test: the entries the code under test reports.
class SyslogCapture {
 public:
  // MERROWTIDE_ROOT must be set, as a null pointer cannot be made into a std::string.
  SyslogCapture() : m_path(std::string(getenv("MERROWTIDE_ROOT")) + "/dev/log") {
    std::filesystem::create_directories(std::filesystem::path(m_path).parent_path());
    m_fd.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, m_path.c_str(), sizeof addr.sun_path - 1);
    // A failed bind leaves the descriptor empty, which tests see through Ready.
    if (m_fd && bind(m_fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) m_fd.reset();
  }
  ~SyslogCapture() {
    // Closing a Unix socket leaves its file behind, and a later bind to the same path would then
    // fail.
    if (m_fd) unlink(m_path.c_str());
  }
  bool Ready() const { return static_cast<bool>(m_fd); }
  // The entries already delivered (reports are sent before the call that makes them returns).
  std::vector<std::string> Entries() {
    std::vector<std::string> entries;
    char buf[2048];
    for (;;) {
      // One recv takes one datagram, so one entry; without blocking, an empty queue gives -1 and
      // ends the loop.
      ssize_t n = recv(m_fd.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) break;
      entries.emplace_back(buf, static_cast<size_t>(n));
    }
    return entries;
  }

 private:
  std::string m_path;
  merrowtide::base::UniqueFd m_fd;
};

// The mask can only be read by setting it, so it is 0 for a moment for the whole process. Call
// this while no other thread creates files.
mode_t CurrentUmask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

TEST(LogFormatTest, ColumnsAndEscapes) {
  struct tm t = {};
  // struct tm counts years from 1900 and months from 0, so month 0 prints as 01.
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
  // Percent signs stay as they are, because the text is not a format. CR, LF and other control
  // bytes turn into visible escapes, while a tab and bytes above 0x7F pass unchanged.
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
  // WriteLogLine keeps %s literally, while Log formats its arguments. The null format must add no
  // line, hence two lines below.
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

// The first line creates the whole storage path: the folders above as plain path components,
// the log's own folder closed to other users.
TEST_F(LogTest, TheFirstLineCreatesEveryMissingFolderOfTheStoragePath) {
  const std::string missing = m_dir.Path() + "/missing";
  const std::string storage = missing + "/spool/merrowtide";
  SetLogDirectory(storage);
  WriteLogLine("first");
  Log("second %d", 2);
  std::vector<std::string> lines = Lines(merrowtide::testing::ReadFile(storage + "/merrowtide.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" first"), std::string::npos);
  EXPECT_NE(lines[1].find(" second 2"), std::string::npos);
  // The system takes the umask out of the mode asked for: 0755 under a mask of 027 gives 0750, so
  // the expected modes are masked too.
  const mode_t mask = CurrentUmask();
  const std::vector<std::pair<std::string, mode_t>> folders = {
      {missing, 0755}, {missing + "/spool", 0755}, {storage, 0750}};
  for (const auto& [folder, mode] : folders) {
    SCOPED_TRACE(folder);
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // 07777 keeps the permission bits and drops the file type.
    EXPECT_EQ(st.st_mode & 07777, mode & ~mask);
  }
}

// A log that cannot be created is reported to the system log once, not for every line dropped,
// and again when it fails anew after lines went through.
TEST_F(LogTest, AnUncreatableLogIsReportedOnceToTheSystemLog) {
  SyslogCapture syslog;
  ASSERT_TRUE(syslog.Ready());
  const std::string blocker = m_dir.Path() + "/blocker";
  const std::string storage = blocker + "/spool";
  // A plain file in the middle of the path makes creating the folder fail with ENOTDIR even for
  // root, whom permission bits would not stop.
  auto block = [&] { merrowtide::testing::WriteFile(blocker, "a file where a folder belongs"); };
  block();
  SetLogDirectory(storage);
  WriteLogLine("dropped one");
  WriteLogLine("dropped two");
  std::vector<std::string> entries = syslog.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].find("\"" + storage + "/merrowtide.log\""), std::string::npos) << entries[0];
  EXPECT_NE(entries[0].find(strerror(ENOTDIR)), std::string::npos) << entries[0];

  // With the blocker gone the next line gets through, and that success must make a later failure
  // count as new.
  ASSERT_TRUE(std::filesystem::remove(blocker));
  WriteLogLine("kept");
  std::vector<std::string> lines = Lines(merrowtide::testing::ReadFile(storage + "/merrowtide.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" kept"), std::string::npos);
  EXPECT_TRUE(syslog.Entries().empty());

  // The blocker path is now a folder holding the log, so the whole tree has to go before a file
  // can take its place.
  std::filesystem::remove_all(blocker);
  block();
  WriteLogLine("dropped again");
  EXPECT_EQ(syslog.Entries().size(), 1u);
}

TEST_F(LogTest, TrailingSeparatorGivesTheSameFileAndTheFileNameIsChosenByTheProgram) {
  std::string expected = m_storage + "/merrowtide.log";
  EXPECT_EQ(LogFilePath(), expected);
  SetLogDirectory(m_storage + "/");
  EXPECT_EQ(LogFilePath(), expected);
  SetLogFileName("smtp.log");
  EXPECT_EQ(LogFilePath(), m_storage + "/smtp.log");
  // The root folder already ends in its separator, so the path must not become //smtp.log.
  SetLogDirectory("/");
  EXPECT_EQ(LogFilePath(), "/smtp.log");
  // Until the program names a directory, the default storage directory of the instance holds it.
  UseDefaultLogDirectory();
  EXPECT_EQ(LogFilePath(), std::string(getenv("MERROWTIDE_ROOT")) + "/var/spool/merrowtide/smtp.log");
}

TEST_F(LogTest, ADeletedLogIsCreatedAfreshByTheNextLine) {
  WriteLogLine("before");
  ASSERT_EQ(Lines(LogText()).size(), 1u);
  // The log was written just before, so this also covers a file that vanishes between two lines.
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
  // next[t] is the line number expected next from thread t. Together with the total of 8 x 1000 =
  // 8000 lines, this shows that none was lost, doubled or reordered.
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    std::string text;
    ASSERT_TRUE(ParseLine(line, &text)) << line;
    int t = -1, i = -1, used = 0;
    // The %n is not counted in the result, so 2 means both numbers were read. If " end" is
    // missing, used stays 0 and the size check below fails.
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
  SyslogCapture syslog;
  ASSERT_TRUE(syslog.Ready());
  {
    CEventLogSource source("Merrowtide");
    ReportEventError(0xC0000BBA, "Windows sockets initialization failed.");
  }
  std::vector<std::string> entries = syslog.Entries();
  ASSERT_EQ(entries.size(), 1u);
  const std::string& entry = entries[0];
  EXPECT_NE(entry.find("Merrowtide["), std::string::npos) << entry;
  // The event number follows the text in hexadecimal.
  EXPECT_NE(entry.find("Windows sockets initialization failed. (event 0xC0000BBA)"), std::string::npos);
  EXPECT_EQ(Lines(LogText()).size(), 1u);  // nothing more in the file
  EXPECT_FALSE(IsWindows9x());
}
