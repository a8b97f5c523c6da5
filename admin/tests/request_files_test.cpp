// The Request Files page and its properties dialog, through the configuration component loaded as
// the program loads it, over a real database.
#include <gtest/gtest.h>

#include <deque>

#include "admin/import_export_file.h"
#include "admin/request_files_controller.h"
#include "admin/tests/data_pages_fixture.h"

namespace merrowtide::admin::test {
namespace {

// Runs the page's controller over a real table with the dialog replaced by scripts: runDialog
// records the values it is offered, then runs the front script, whose answer stands for OK or
// Cancel. Each script serves one opening of the dialog, so it must be queued before the Add or
// Edit it is meant for; with none queued the dialog counts as cancelled. The scripted dialog does
// not run CheckRequestFileDialog, so a test can send values to the component that the real dialog
// would refuse. Outcomes are read from the page's rows, from the tables through db and from the
// prompter's log.
class RequestFilesTest : public DataPagesTest {
 protected:
  void SetUp() override {
    DataPagesTest::SetUp();
    BindComponent();
  }
  void Script(std::function<bool(RequestFileValues&)> run) { scripts_.push_back(std::move(run)); }
  std::unique_ptr<RequestFilesController> Page() {
    auto page = std::make_unique<RequestFilesController>(context);
    // The function holds a pointer to the fixture, so a page must not outlive its test. Values are
    // recorded before the script can change them.
    page->runDialog = [this](RequestFileValues& v) {
      seen.push_back(v);
      if (scripts_.empty()) return false;
      // Moved out and popped before the call, so the function stays alive while it runs and the
      // queue is already at the next script.
      auto run = std::move(scripts_.front());
      scripts_.pop_front();
      return run(v);
    };
    page->Fill();
    return page;
  }
  // The stored text of a request file (its message body).
  std::string StoredText(const std::string& description) {
    CListFileRecord file(&db);
    CMessageRecord text(&db);
    // A marker is returned for a missing file, so that it cannot be mistaken for a file with an
    // empty text.
    if (!file.Get(description.c_str(), text)) return "<none>";
    return text.m_Message.body;
  }
  void AddFile(RequestFilesController& page, const std::string& description, const std::string& text) {
    Script([=](RequestFileValues& v) {
      v.description = description;
      v.text = text;
      return true;
    });
    // A failed assertion leaves only this helper. The calling test goes on, and its later checks
    // then fail as well.
    ASSERT_TRUE(page.Add());
  }

