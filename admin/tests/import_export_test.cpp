// Subscriber import and export files against a real database: what a line subscribes, the flags
// of imported members, line ends, long lines, Cancel, failures, and a 100,000-line round trip.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <random>

#include "admin/import_export_file.h"
#include "admin/subscribers_controller.h"
#include "admin/tests/data_pages_fixture.h"

namespace merrowtide::admin::test {
namespace {

// Records what an import or export reports and presses Cancel after a number of lines.
class RecordingStatus : public TransferProgress {
 public:
  explicit RecordingStatus(int cancelAfterPumps = -1) : cancelAfter_(cancelAfterPumps) {}
  void SetPercent(int percent) override {
    EXPECT_GE(percent, lastPercent);
    EXPECT_LE(percent, 100);
    lastPercent = percent;
  }
  void SetCounts(int imported, int rejected) override {
    this->imported = imported;
    this->rejected = rejected;
  }
  bool Pump() override { return ++pumps > cancelAfter_ && cancelAfter_ >= 0; }

  int pumps = 0;
  int lastPercent = 0;
  int imported = -1;
  int rejected = -1;

 private:
  int cancelAfter_;
};

class ImportExportTest : public DataPagesTest {
 protected:
  ImportResult Import(const std::string& content, RecordingStatus* status = nullptr) {
    RecordingStatus own;
    return ImportSubscribers(&db, listId, WriteFile("members.txt", content), status ? status : &own);
  }
  std::vector<std::string> Members() {
    std::vector<std::string> out;
    CTextColumnRecord record(&db, "EMAIL_ADDR");
    EXPECT_TRUE(record.Open("select users.EMAIL_ADDR from subscrib inner join users on subscrib.USER_ID = "
                            "users.USER_ID where subscrib.AREA_ID = ? order by users.USER_ID",
                            {odbc::Value::Long(listId)}, true, false));
    for (; !record.IsEOF(); record.MoveNext()) out.push_back(record.m_value);
    return out;
  }
};

TEST_F(ImportExportTest, FiveLineFileImportsTwoAndRejectsThree) {
  RecordingStatus status;
  ImportResult r = Import("ann@example.com\n\n   bob@example.com  \ncarl @example.com\nnobody\n", &status);
  EXPECT_TRUE(r.opened);
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(r.imported, 2);
  EXPECT_EQ(r.rejected, 3);
  EXPECT_EQ(status.imported, 2);
  EXPECT_EQ(status.rejected, 3);
  EXPECT_EQ(Members(), (std::vector<std::string>{"ann@example.com", "bob@example.com"}));
}

TEST_F(ImportExportTest, WhatALineSubscribes) {
  const std::string longLocal(90, 'x');
  const struct {
    const char* name;
    std::string line;
    bool imported;
  } cases[] = {
      {"plain", "a@example.com", true},
      {"quote is data", "o'brien@example.com", true},
      {"tab around", "\tb@example.com\t", true},
      {"CR inside", "c@exa\rmple.com", false},
      {"escape", "d\x1b@example.com", false},
      {"DEL", "e\x7f@example.com", false},
      {"comma list", "f@example.com,g@example.com", false},
      {"semicolon list", "h@example.com;i@example.com", false},
      {"angle brackets", "<j@example.com>", false},
      {"colon", "k:@example.com", false},
      {"no at sign", "example.com", false},
      // Judged whole: the first 78 characters hold an '@' but the address is 100 long.
      {"long line", "l@" + longLocal + ".example.com", false},
      {"79 characters", "m@" + std::string(65, 'y') + ".example.com", true},
      {"80 characters", "n@" + std::string(66, 'y') + ".example.com", false},
      // No mail could be delivered to these: 8-bit (Latin-1 and UTF-8), nothing before or after
      // the '@'.
      {"Latin-1 address", "zo\xeb@example.com", false},
      {"UTF-8 address", "zo\xc3\xab@example.com", false},
      {"nothing before the at sign", "@example.com", false},
      {"nothing after the at sign", "p@", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImportResult r = Import(c.line + "\n");
    EXPECT_EQ(r.imported, c.imported ? 1 : 0);
    EXPECT_EQ(r.rejected, c.imported ? 0 : 1);
  }
  // Nothing cut from the long line became a member.
  for (const std::string& m : Members()) EXPECT_EQ(m.find("xxxxx"), std::string::npos) << m;
  EXPECT_EQ(Count("subscrib"), 4);
  EXPECT_EQ(Value("select count(*) from users where EMAIL_ADDR = 'o''brien@example.com'"), "1");
}

TEST_F(ImportExportTest, CrLfAndLfFilesAndALastLineWithoutEnd) {
  ImportResult crlf = Import("a@example.com\r\nb@example.com\r\n\r\nc@example.com");
  EXPECT_EQ(crlf.imported, 3);
  EXPECT_EQ(crlf.rejected, 1);
  EXPECT_EQ(Members(), (std::vector<std::string>{"a@example.com", "b@example.com", "c@example.com"}));
}

TEST_F(ImportExportTest, ImportedMembersGetConcealAndReproOnlyAndOneDate) {
  ImportResult r = Import("a@example.com\nb@example.com\n");
  ASSERT_EQ(r.imported, 2);
  for (const char* address : {"a@example.com", "b@example.com"}) {
    SCOPED_TRACE(address);
    CSubscriberRecord s(&db);
    ASSERT_TRUE(s.Get(address, "tools"));
    EXPECT_TRUE(s.m_Conceal);
    EXPECT_TRUE(s.m_Repro);
    EXPECT_FALSE(s.m_Banned);
    EXPECT_FALSE(s.m_NoPost);
    EXPECT_FALSE(s.m_NoMail);
    EXPECT_FALSE(s.m_Digest);
    EXPECT_FALSE(s.m_Ack);
    EXPECT_EQ(s.m_TotPost, 0);
  }
  EXPECT_EQ(Value("select count(distinct SUB_DATE) from subscrib"), "1");
}

TEST_F(ImportExportTest, PresentMemberIsNotCountedAndKeepsItsFlags) {
  ASSERT_TRUE(db.AddUser("Old@Example.com"));
  CSubscriberRecord s(&db);
  s.m_AreaId = listId;
  ASSERT_TRUE(CUserRecord::FindUserId(&db, "old@example.com", s.m_UserId));
  s.m_Banned = true;
  s.m_Digest = true;
  s.m_TotPost = 7;
  ASSERT_TRUE(s.Add());
  // The same address twice in one file, in another case: one membership, counted once.
  ImportResult r = Import("old@example.com\nnew@example.com\nNEW@example.com\n");
  EXPECT_EQ(r.imported, 1);
  EXPECT_EQ(r.rejected, 0);
  EXPECT_EQ(r.failed, 0);
  CSubscriberRecord after(&db);
  ASSERT_TRUE(after.Get("old@example.com", "tools"));
  EXPECT_TRUE(after.m_Banned);
  EXPECT_TRUE(after.m_Digest);
  EXPECT_FALSE(after.m_Conceal);
  EXPECT_EQ(after.m_TotPost, 7);
  EXPECT_EQ(Count("users"), 2);
  EXPECT_EQ(Count("subscrib"), 2);
}

TEST_F(ImportExportTest, AddressTheStoreRefusesCostsOnlyItsOwnLine) {
  // The store refuses one address in the middle of a batch: the lines before and after it are
  // still subscribed, and the refusal is counted apart from the rejected lines.
  if (IsPostgres()) {
    ASSERT_TRUE(db.ExecuteSQL("create or replace function refuse_bad() returns trigger as $$ begin "
                              "if new.email_addr = 'bad@example.com' then raise exception 'no'; end if; "
                              "return new; end; $$ language plpgsql"));
    ASSERT_TRUE(db.ExecuteSQL("create trigger refuse before insert on users for each row execute function refuse_bad()"));
  } else {
    ASSERT_TRUE(db.ExecuteSQL("create trigger refuse before insert on users when new.EMAIL_ADDR = 'bad@example.com' "
                              "begin select raise(abort, 'no'); end"));
  }
  ImportResult r = Import("a@example.com\nb@example.com\nbad@example.com\nc@example.com\nnot-an-address\n");
  EXPECT_EQ(r.imported, 3);
  EXPECT_EQ(r.rejected, 1);
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(Members(), (std::vector<std::string>{"a@example.com", "b@example.com", "c@example.com"}));
  ASSERT_TRUE(db.ExecuteSQL((std::string("drop trigger refuse") + (IsPostgres() ? " on users" : "")).c_str()));

  // Through the page, the refusal is reported beside the counts.
  ASSERT_TRUE(db.ExecuteSQL("delete from subscrib"));
  if (IsPostgres()) {
    ASSERT_TRUE(db.ExecuteSQL("create trigger refuse before insert on users for each row execute function refuse_bad()"));
  } else {
    ASSERT_TRUE(db.ExecuteSQL("create trigger refuse before insert on users when new.EMAIL_ADDR = 'bad@example.com' "
                              "begin select raise(abort, 'no'); end"));
  }
  SubscribersController page(context, listId, "tools");
  prompter.files.push_back(WriteFile("in.txt", "bad@example.com\nd@example.com\n"));
  EXPECT_TRUE(page.Import());
  EXPECT_EQ(prompter.Errors(), (std::vector<std::string>{"1 addresses could not be subscribed."}));
  EXPECT_EQ(prompter.Texts(RecordingPrompter::Kind::Inform),
            (std::vector<std::string>{"1 users imported, 0 users rejected."}));
  ASSERT_TRUE(db.ExecuteSQL((std::string("drop trigger refuse") + (IsPostgres() ? " on users" : "")).c_str()));
}

TEST_F(ImportExportTest, CancelStopsBeforeTheNextLineAndKeepsWhatWasImported) {
  std::string content;
  for (int i = 0; i < 10; ++i) content += "m" + std::to_string(i) + "@example.com\n";
  RecordingStatus status(4);  // Cancel is seen at the fifth pump, before the fifth line
  ImportResult r = Import(content, &status);
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.imported, 4);
  EXPECT_EQ(Count("subscrib"), 4);
}

TEST_F(ImportExportTest, ImportThroughThePageReportsAndFlagsTheUsersPage) {
  SubscribersController page(context, listId, "tools");
  std::string path = WriteFile("in.txt", "a@example.com\nbad\n");
  prompter.files.push_back(path);
  EXPECT_TRUE(page.Import());
  EXPECT_EQ(prompter.Texts(RecordingPrompter::Kind::Inform),
            (std::vector<std::string>{"1 users imported, 1 users rejected."}));
  EXPECT_EQ(prompter.Captions(RecordingPrompter::Kind::Inform), (std::vector<std::string>{"Import Results"}));
  EXPECT_EQ(prompter.progressTitle, "Import Status");
  EXPECT_TRUE(context.usersChanged);
  EXPECT_EQ(page.Rows(), (std::vector<std::string>{"a@example.com"}));

  // A file that cannot be opened, and a dialog that was cancelled.
  prompter.Clear();
  prompter.files.push_back(folder->path() + "/missing.txt");
  prompter.files.push_back(std::nullopt);
  EXPECT_FALSE(page.Import());
  EXPECT_FALSE(page.Import());
  EXPECT_EQ(prompter.Errors(), (std::vector<std::string>{"Error opening input file"}));
  EXPECT_EQ(prompter.Captions(RecordingPrompter::Kind::Error), (std::vector<std::string>{"Error"}));
}

// A file of bytes that are no address list (random data here, as from a wrong file chosen)
// subscribes nobody: its lines are rejected, those with 8-bit bytes told apart, and the page says
// why with the counts.
TEST_F(ImportExportTest, BinaryDataSubscribesNobodyAndEightBitLinesAreCounted) {
  std::mt19937 random(20240229);
  std::string junk;
  int lines = 0;
  while (junk.size() < 256 * 1024) {
    char c = static_cast<char>(random() & 0xff);
    junk += c;
    if (c == '\n') ++lines;
  }
  // The short lines that random bytes make most often when they make one like an address.
  junk += "\n@\n@x\nx@\n\x01@x\n";
  ImportResult r = Import(junk);
  EXPECT_EQ(r.imported, 0);
  EXPECT_EQ(Count("subscrib"), 0);
  EXPECT_GE(r.rejected, lines);
  EXPECT_GT(r.eightBit, lines / 2);
  EXPECT_LE(r.eightBit, r.rejected);

  SubscribersController page(context, listId, "tools");
  prompter.files.push_back(WriteFile("latin1.txt", "ann@example.com\nzo\xeb@example.com\nbj\xf6rn@example.com\n"));
  EXPECT_TRUE(page.Import());
  EXPECT_EQ(prompter.Errors(), (std::vector<std::string>{
                                   "2 lines held 8-bit characters and were rejected: mail to such an address cannot "
                                   "be delivered."}));
  EXPECT_EQ(prompter.Texts(RecordingPrompter::Kind::Inform),
            (std::vector<std::string>{"1 users imported, 2 users rejected."}));
  EXPECT_EQ(page.Rows(), (std::vector<std::string>{"ann@example.com"}));
}

// What cannot be a subscriber file is refused before anything is read (a device or a pipe never
// ends, and would hold the window), and a line is never held longer than kMaxImportLine.
TEST_F(ImportExportTest, OnlyRegularFilesAreReadAndLongLinesAreRejectedUnheld) {
  SubscribersController page(context, listId, "tools");
  std::string fifo = folder->path() + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/zero"), fifo, folder->path()}) {
    SCOPED_TRACE(path);
    prompter.Clear();
    prompter.files.push_back(path);
    EXPECT_FALSE(page.Import());
    EXPECT_EQ(prompter.Errors(), (std::vector<std::string>{"Error opening input file"}));
    EXPECT_EQ(prompter.progressCalls, 0u);
  }

