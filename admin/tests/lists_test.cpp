// The Mailing Lists page, the List Properties sheet and the Message Properties dialog against the
// real component and database: add with its prefill, cancel, every property round trip, the name
// rules and the duplicate test, Save refusals and component failures with their messages, delete
// with its questions (and a delete the database refuses), and text import.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "admin/component.h"
#include "admin/list_controllers.h"
#include "admin/strings.h"
#include "admin/tests/admin_fixture.h"
#include "datastore/field_check.h"
#include "datastore/listrecords.h"
#include "platform/base/atomic_file.h"
#include "testing/temp_root.h"

namespace merrowtide::admin::test {
namespace {

// Drives the list page, its sheet and the text dialog without a window: a test hands the
// controller a runner, which gets the sheet's model, changes its form and answers whether OK went
// through. Results are then read from the controller's rows, the listname table and the log of the
// recording prompter. SetUp stores an administrator address that prefills a new list's form, so
// AddList needs to set only the name. Rows are a copy taken by Fill, so a page made after AddList
// must be filled before Edit or Delete is given row indexes. The prompter's log grows from step to
// step and is cleared before a step whose messages are compared whole.
class ListsTest : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    // A fatal assertion in the base SetUp ends only that function. Without this test the next line
    // would go on with a config that may not have been set up.
    if (HasFatalFailure()) return;
    ASSERT_EQ(config->put_AdminEmail("owner@example.org"), S_OK);
  }

  // A runner that fills the sheet and presses OK (false when OK was refused).
  static ListSheetRunner Ok(std::function<void(ListForm&)> fill) {
    // The runner is called after Ok has returned, so it keeps its own copy of fill. Commit's
    // answer becomes the runner's answer: a refused OK reaches the controller just like Cancel.
    return [fill](ListSheetModel& m) {
      fill(m.form);
      return m.Commit();
    };
  }
  // Works on a page of its own, so a page the test already holds does not show the new list until
  // it is filled again.
  bool AddList(const std::string& name) {
    MailingListsController page(context);
    return page.Add(Ok([name](ListForm& f) { f.name = name; }));
  }
  // Both arguments go into the SQL text as they are, so a list name given here must hold no single
  // quote.
  std::string Column(const std::string& column, const std::string& list) {
    return Value("select " + column + " from listname where name = '" + list + "'");
  }

  merrowtide::testing::TempDir folder_;
};

TEST_F(ListsTest, AddPrefillsAndCancelWritesNothing) {
  MailingListsController page(context);
  page.Fill();
  EXPECT_TRUE(page.rows.empty());
  ListForm seen;
  // The model is reached only as the runner's argument, so the form is copied out and compared
  // after Add has returned.
  EXPECT_FALSE(page.Add([&seen](ListSheetModel& m) {
    seen = m.form;
    EXPECT_TRUE(m.IsNew());
    return false;  // Cancel
  }));
  // All three addresses come from the one setting stored in SetUp. The checks down to the empty
  // event log belong to the cancelled sheet, so they have to stand before the second Add.
  EXPECT_EQ(seen.administrator, "owner@example.org");
  EXPECT_EQ(seen.moderator, "owner@example.org");
  EXPECT_EQ(seen.errorsTo, "owner@example.org");
  EXPECT_EQ(seen.welcome, GetDefaultWelcome());
  EXPECT_EQ(seen.header, GetDefaultHeader());
  EXPECT_EQ(seen.footer, GetDefaultFooter());
  EXPECT_EQ(Count("listname"), 0);
  EXPECT_TRUE(prompter.events.empty());

  ASSERT_TRUE(page.Add(Ok([](ListForm& f) { f.name = "tools"; })));
  EXPECT_EQ(page.rows, std::vector<std::string>{"tools"});
  // The runner set only the name, so this address in the table shows that prefilled values are
  // saved as well. The second page then proves that the row comes from the database and not just
  // from the first page's memory.
  EXPECT_EQ(Column("admin_id", "tools"), "owner@example.org");
  MailingListsController fresh(context);
  fresh.Fill();
  EXPECT_EQ(fresh.rows, std::vector<std::string>{"tools"});
}

