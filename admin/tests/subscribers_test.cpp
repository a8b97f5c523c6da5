// The Subscribers page and its Subscriber Properties dialog against a real database: add (with
// the user made when needed), edit, delete and the dialog's checks.
#include <gtest/gtest.h>

#include <deque>

#include "admin/subscribers_controller.h"
#include "admin/tests/data_pages_fixture.h"

namespace merrowtide::admin::test {
namespace {

// Runs the Subscribers page with scripted functions in place of its dialog. A test queues them
// with Script; each dialog the page opens takes the next one, which edits the values and returns
// true to accept or false to cancel. What the page offered is recorded in seen and seenNew, and
// the users it reports as created in usersAdded. Page fills the rows at once, so a test puts its
// users and memberships into the database before calling it.
class SubscribersTest : public DataPagesTest {
 protected:
  void Script(std::function<bool(SubscriberValues&, bool)> run) { scripts_.push_back(std::move(run)); }
  // The callbacks capture the fixture, so the page must not outlive it. They are set before Fill,
  // so the page is fully wired by the time it has rows.
  std::unique_ptr<SubscribersController> Page() {
    auto page = std::make_unique<SubscribersController>(context, listId, "tools");
    page->runDialog = [this](SubscriberValues& v, bool isNew) {
      // Copied before the script runs, so seen holds what the page proposed and not what the
      // script made of it.
      seen.push_back(v);
      seenNew.push_back(isNew);
      // A dialog that no script was queued for counts as cancelled.
      if (scripts_.empty()) return false;
      auto run = std::move(scripts_.front());
      scripts_.pop_front();
      return run(v, isNew);
    };
    page->userAdded = [this](const std::string& a) { usersAdded.push_back(a); };
    page->Fill();
    return page;
  }

  std::deque<std::function<bool(SubscriberValues&, bool)>> scripts_;
  std::vector<SubscriberValues> seen;
  std::vector<bool> seenNew;
  std::vector<std::string> usersAdded;
};

TEST_F(SubscribersTest, AddWithAckCreatesTheUserAndTellsTheUsersPage) {
  // A user without a membership: adding this address to the list has to make the membership only,
  // which is why usersAdded ends up with just the other address.
  ASSERT_TRUE(db.AddUser("known@example.com"));
  auto page = Page();
  Script([](SubscriberValues& v, bool) {
    v.address = "new@example.com";
    v.ack = true;
    v.totalPosts = 3;
    return true;
  });
  Script([](SubscriberValues& v, bool) {
    v.address = "known@example.com";
    return true;
  });
  EXPECT_TRUE(page->Add());
  EXPECT_TRUE(page->Add());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seenNew[0]);
  EXPECT_EQ(seen[0].listName, "tools");
  // What the page proposes for a new member: conceal and repro on, ack off. The script turned ack
  // on only after this copy was taken.
  EXPECT_TRUE(seen[0].conceal);
  EXPECT_TRUE(seen[0].repro);
  EXPECT_FALSE(seen[0].ack);
  EXPECT_EQ(seen[0].dateText, FormatSubscribedDate(CTime::GetCurrentTime()));
  EXPECT_EQ(usersAdded, (std::vector<std::string>{"new@example.com"}));
  EXPECT_EQ(page->Rows(), (std::vector<std::string>{"known@example.com", "new@example.com"}));
  CSubscriberRecord s(&db);
  ASSERT_TRUE(s.Get("new@example.com", "tools"));
  EXPECT_TRUE(s.m_Ack);
  EXPECT_TRUE(s.m_Conceal);
  EXPECT_EQ(s.m_TotPost, 3);