  // A line far past any address (300,000 bytes here) is one rejected line; the lines around it
  // are read as usual, also when the long one is the last and has no line end.
  prompter.Clear();
  const std::string huge(300000, 'x');
  prompter.files.push_back(WriteFile("long.txt", "a@example.com\n" + huge + "@example.com\nb@example.com\n" + huge));
  EXPECT_TRUE(page.Import());
  EXPECT_EQ(prompter.Texts(RecordingPrompter::Kind::Inform),
            (std::vector<std::string>{"2 users imported, 2 users rejected."}));
  EXPECT_EQ(prompter.Errors(),
            (std::vector<std::string>{"2 lines were longer than 1024 characters and were rejected unread."}));
  EXPECT_EQ(Members(), (std::vector<std::string>{"a@example.com", "b@example.com"}));

  LineReader reader(8);
  ASSERT_TRUE(reader.Open(WriteFile("cut.txt", "short\r\n0123456789abc\r\nend")));
  std::string line;
  std::vector<std::pair<std::string, bool>> lines;
  while (reader.Next(&line)) lines.emplace_back(line, reader.cut());
  EXPECT_EQ(lines, (std::vector<std::pair<std::string, bool>>{{"short", false}, {"01234567", true}, {"end", false}}));
  EXPECT_EQ(reader.Position(), reader.Length());
}

TEST_F(ImportExportTest, CancelInTheProgressWindowStopsTheImport) {
  SubscribersController page(context, listId, "tools");
  std::string content;
  for (int i = 0; i < 50; ++i) content += "m" + std::to_string(i) + "@example.com\n";
  prompter.files.push_back(WriteFile("in.txt", content));
  prompter.cancelAfter = 1;  // the first look at the window finds Cancel pressed
  EXPECT_TRUE(page.Import());
  EXPECT_EQ(prompter.Texts(RecordingPrompter::Kind::Inform),
            (std::vector<std::string>{"0 users imported, 0 users rejected."}));
  EXPECT_EQ(Count("subscrib"), 0);
}

TEST_F(ImportExportTest, ExportWritesOneAddressAndLfALine) {
  ASSERT_EQ(Import("b@example.com\na@example.com\nc@example.com\n").imported, 3);
  RecordingStatus status;
  int written = 0;
  std::string path = folder->path() + "/out.txt";
  EXPECT_EQ(ExportSubscribers(&db, listId, path, &status, &written), ExportOutcome::Written);
  EXPECT_EQ(written, 3);
  EXPECT_EQ(ReadFile(path), "b@example.com\na@example.com\nc@example.com\n");

  // Cancel keeps what was written so far.
  RecordingStatus cancel(1);
  EXPECT_EQ(ExportSubscribers(&db, listId, path, &cancel, &written), ExportOutcome::Cancelled);
  EXPECT_EQ(ReadFile(path), "b@example.com\n");
}

TEST_F(ImportExportTest, ExportOfAnEmptyListWritesAnEmptyFile) {
  std::string path = WriteFile("out.txt", "old content\n");
  RecordingStatus status;
  int written = -1;
  EXPECT_EQ(ExportSubscribers(&db, listId, path, &status, &written), ExportOutcome::Written);
  EXPECT_EQ(written, 0);
  EXPECT_EQ(ReadFile(path), "");
}

TEST_F(ImportExportTest, ExportThatCannotWriteSaysSoAndLeavesTheOldFile) {
  SubscribersController page(context, listId, "tools");
  ASSERT_EQ(Import("a@example.com\n").imported, 1);
  prompter.files.push_back(folder->path() + "/no/such/folder/out.txt");
  page.Export();
  EXPECT_EQ(prompter.Errors(), (std::vector<std::string>{"Error creating output file"}));

  // The default extension is added to a name without one.
  prompter.Clear();
  prompter.files.push_back(folder->path() + "/members");
  page.Export();
  EXPECT_TRUE(prompter.Errors().empty());
  EXPECT_EQ(ReadFile(folder->path() + "/members.txt"), "a@example.com\n");
  EXPECT_EQ(prompter.progressTitle, "Export Status");
}

TEST_F(ImportExportTest, ExportOnABrokenDatabaseSaysTheQueryFailed) {
  ASSERT_TRUE(db.ExecuteSQL("drop table subscrib"));
  RecordingStatus status;
  int written = 0;
  std::string path = WriteFile("out.txt", "kept\n");
  EXPECT_EQ(ExportSubscribers(&db, listId, path, &status, &written), ExportOutcome::QueryFailed);
  EXPECT_EQ(ReadFile(path), "kept\n");
}

TEST_F(ImportExportTest, HundredThousandLinesImportAndExportByteIdentical) {
  // Each statement is a round trip to the PostgreSQL server: 100,000 lines take minutes there.
  // The smaller cases cover the same path on PostgreSQL; bench/admin_import_bench measures it.
  if (IsPostgres()) GTEST_SKIP() << "100,000 lines run on SQLite only";
  std::string content;
  content.reserve(100000 * 24);
  for (int i = 0; i < 100000; ++i) content += "member" + std::to_string(i) + "@example.com\n";
  RecordingStatus status;
  ImportResult r = Import(content, &status);
  EXPECT_EQ(r.imported, 100000);
  EXPECT_EQ(r.rejected, 0);
  EXPECT_EQ(status.lastPercent, 100);
  EXPECT_EQ(Count("subscrib"), 100000);
  int written = 0;
  std::string path = folder->path() + "/out.txt";
  RecordingStatus exportStatus;
  EXPECT_EQ(ExportSubscribers(&db, listId, path, &exportStatus, &written), ExportOutcome::Written);
  EXPECT_EQ(written, 100000);
  EXPECT_TRUE(ReadFile(path) == content);
}

TEST(ImportLineReader, LinesOfAnyLengthAcrossReadChunks) {
  merrowtide::testing::TempDir dir;
  std::string huge(200000, 'q');
  std::string path = dir.path() + "/f.txt";
  std::string error;
  ASSERT_TRUE(base::WriteFileAtomically(path, "a\r\n" + huge + "\n\nlast\r", 0644, &error));
  LineReader reader;
  ASSERT_TRUE(reader.Open(path));
  std::vector<std::string> lines;
  std::string line;
  while (reader.Next(&line)) lines.push_back(line);
  EXPECT_FALSE(reader.error());
  EXPECT_EQ(lines, (std::vector<std::string>{"a", huge, "", "last"}));
  EXPECT_EQ(reader.Position(), reader.Length());
  EXPECT_FALSE(reader.Open(dir.path()));  // a folder is not a file
}

}  // namespace
}  // namespace merrowtide::admin::test