TEST_F(ListsTest, EveryPropertyRoundTrips) {
  ListForm wanted;
  // The copy is taken at the end of the fill, before Commit, so wanted also holds whatever the
  // prefill put into fields that are not set here.
  ASSERT_TRUE(MailingListsController(context).Add(Ok([&wanted](ListForm& f) {
    f.name = "Round";
    f.popName = "round-pop";
    f.password = "s3cret";
    f.listType = 0;
    f.administrator = "a@example.org";
    f.moderator = "m@example.org";
    f.errorsTo = "e@example.org";
    f.welcome = "Welcome\nto the list\n";
    f.header = "head\n";
    f.footer = "foot\n\n";
    f.subscriberPosting = true;
    f.allowSubscribers = false;
    f.nonSubscriberPosting = true;
    f.purgeThreshold = "45";
    f.listSubscribing = true;
    f.confirmSubscription = true;
    f.probing = true;
    f.probeFrequency = "14";
    f.probeSent = 1700000000;
    f.sizeLimit = true;
    f.upperLimit = "2097152";
    f.allowDigest = true;
    // Larger than a signed 32-bit number can hold (2147483647) but within an unsigned one
    // (4294967295). A signed step anywhere on the way to the database and back would give
    // -294967296 instead.
    f.digestThreshold = "4000000000";
    f.digestType = 2;
    f.digestVolume = "12";
    f.digestSent = 1600000000;
    wanted = f;
  })));
  MailingListsController page(context);
  page.Fill();
  ListForm got;
  page.Edit({0}, [&got](ListSheetModel& m) {
    got = m.form;
    EXPECT_FALSE(m.IsNew());
    EXPECT_TRUE(m.ModeratorEnabled());
    return false;
  });
  EXPECT_GT(got.id, 0);
  // The id is known only after the insert, so it is taken over from the list read back. The test
  // for a positive id has to come first, because after this line the comparison can no longer find
  // a wrong one.
  wanted.id = got.id;
  // Compares the forms field by field. std::tie keeps references, so the forms are taken by
  // reference and must outlive the comparison. A field added to ListForm is not compared until it
  // is added here. A mismatch reports only false, which is why a few values are also checked on
  // their own below.
  const auto tie = [](const ListForm& f) {
    return std::tie(f.name, f.popName, f.password, f.listType, f.administrator, f.moderator,
                    f.errorsTo, f.welcome, f.header, f.footer, f.subscriberPosting,
                    f.allowSubscribers, f.nonSubscriberPosting, f.purgeThreshold, f.listSubscribing,
                    f.confirmSubscription, f.probing, f.probeFrequency, f.probeSent, f.sizeLimit,
                    f.upperLimit, f.allowDigest, f.digestThreshold, f.digestType, f.digestVolume,
                    f.digestSent, f.id);
  };
  EXPECT_TRUE(tie(got) == tie(wanted));
  EXPECT_EQ(got.digestThreshold, "4000000000");
  EXPECT_EQ(got.probeSent, 1700000000);
  // The form holds positions, the table holds letters: list type 0 is stored as M and digest type
  // 2 as H.
  EXPECT_EQ(Column("list_type", "Round"), "M");
  EXPECT_EQ(Column("digesttype", "Round"), "H");
}

TEST_F(ListsTest, UnknownTypesShowNothingAndStayStored) {
  ASSERT_TRUE(AddList("odd"));
  std::string error;
  merrowtide::testenv::Rows rows;
  // Written straight into the table, past the sheet, to get codes that the form cannot show: both
  // come back as -1.
  ASSERT_TRUE(instance_->Query("update listname set list_type = 'X', digesttype = 'Q'", &rows, &error)) << error;
  MailingListsController page(context);
  page.Fill();
  page.Edit({0}, [](ListSheetModel& m) {
    EXPECT_EQ(m.form.listType, -1);
    EXPECT_EQ(m.form.digestType, -1);
    EXPECT_FALSE(m.ModeratorEnabled());
    m.form.popName = "changed";
    // Commit must accept the -1 in both types, or a list with an unknown code could not be edited
    // at all.
    return m.Commit();
  });
  EXPECT_TRUE(prompter.Errors().empty()) << ::testing::PrintToString(prompter.Errors());
  // The changed POP name proves that a save took place. Without it, the two old letters below
  // could also mean that nothing was written.
  EXPECT_EQ(Column("popname", "odd"), "changed");
  EXPECT_EQ(Column("list_type", "odd"), "X");
  EXPECT_EQ(Column("digesttype", "odd"), "Q");
}