  // A member already: "Error adding list user.", no second row.
  Script([](SubscriberValues& v, bool) {
    // Differs from the stored address in case alone, and still counts as the same member.
    v.address = "NEW@example.com";
    return true;
  });
  EXPECT_FALSE(page->Add());
  EXPECT_EQ(prompter.Errors(), (std::vector<std::string>{"Error adding list user."}));
  EXPECT_EQ(page->Rows().size(), 2u);
}

TEST_F(SubscribersTest, EditRoundTripsEveryFlag) {
  ASSERT_TRUE(db.AddUser("m@example.com"));
  ASSERT_TRUE(db.AddSubscriber("m@example.com", "tools"));
  auto page = Page();
  ASSERT_EQ(page->Rows(), (std::vector<std::string>{"m@example.com"}));
  Script([](SubscriberValues& v, bool isNew) {
    EXPECT_FALSE(isNew);
    EXPECT_EQ(v.address, "m@example.com");
    // Five flags go on and two go off, so storing the same value for all of them would not pass.
    v.banned = v.noPost = v.noMail = v.digest = v.ack = true;
    v.conceal = v.repro = false;
    v.totalPosts = 42;
    return true;
  });
  page->Edit({0});
  CSubscriberRecord s(&db);
  ASSERT_TRUE(s.Get("m@example.com", "tools"));
  EXPECT_TRUE(s.m_Banned && s.m_NoPost && s.m_NoMail && s.m_Digest && s.m_Ack);
  EXPECT_FALSE(s.m_Conceal || s.m_Repro);
  EXPECT_EQ(s.m_TotPost, 42);
  // Opened again, the dialog shows what was stored.
  Script([](SubscriberValues& v, bool) {
    EXPECT_TRUE(v.banned && v.noPost && v.noMail && v.digest && v.ack);
    EXPECT_FALSE(v.conceal || v.repro);
    EXPECT_EQ(v.totalPosts, 42);
    // Cancelled: this second dialog is opened only to look at the values.
    return false;
  });
  page->Edit({0});
  // Two dialogs were opened, so the checks inside both scripts really ran.
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_TRUE(prompter.Errors().empty());
}

TEST_F(SubscribersTest, DeleteAsksAndGoesBottomUp) {
  for (const char* a : {"a@example.com", "b@example.com", "c@example.com"}) {
    ASSERT_TRUE(db.AddUser(a));
    ASSERT_TRUE(db.AddSubscriber(a, "tools"));
  }
  auto page = Page();
  // One answer for each of the three Delete calls: No keeps the row for c, the first Yes removes
  // it, and the second covers a and b together.
  prompter.answers = {false, true, true};
  EXPECT_FALSE(page->Delete({2}));
  EXPECT_TRUE(page->Delete({2}));
  // The rows left are a at 0 and b at 1. Taking row 0 away first would move b to 0 and leave index
  // 1 past the end, so the deletion has to start from the bottom.
  EXPECT_TRUE(page->Delete({0, 1}));
  EXPECT_EQ(prompter.Texts(RecordingPrompter::Kind::Ask),
            (std::vector<std::string>{"Are you sure you want to delete c@example.com?",
                                      "Are you sure you want to delete c@example.com?",
                                      "Are you sure you want to delete the selected subscribers?"}));
  EXPECT_EQ(prompter.Captions(RecordingPrompter::Kind::Ask), (std::vector<std::string>(3, "Warning")));
  EXPECT_TRUE(page->Rows().empty());
  EXPECT_EQ(Count("subscrib"), 0);
  EXPECT_EQ(Count("users"), 3);  // memberships go, users stay
}

TEST_F(SubscribersTest, FailedDeleteKeepsTheRowAndSaysSo) {
  ASSERT_TRUE(db.AddUser("a@example.com"));
  ASSERT_TRUE(db.AddSubscriber("a@example.com", "tools"));
  ASSERT_TRUE(db.AddUser("gone@example.com"));
  ASSERT_TRUE(db.AddSubscriber("gone@example.com", "tools"));
  auto page = Page();
  ASSERT_EQ(page->Rows().size(), 2u);
  // One membership went meanwhile; the other cannot be deleted: a trigger refuses it.
  ASSERT_TRUE(db.RemoveSubscriber("gone@example.com", "tools"));
  // The trigger comes after RemoveSubscriber, which it would otherwise refuse as well. It is
  // written twice because PostgreSQL needs a function for the trigger to call, while the other
  // database takes the statement inline.
  if (IsPostgres()) {
    ASSERT_TRUE(db.ExecuteSQL("create or replace function refuse() returns trigger as $$ begin raise exception 'no'; end; $$ "
                              "language plpgsql"));
    ASSERT_TRUE(db.ExecuteSQL("create trigger keep before delete on subscrib for each row execute function refuse()"));
  } else {
    ASSERT_TRUE(db.ExecuteSQL("create trigger keep before delete on subscrib begin select raise(abort, 'no'); end"));
  }
  prompter.answers = {true};
  EXPECT_TRUE(page->Delete({0, 1}));
  EXPECT_EQ(prompter.Errors(), (std::vector<std::string>{"Error deleting list user a@example.com."}));
  EXPECT_EQ(page->Rows(), (std::vector<std::string>{"a@example.com"}));
  EXPECT_EQ(Count("subscrib"), 1);
  ASSERT_TRUE(db.ExecuteSQL((std::string("drop trigger keep") + (IsPostgres() ? " on subscrib" : "")).c_str()));
}

TEST_F(SubscribersTest, DialogChecks) {
  // A null message means the input is accepted, an empty one that it is refused with a text that
  // is not compared, and any other must match exactly. The long address is "a@" plus 78 letters,
  // 80 characters in all.
  const struct {
    const char* name;
    bool isNew;
    std::string address, list, posts;
    const char* message;
    int field;
  } cases[] = {
      {"new", true, "a@example.com", "tools", "0", nullptr, 0},
      {"existing ignores the address", false, "", "tools", "12", nullptr, 0},
      {"blank address", true, "", "tools", "0", "Field cannot be blank.", kSubscriberAddressField},
      {"no at", true, "abc", "tools", "0", "Invalid email address.", kSubscriberAddressField},
      {"separator", true, "a@x,b@x", "tools", "0", "Illegal characters in email address.", kSubscriberAddressField},
      {"control", true, "a\r@example.com", "tools", "0", "Control characters are not allowed.", kSubscriberAddressField},
      {"8-bit", true, "zo\xc3\xab@example.com", "tools", "0",
       "Only ASCII characters are allowed: mail to an address with 8-bit characters cannot be delivered.",
       kSubscriberAddressField},
      {"80 characters", true, "a@" + std::string(78, 'x'), "tools", "0", "Invalid text length.", kSubscriberAddressField},
      {"posts not a number", true, "a@example.com", "tools", "1x", "", kSubscriberPostsField},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prompter.Clear();
    Exchange exchange(prompter);
    // No accepted case yields -1, so the comparison below shows that the check filled in the
    // number itself.
    int32_t posts = -1;
    bool ok = CheckSubscriberDialog(exchange, c.isNew, c.address, c.list, c.posts, &posts);
    EXPECT_EQ(ok, c.message == nullptr);
    if (c.message == nullptr) {
      EXPECT_EQ(posts, std::stoi(c.posts));
    } else {
      EXPECT_EQ(exchange.FailedField(), c.field);
      ASSERT_EQ(prompter.Errors().size(), 1u);
      if (*c.message != '\0') {
        EXPECT_EQ(prompter.Errors()[0], c.message);
      }
    }
  }
}

// A fixed date keeps the result independent of the day the test runs. Months count from 1, so 3 is
// March, and the day is padded to two digits.
TEST(SubscribedDate, EnglishNamesWhateverTheLocale) {
  CTime t(2026, 3, 5, 12, 0, 0);
  EXPECT_EQ(FormatSubscribedDate(t), "Thursday, March 05, 2026");
}

}  // namespace
}  // namespace merrowtide::admin::test