  std::deque<std::function<bool(RequestFileValues&)>> scripts_;
  std::vector<RequestFileValues> seen;
};

TEST_F(RequestFilesTest, AddEditAndReopenKeepTheLines) {
  auto page = Page();
  AddFile(*page, "faq", "line one\nline two\n");
  EXPECT_EQ(page->Rows(), (std::vector<std::string>{"faq"}));
  EXPECT_EQ(StoredText("faq"), "line one\nline two\n");

  // Edit: shown with CR LF, stored with LF; a new description renames the row.
  Script([](RequestFileValues& v) {
    EXPECT_EQ(v.description, "faq");
    EXPECT_EQ(v.text, "line one\r\nline two\r\n");
    v.description = "FAQ list";
    v.text += "line three\r\n";
    return true;
  });
  EXPECT_TRUE(page->Edit({0}));
  EXPECT_EQ(page->Rows(), (std::vector<std::string>{"FAQ list"}));
  // Found under the new description with all three lines, so the edit changed both name and text
  // of the record.
  EXPECT_EQ(StoredText("FAQ list"), "line one\nline two\nline three\n");
  EXPECT_TRUE(prompter.Errors().empty());

  // A new page reads the descriptions from the database.
  auto again = Page();
  EXPECT_EQ(again->Rows(), (std::vector<std::string>{"FAQ list"}));
}

TEST_F(RequestFilesTest, DialogRefusesATakenDescriptionIgnoringCase) {
  auto page = Page();
  AddFile(*page, "Rules", "be nice\n");
  // Here start is the description the dialog was opened with, empty for a new file. "Rules" is in
  // the table, yet it passes when start is "Rules" too, since the file would only meet itself. A
  // null message means accepted. The long text has 2097153 characters, one over the limit.
  const struct {
    const char* name;
    std::string description, start, text;
    const char* message;
    int field;
  } cases[] = {
      {"differs in case only", "RULES", "", "x", kRequestDescriptionTaken, kRequestDescriptionField},
      {"unchanged skips the test", "Rules", "Rules", "x", nullptr, 0},
      {"new", "Other", "", "x", nullptr, 0},
      {"blank", "", "", "x", "Field cannot be blank.", kRequestDescriptionField},
      {"80 characters", std::string(80, 'd'), "", "x", "Invalid text length.", kRequestDescriptionField},
      {"control", "a\x01", "", "x", "Control characters are not allowed.", kRequestDescriptionField},
      {"text over 2 MiB", "Big", "", std::string(0x200001, 't'), "The text is too long (at most 2097152 characters).",
       kRequestTextField},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prompter.Clear();
    // A new Exchange for each case, so a failed field cannot carry over from the case before. The
    // braced pair below is matched by position: description first, then text.
    Exchange exchange(prompter);
    bool ok = CheckRequestFileDialog(db, exchange, {c.description, c.text}, c.start);
    EXPECT_EQ(ok, c.message == nullptr);
    if (c.message != nullptr) {
      EXPECT_EQ(prompter.Errors(), (std::vector<std::string>{c.message}));
      EXPECT_EQ(exchange.FailedField(), c.field);
    }
  }
}

TEST_F(RequestFilesTest, SaveRefusedByTheComponentShowsItsMessage) {
  auto page = Page();
  AddFile(*page, "one", "1\n");
  AddFile(*page, "two", "2\n");
  // Past the dialog (which would have refused it): the component's Save answers false.
  Script([](RequestFileValues& v) {
    v.description = "ONE";
    return true;
  });
  EXPECT_FALSE(page->Add());
  Script([](RequestFileValues& v) {
    v.description = "one";
    return true;
  });
  // Row 1 is "two", now renamed to a description that "one" holds. The log is not cleared after
  // the refused Add, so both messages are compared in order below.
  EXPECT_FALSE(page->Edit({1}));
  EXPECT_EQ(prompter.Errors(),
            (std::vector<std::string>{
                "Failed to add new request file. Make sure the the request file name is unique.",
                "Error editing request file. Make sure file name is unique."}));
  EXPECT_EQ(page->Rows(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(StoredText("two"), "2\n");
}

TEST_F(RequestFilesTest, FailingComponentCallsShowTheirMessages) {
  auto page = Page();
  AddFile(*page, "one", "1\n");
  // The file went behind the page's back: the component cannot find it.
  ASSERT_TRUE(db.ExecuteSQL("delete from listfile"));
  // Would accept the dialog if it opened. The edit has to fail before that, so this script stays
  // in the queue and seen does not grow.
  Script([](RequestFileValues&) { return true; });
  EXPECT_FALSE(page->Edit({0}));
  EXPECT_EQ(prompter.Errors(), (std::vector<std::string>{"Error editing request file."}));
  EXPECT_EQ(seen.size(), 1u);  // only the add opened the dialog

  // The component gone: the add fails with its message and makes no row.
  prompter.Clear();
  // The page works with the fixture's context, so it meets the cleared pointer at its next call.
  context.config = nullptr;
  Script([](RequestFileValues& v) {
    v.description = "x";
    return true;
  });
  EXPECT_FALSE(page->Add());
  EXPECT_EQ(prompter.Errors(), (std::vector<std::string>{"Error adding request list item."}));
  EXPECT_EQ(page->Rows(), (std::vector<std::string>{"one"}));
}

TEST_F(RequestFilesTest, DeleteAsksOnceAndGoesBottomUp) {
  auto page = Page();
  AddFile(*page, "a", "1\n");
  AddFile(*page, "b", "2\n");
  AddFile(*page, "c", "3\n");
  prompter.answers = {false, true, true};
  EXPECT_FALSE(page->Delete({0}));
  EXPECT_TRUE(page->Delete({0}));
  // After the second call only b and c are left, as rows 0 and 1. Removing row 0 first would leave
  // no row 1, so the higher one has to go first. With more than one row selected, the question
  // names no file.
  EXPECT_TRUE(page->Delete({0, 1}));
  EXPECT_EQ(prompter.Texts(RecordingPrompter::Kind::Ask),
            (std::vector<std::string>{"Are you sure you want to delete the request file a?",
                                      "Are you sure you want to delete the request file a?",
                                      "Are you sure you want to delete the selected request files?"}));
  EXPECT_TRUE(page->Rows().empty());
  EXPECT_EQ(Count("listfile"), 0);
  // The texts are rows of the messages table, so deleting a file must remove its text there too.
  EXPECT_EQ(Count("messages", "AREA_ID = 1"), 0);
}

TEST_F(RequestFilesTest, DeleteThatDidNotHappenKeepsTheRow) {
  auto page = Page();
  AddFile(*page, "a", "1\n");
  if (IsPostgres()) {
    // PostgreSQL needs a function for the trigger to call, and "or replace" lets the statement
    // succeed when the function already exists. Both variants make the delete statement fail.
    ASSERT_TRUE(db.ExecuteSQL("create or replace function refuse() returns trigger as $$ begin raise exception 'no'; end; $$ "
                              "language plpgsql"));
    ASSERT_TRUE(db.ExecuteSQL("create trigger keep before delete on listfile for each row execute function refuse()"));
  } else {
    ASSERT_TRUE(db.ExecuteSQL("create trigger keep before delete on listfile begin select raise(abort, 'no'); end"));
  }
  prompter.answers = {true};
  EXPECT_FALSE(page->Delete({0}));
  EXPECT_EQ(prompter.Errors(), (std::vector<std::string>{"Error deleting request file."}));
  EXPECT_EQ(page->Rows(), (std::vector<std::string>{"a"}));
  // Takes the trigger away so that it refuses no later delete. PostgreSQL wants the table named
  // when a trigger is dropped; the other database takes the trigger's name alone.
  ASSERT_TRUE(db.ExecuteSQL((std::string("drop trigger keep") + (IsPostgres() ? " on listfile" : "")).c_str()));
}

TEST_F(RequestFilesTest, ImportedTextKeepsItsLinesFromCrLfAndLfFiles) {
  // The first content has no line end after gamma, the second has one; both must give the same
  // text. The empty line in the middle must survive.
  for (const char* content : {"alpha\nbeta\n\ngamma", "alpha\r\nbeta\r\n\r\ngamma\r\n"}) {
    SCOPED_TRACE(content);
    TextFile file = ReadTextFile(WriteFile("req.txt", content));
    ASSERT_EQ(file.outcome, TextFileOutcome::Read);
    EXPECT_FALSE(file.windows1252);
    const std::string& text = file.text;
    EXPECT_EQ(text, "alpha\r\nbeta\r\n\r\ngamma\r\n");
    EXPECT_EQ(ToLf(text), "alpha\nbeta\n\ngamma\n");
  }
  // Through the dialog's button: a vanished file says so and leaves the text.
  std::string text = "unchanged";
  prompter.files.push_back(folder->path() + "/gone.txt");
  EXPECT_FALSE(ImportRequestText(prompter, &text));
  EXPECT_EQ(text, "unchanged");
  EXPECT_EQ(prompter.Errors(), (std::vector<std::string>{"File not found."}));

  // Imported, saved and opened again: the same lines.
  auto page = Page();
  prompter.files.push_back(WriteFile("req2.txt", "one\r\ntwo\r\n"));
  std::string imported;
  ASSERT_TRUE(ImportRequestText(prompter, &imported));
  // Handed over with LF, as the text is stored. Opening it again turns the line ends back into CR
  // LF, so the value must equal the imported text.
  AddFile(*page, "imported", ToLf(imported));
  Script([&](RequestFileValues& v) {
    EXPECT_EQ(v.text, imported);
    return false;
  });
  page->Edit({0});
  // One entry for the add and one for the edit. Without this count, a dialog that never opened
  // would skip the comparison inside the script unnoticed.
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace merrowtide::admin::test