TEST_F(ListsTest, GeneralPageRules) {
  ASSERT_TRUE(AddList("Tools"));
  struct Case {
    const char* name;
    std::function<void(ListForm&)> change;
    int field;
    std::string message;
  };
  // Each case breaks one rule. "../x" gets the general message because of its slash, while ".."
  // consists of allowed characters and has a message of its own. The header has 0x200001 = 2097153
  // characters, one more than the limit.
  const std::vector<Case> cases = {
      {"quote", [](ListForm& f) { f.name = "it's"; }, kListNameField, LoadString(107)},
      {"blank", [](ListForm& f) { f.name = "a b"; }, kListNameField, LoadString(107)},
      {"at sign", [](ListForm& f) { f.name = "a@b"; }, kListNameField, LoadString(107)},
      {"path", [](ListForm& f) { f.name = "../x"; }, kListNameField, LoadString(107)},
      {"dot dot", [](ListForm& f) { f.name = ".."; }, kListNameField, "A list name may not be \".\" or \"..\"."},
      {"empty", [](ListForm& f) { f.name = ""; }, kListNameField, LoadString(109)},
      {"80 characters", [](ListForm& f) { f.name = std::string(80, 'n'); }, kListNameField, LoadString(108)},
      // Typed as the window gives it (UTF-8): the list's address could never be written to.
      {"8-bit name", [](ListForm& f) { f.name = "caf\xc3\xa9"; }, kListNameField,
       "Only ASCII characters are allowed: mail to an address with 8-bit characters cannot be delivered."},
      {"control character", [](ListForm& f) { f.name = "to\x01ols"; }, kListNameField,
       "Control characters are not allowed."},
      // Another list's name in another case.
      {"duplicate", [](ListForm& f) { f.name = "TOOLS"; }, kListNameField, LoadString(132)},
      // The password column keeps 79: a longer one used to fail Save with a misleading message.
      {"password 80", [](ListForm& f) { f.password = std::string(80, 'p'); }, kListPasswordField, LoadString(108)},
      {"password with LF", [](ListForm& f) { f.password = "pw\nQUIT"; }, kListPasswordField, LoadString(104)},
      {"POP name with CR", [](ListForm& f) { f.popName = "pop\rUSER x"; }, kListPopNameField,
       "Control characters are not allowed."},
      {"administrator blank", [](ListForm& f) { f.administrator = ""; }, kListAdministratorField, LoadString(109)},
      {"moderator no at", [](ListForm& f) { f.moderator = "mod"; }, kListModeratorField, LoadString(106)},
      {"errors to with comma", [](ListForm& f) { f.errorsTo = "a@b,c@d"; }, kListErrorsToField, LoadString(105)},
      {"errors to with a tab", [](ListForm& f) { f.errorsTo = "a@b\tc"; }, kListErrorsToField,
       "Control characters are not allowed."},
      // A text the store cannot keep would be lost while Save still answered true.
      {"header over 2 MiB", [](ListForm& f) { f.header = std::string(0x200001, 'h'); }, kListHeaderButton,
       "The text is too long (at most 2097152 characters)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prompter.Clear();
    MailingListsController page(context);
    EXPECT_FALSE(page.Add([&c](ListSheetModel& m) {
      // A good name goes in first and the change runs after it, so the prefilled form has just the
      // one fault and a name case can still replace "fresh".
      m.form.name = "fresh";
      c.change(m.form);
      EXPECT_FALSE(m.LeaveGeneral());
      EXPECT_EQ(m.FailedField(), c.field);
      return false;
    }));
    // Comparing the whole vector also demands that a refusal shows exactly one message.
    EXPECT_EQ(prompter.Errors(), std::vector<std::string>{c.message});
  }
  // Still only Tools: leaving a page checks the form but writes nothing.
  EXPECT_EQ(Count("listname"), 1);

  // An existing list keeps its name: leaving the page unchanged does not meet itself.
  prompter.Clear();
  MailingListsController page(context);
  page.Fill();
  page.Edit({0}, [](ListSheetModel& m) {
    EXPECT_EQ(m.OpenedName(), "Tools");
    EXPECT_TRUE(m.LeaveGeneral());
    return false;
  });
  EXPECT_TRUE(prompter.events.empty());
}

TEST_F(ListsTest, OptionAndDigestNumbers) {
  struct Case {
    const char* name;
    std::function<void(ListForm&)> change;
    bool options;
    int field;  // 0: accepted
  };
  // The limits are tried at their edges: 0 and 1 below, and 2097153 above, one more than the
  // 2097152 that the round trip saves. 4294967296 is 2 to the power of 32, the first value that no
  // longer fits 32 unsigned bits.
  const std::vector<Case> cases = {
      {"upper limit 0", [](ListForm& f) { f.upperLimit = "0"; }, true, kUpperLimitField},
      {"upper limit 2097153", [](ListForm& f) { f.upperLimit = "2097153"; }, true, kUpperLimitField},
      {"upper limit 1", [](ListForm& f) { f.upperLimit = "1"; }, true, 0},
      {"purge blank", [](ListForm& f) { f.purgeThreshold = ""; }, true, kPurgeThresholdField},
      {"probe frequency text", [](ListForm& f) { f.probeFrequency = "x"; }, true, kProbeFrequencyField},
      {"digest threshold too big", [](ListForm& f) { f.digestThreshold = "4294967296"; }, false, kDigestThresholdField},
      {"digest volume", [](ListForm& f) { f.digestVolume = "7"; }, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prompter.Clear();
    MailingListsController page(context);
    (void)page.Add([&c](ListSheetModel& m) {
      c.change(m.form);
      bool ok = c.options ? m.LeaveOptions() : m.LeaveDigest();
      EXPECT_EQ(ok, c.field == 0);
      if (c.field != 0) {
        EXPECT_EQ(m.FailedField(), c.field);
      }
      return false;
    });
    EXPECT_EQ(prompter.Errors().size(), c.field == 0 ? 0u : 1u);
  }
}

TEST_F(ListsTest, RefusalsAndFailuresShowTheirMessages) {
  ASSERT_TRUE(AddList("first"));
  ASSERT_TRUE(AddList("second"));

  // Save refuses a name that is taken (the sheet's check passed over): 113, no row.
  MailingListsController page(context);
  page.Fill();
  // Leaves out Commit and with it the form's checks. put_Name takes the duplicate without
  // complaint, so the clash comes up only when the runner's true makes the controller save.
  EXPECT_FALSE(page.Add([](ListSheetModel& m) { return m.Item()->put_Name("first") == S_OK; }));
  EXPECT_EQ(prompter.Errors(), std::vector<std::string>{LoadString(113)});
  EXPECT_EQ(page.rows, (std::vector<std::string>{"first", "second"}));

  // Renaming an existing list onto another's name: 111, the row keeps its text.
  prompter.Clear();
  page.Edit({1}, [](ListSheetModel& m) { return m.Item()->put_Name("first") == S_OK; });
  EXPECT_EQ(prompter.Errors(), std::vector<std::string>{LoadString(111)});
  EXPECT_EQ(page.rows, (std::vector<std::string>{"first", "second"}));

  // A list deleted behind the page's back: 112, and the next selected list is still edited.
  prompter.Clear();
  ASSERT_EQ(config->DeleteListItem("first"), S_OK);
  int edited = 0;
  // Row 0 still reads "first" although the list is gone. Its lookup fails before the runner is
  // called, so edited ends at 1, not 2, and the loop goes on to row 1.
  page.Edit({0, 1}, [&edited](ListSheetModel& m) {
    ++edited;
    EXPECT_EQ(m.form.name, "second");
    return false;
  });
  EXPECT_EQ(edited, 1);
  EXPECT_EQ(prompter.Errors(), std::vector<std::string>{LoadString(112)});
}

TEST_F(ListsTest, DeleteAsksAndWorksFromTheBottom) {
  for (const char* name : {"a-list", "b-list", "c-list", "d-list"}) ASSERT_TRUE(AddList(name));
  MailingListsController page(context);
  page.Fill();

  prompter.answers = {false};
  page.Delete({0});
  EXPECT_EQ(prompter.Texts(RecordingPrompter::Kind::Ask),
            std::vector<std::string>{"Are you sure you want to delete the list a-list?"});
  EXPECT_EQ(Count("listname"), 4);

  prompter.Clear();
  prompter.answers = {true};
  // Shows why the order matters. From the top, removing row 0 leaves b, c, d, so row 2 would now
  // be d-list, and after that row 3 would not exist. From the bottom, rows 3, 2 and 0 still mean
  // d, c and a, and b-list remains.
  page.Delete({0, 2, 3});
  EXPECT_EQ(prompter.Texts(RecordingPrompter::Kind::Ask), std::vector<std::string>{LoadString(115)});
  EXPECT_EQ(page.rows, std::vector<std::string>{"b-list"});
  EXPECT_EQ(Count("listname"), 1);
  EXPECT_TRUE(prompter.Errors().empty());

  prompter.Clear();
  // An empty selection ends without a question, so no scripted answer is needed.
  page.Delete({});
  EXPECT_TRUE(prompter.events.empty());
}

// The component answers a delete with S_OK whatever happened; a list the database kept is said
// and keeps its row.
TEST_F(ListsTest, ADeleteTheDatabaseRefusesKeepsTheRow) {
  ASSERT_TRUE(AddList("kept"));
  ASSERT_TRUE(AddList("gone"));
  std::string error;
  merrowtide::testenv::Rows rows;
  // The two databases refuse in different ways: the PostgreSQL rule turns the delete into nothing
  // and reports no error, while the trigger makes the statement fail. The page has to notice the
  // kept row in both cases.
  const std::string guard =
      IsPostgres() ? "create rule keep_kept as on delete to listname where old.name = 'kept' do instead nothing"
                   : "create trigger keep_kept before delete on listname when old.name = 'kept' "
                     "begin select raise(abort, 'kept'); end";
  ASSERT_TRUE(instance_->Query(guard, &rows, &error)) << error;
  MailingListsController page(context);
  page.Fill();
  // The rows come in name order, not in the order of adding. One refused delete must not stop the
  // other: "gone" still goes, and the message appears once.
  ASSERT_EQ(page.rows, (std::vector<std::string>{"gone", "kept"}));
  prompter.answers = {true};
  page.Delete({0, 1});
  EXPECT_EQ(prompter.Errors(), std::vector<std::string>{LoadString(117)});
  EXPECT_EQ(page.rows, std::vector<std::string>{"kept"});
  EXPECT_EQ(Value("select name from listname"), "kept");
}

TEST_F(ListsTest, MessageTextImport) {
  struct Case {
    const char* name;
    std::string file;
    std::string edit;
    std::string stored;
  };
  // The edit holds CR LF and the stored text LF, whatever the file used. A missing last line end
  // is added, but an empty file stays empty instead of becoming one blank line. The line of 100000
  // characters must come through in one piece.
  const std::vector<Case> cases = {
      {"LF", "one\ntwo\nthree\n", "one\r\ntwo\r\nthree\r\n", "one\ntwo\nthree\n"},
      {"CRLF", "one\r\ntwo\r\nthree\r\n", "one\r\ntwo\r\nthree\r\n", "one\ntwo\nthree\n"},
      {"no final line end", "one\ntwo", "one\r\ntwo\r\n", "one\ntwo\n"},
      {"empty", "", "", ""},
      {"long line", std::string(100000, 'x') + "\n", std::string(100000, 'x') + "\r\n",
       std::string(100000, 'x') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prompter.Clear();
    std::string path = folder_.path() + "/text.txt";
    std::string error;
    ASSERT_TRUE(base::WriteFileAtomically(path, c.file, 0644, &error)) << error;
    // A new dialog with old text for each case, so the comparison after Import also shows that the
    // file replaces the text and is not appended to it.
    MessageTextController dlg("old\n");
    EXPECT_EQ(dlg.edit, "old\r\n");
    prompter.files = {path};
    EXPECT_TRUE(dlg.Import(prompter));
    EXPECT_EQ(dlg.edit, c.edit);
    EXPECT_EQ(dlg.Ok(prompter), c.stored);
  }
  prompter.Clear();
  MessageTextController dlg("old\n");
  prompter.files = {folder_.path() + "/missing.txt"};
  EXPECT_FALSE(dlg.Import(prompter));
  EXPECT_EQ(prompter.Errors(), std::vector<std::string>{"File not found."});
  EXPECT_EQ(dlg.edit, "old\r\n");
  prompter.Clear();
  EXPECT_FALSE(dlg.Import(prompter));  // cancelled: nothing changes, nothing shown
  EXPECT_TRUE(prompter.Errors().empty());

  // A file in a Windows code page is read as Windows-1252, and the person is told; a UTF-8 file
  // stays as it is.
  std::string error;
  const std::string latin = folder_.path() + "/latin.txt";
  // 0xE9 begins a three-byte sequence in UTF-8, so the blank after it makes the file invalid. 0x80
  // is the euro sign in Windows-1252 but a control character in Latin-1, so the expected E2 82 AC
  // tells the two apart. The blank before the 5 also ends the hex escape.
  ASSERT_TRUE(base::WriteFileAtomically(latin, "Caf\xe9 \x80 5\n", 0644, &error)) << error;
  const std::string utf8 = folder_.path() + "/utf8.txt";
  ASSERT_TRUE(base::WriteFileAtomically(utf8, "Caf\xc3\xa9\n", 0644, &error)) << error;
  prompter.Clear();
  prompter.files = {latin, utf8};
  ASSERT_TRUE(dlg.Import(prompter));
  EXPECT_EQ(dlg.edit, "Caf\xc3\xa9 \xe2\x82\xac 5\r\n");
  EXPECT_EQ(prompter.Texts(RecordingPrompter::Kind::Inform),
            std::vector<std::string>{"The file is not UTF-8 text: it was read as Windows-1252 and is kept as UTF-8."});
  ASSERT_TRUE(dlg.Import(prompter));
  EXPECT_EQ(dlg.edit, "Caf\xc3\xa9\r\n");
  // The log was not cleared between the two imports, so a count of 1 means that the UTF-8 file
  // added no notice.
  EXPECT_EQ(prompter.Texts(RecordingPrompter::Kind::Inform).size(), 1u);

  // Only a regular file no larger than a stored text is read; the edit stays as it was.
  const std::string large = folder_.path() + "/large.txt";
  ASSERT_TRUE(base::WriteFileAtomically(large, std::string(fieldcheck::kMaxStoredText + 1, 'x'), 0644, &error));
  prompter.Clear();
  // /dev/zero never ends and reports no size, so it must be refused by its kind before any
  // reading. The last file is one byte over the limit.
  prompter.files = {"/dev/zero", folder_.path(), large};
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(dlg.Import(prompter));
  EXPECT_EQ(prompter.Errors(), (std::vector<std::string>{"Only a regular file can be imported.",
                                                         "Only a regular file can be imported.",
                                                         "The file is too large: a text holds at most 2 MiB."}));
  EXPECT_EQ(dlg.edit, "Caf\xc3\xa9\r\n");
}

}  // namespace
}  // namespace merrowtide::admin::test
