// The Users page, its User Properties sheet and the Edit Alias dialog against a real database:
// add, edit and delete, the password property, alias reconciliation, the checks and messages.
#include <gtest/gtest.h>

#include "admin/tests/data_pages_fixture.h"
#include "admin/users_controller.h"

namespace merrowtide::admin::test {
namespace {

// Runs the page controller and the free check functions against the fixture's database, with
// scripted functions in place of the sheet. A test queues its scripts first and then calls Add or
// Edit; each run of the sheet takes the front script, records in seen the values it was handed,
// and lets the script change them. With no script left the sheet returns false, as Cancel would.
// Outcomes are read back from the page's rows, from the tables and from the messages the prompter
// recorded.
class UsersTest : public DataPagesTest {
 protected:
  // A sheet that the test fills: each run takes the next script.
  void Script(std::function<bool(UserValues&)> run) { scripts_.push_back(std::move(run)); }
  UsersController Page() {
    UsersController page(context);
    // The hook captures the fixture and not the local page, so it stays valid in the page that is
    // returned.
    page.runSheet = [this](UserValues& v) {
      if (scripts_.empty()) return false;
      auto run = std::move(scripts_.front());
      scripts_.pop_front();
      // Copied before the script runs, so seen holds what the controller passed in and not what
      // the script made of it.
      seen.push_back(v);
      return run(v);
    };
    page.Fill();
    return page;
  }
  // The lookup's own result is dropped; -1 comes back when it writes no id.
  int32_t UserId(const std::string& address) {
    int32_t id = -1;
    (void)CUserRecord::FindUserId(&db, address.c_str(), id);
    return id;
  }
  // Ordered by name in the query, so the expectations do not depend on the order of insertion. A
  // query that fails to open gives an empty list, just like a user without aliases.
  std::vector<std::string> Aliases(const std::string& address) {
    std::vector<std::string> out;
    CAliasRecord rows(&db);
    if (!rows.Open("select * from alias where user_id = ? order by alias_name",
                   {odbc::Value::Long(UserId(address))}, true, false))
      return out;
    for (; !rows.IsEOF(); rows.MoveNext()) out.push_back(rows.m_AliasName);
    return out;
  }
  std::string Password(const std::string& address) {
    return Value("select VALUE from userprop where PROP_NAME = 'password' and USER_ID = " +
                 std::to_string(UserId(address)));
  }
  // Counts every property row of the user, whatever its name, so 0 means that not even an empty
  // password was stored.
  long Passwords(const std::string& address) {
    return Count("userprop", "USER_ID = " + std::to_string(UserId(address)));
  }

  std::deque<std::function<bool(UserValues&)>> scripts_;
  std::vector<UserValues> seen;
};

TEST_F(UsersTest, AddStoresPasswordOnlyWhenGivenAndTheAliases) {
  UsersController page = Page();
  Script([](UserValues& v) {
    v.address = "ann@example.com";
    v.password = "secret";
    v.aliases = {"a1@example.com", "a2@example.com"};
    return true;
  });
  Script([](UserValues& v) {
    v.address = "bob@example.com";
    return true;
  });
  // The scripts run in the order they were queued: ann on the first call, bob on the second.
  EXPECT_TRUE(page.Add());
  EXPECT_TRUE(page.Add());
  EXPECT_EQ(page.Rows(), (std::vector<std::string>{"ann@example.com", "bob@example.com"}));
  EXPECT_EQ(Password("ann@example.com"), "secret");
  EXPECT_EQ(Passwords("bob@example.com"), 0);
  EXPECT_EQ(Aliases("ann@example.com"), (std::vector<std::string>{"a1@example.com", "a2@example.com"}));

  // The same address again (in another case): 123, no row, and its alias is not stored.
  Script([](UserValues& v) {
    v.address = "ANN@example.com";
    v.aliases = {"a3@example.com"};
    return true;
  });
  EXPECT_FALSE(page.Add());
  EXPECT_EQ(prompter.Errors(),
            (std::vector<std::string>{"Failed to add user. Make sure the user email address is unique."}));
  EXPECT_EQ(Count("alias", "ALIAS_NAME = 'a3@example.com'"), 0);
  EXPECT_EQ(page.Rows().size(), 2u);
}

TEST_F(UsersTest, AliasTakenByAnotherUserIsPassedOverSilentlyOnAdd) {
  UsersController page = Page();
  Script([](UserValues& v) {
    v.address = "ann@example.com";
    v.aliases = {"shared@example.com"};
    return true;
  });
  Script([](UserValues& v) {
    v.address = "bob@example.com";
    v.aliases = {"shared@example.com", "own@example.com"};
    return true;
  });
  EXPECT_TRUE(page.Add());
  EXPECT_TRUE(page.Add());
  EXPECT_TRUE(prompter.Errors().empty());
  EXPECT_EQ(Aliases("ann@example.com"), (std::vector<std::string>{"shared@example.com"}));
  EXPECT_EQ(Aliases("bob@example.com"), (std::vector<std::string>{"own@example.com"}));
}

// Stored are Caps, drop and keep; wanted are keep, new and caps. Only keep matches exactly and is
// left alone, drop and Caps are deleted, and new and caps are added. The deletions have to come
// first: alias lookup ignores case, so caps would be passed over as taken while Caps was still
// there.
TEST_F(UsersTest, EditReconcilesAliasesAndStoresAnEmptyPassword) {
  UsersController page = Page();
  Script([](UserValues& v) {
    v.address = "ann@example.com";
    v.password = "secret";
    v.aliases = {"keep@example.com", "drop@example.com"};
    return true;
  });
  ASSERT_TRUE(page.Add());
  // A capitalised alias stored by a script: not an exact match of the sheet's lower-case name.
  ASSERT_TRUE(db.ExecuteSQL(("insert into alias (ALIAS_NAME, USER_ID) values ('Caps@example.com', " +
                             std::to_string(UserId("ann@example.com")) + ")")
                                .c_str()));
  Script([](UserValues& v) {
    // These expectations run inside the sheet, so they check what Edit loaded from the database
    // before anything was changed.
    EXPECT_EQ(v.address, "ann@example.com");
    EXPECT_EQ(v.password, "secret");
    v.password.clear();
    v.address = "anne@example.com";
    v.aliases = {"keep@example.com", "new@example.com", "caps@example.com"};
    return true;
  });
  // True because the address changed and its row was replaced; changes to the password or the
  // aliases alone do not count as a change of rows.
  EXPECT_TRUE(page.Edit({0}));
  ASSERT_EQ(seen.size(), 2u);
  std::vector<std::string> shown = seen[1].aliases;
  // The controller reads aliases without an order, so they are sorted here. The comparison is by
  // byte, which puts the capital C before the lower-case names.
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{"Caps@example.com", "drop@example.com", "keep@example.com"}));
  EXPECT_EQ(page.Rows(), (std::vector<std::string>{"anne@example.com"}));
  // Edit assigns the password even when it is empty, unlike Add. The count shows that a property
  // row exists, and the next check that its value is empty.
  EXPECT_EQ(Passwords("anne@example.com"), 1);
  EXPECT_EQ(Password("anne@example.com"), "");
  EXPECT_EQ(Aliases("anne@example.com"),
            (std::vector<std::string>{"caps@example.com", "keep@example.com", "new@example.com"}));
  EXPECT_TRUE(prompter.Errors().empty());
}

// The new address collides with bob's apart from case, so the update is refused. Edit then skips
// the rest of its work for this user, and the emptied alias list of the script must have no
// effect.
TEST_F(UsersTest, FailedUpdateSaysSoAndLeavesTheAliases) {
  UsersController page = Page();
  Script([](UserValues& v) {
    v.address = "ann@example.com";
    v.aliases = {"a@example.com"};
    return true;
  });
  Script([](UserValues& v) {
    v.address = "bob@example.com";
    return true;
  });
  ASSERT_TRUE(page.Add());
  ASSERT_TRUE(page.Add());
  Script([](UserValues& v) {
    v.address = "BOB@example.com";  // another user's address
    v.aliases.clear();
    return true;
  });
  // Row 0 is ann, since the rows are sorted by address.
  EXPECT_FALSE(page.Edit({0}));
  EXPECT_EQ(prompter.Errors(), (std::vector<std::string>{"Failed to edit user."}));
  EXPECT_EQ(Aliases("ann@example.com"), (std::vector<std::string>{"a@example.com"}));
}

// Each user gets a password and an alias, and b also a subscription, so that every dependent table
// has something to lose when the users go.
TEST_F(UsersTest, DeleteAsksAndCascades) {
  UsersController page = Page();
  for (const char* address : {"a@example.com", "b@example.com", "c@example.com"}) {
    Script([address](UserValues& v) {
      v.address = address;
      v.password = "pw";
      v.aliases = {std::string("alias-") + address};
      return true;
    });
    ASSERT_TRUE(page.Add());
  }
  ASSERT_TRUE(db.AddSubscriber("b@example.com", "tools"));
  // Answers are used up in order: the first Delete is refused, the next two are accepted.
  prompter.answers = {false, true, true};
  EXPECT_FALSE(page.Delete({1}));
  EXPECT_TRUE(page.Delete({1}));
  // After b is gone, rows 0 and 1 are a and c. Two rows bring the general question, which names no
  // user.
  EXPECT_TRUE(page.Delete({0, 1}));
  EXPECT_EQ(prompter.Texts(RecordingPrompter::Kind::Ask),
            (std::vector<std::string>{"Are you sure you want to delete user b@example.com?",
                                      "Are you sure you want to delete user b@example.com?",
                                      "Are you sure you want to delete the selected users?"}));
  EXPECT_EQ(prompter.Captions(RecordingPrompter::Kind::Ask), (std::vector<std::string>(3, "Warning")));
  EXPECT_TRUE(page.Rows().empty());
  EXPECT_EQ(Count("users"), 0);
  EXPECT_EQ(Count("alias"), 0);
  EXPECT_EQ(Count("userprop"), 0);
  EXPECT_EQ(Count("subscrib"), 0);
  EXPECT_FALSE(page.Delete({}));  // nothing selected: no question
  EXPECT_EQ(prompter.Texts(RecordingPrompter::Kind::Ask).size(), 3u);
}

TEST_F(UsersTest, FailedDeleteKeepsTheRowAndSaysSo) {
  UsersController page = Page();
  Script([](UserValues& v) {
    v.address = "a@example.com";
    return true;
  });
  ASSERT_TRUE(page.Add());
  // The store refuses the cascade: the user must stay, in the database and in view.
  ASSERT_TRUE(db.ExecuteSQL("drop table alias"));
  prompter.answers = {true};
  // False because no row was removed: the failed record delete skips the erase for that row.
  EXPECT_FALSE(page.Delete({0}));
  EXPECT_EQ(prompter.Errors(), (std::vector<std::string>{"Failed to delete user a@example.com."}));
  EXPECT_EQ(page.Rows(), (std::vector<std::string>{"a@example.com"}));
  EXPECT_EQ(Count("users"), 1);
}

// Each case calls the check directly, without a sheet. The database lookups come before the checks
// of form and length, and they are skipped only when the address equals the kept one exactly.
TEST_F(UsersTest, GeneralPageChecks) {
  UsersController page = Page();
  Script([](UserValues& v) {
    v.address = "ann@example.com";
    v.aliases = {"nick@example.com"};
    return true;
  });
  ASSERT_TRUE(page.Add());
  const struct {
    const char* name;
    // kept is the address the sheet opened with. In "unchanged" it spares ann from being found as
    // her own duplicate; in "case only" the texts differ, so the lookup runs and finds her.
    std::string address, kept, password;
    const char* message;  // nullptr: accepted
    // Compared only when a message is expected; the 0 of the accepted cases is never looked at.
    int field;
  } cases[] = {
      {"unchanged", "ann@example.com", "ann@example.com", "pw", nullptr, 0},
      {"new", "bob@example.com", "", "", nullptr, 0},
      {"taken", "ann@example.com", "", "", "User name already exists.", kUserAddressField},
      {"case only", "Ann@example.com", "ann@example.com", "", "User name already exists.", kUserAddressField},
      {"an alias", "NICK@example.com", "", "", "Name in use as alias for user ann@example.com.", kUserAddressField},
      {"blank", "", "x@example.com", "", "Field cannot be blank.", kUserAddressField},
      {"no at", "bob", "", "", "Invalid email address.", kUserAddressField},
      {"refused char", "bob smith@example.com", "", "", "Illegal characters in email address.", kUserAddressField},
      {"control char", "bob\x01@example.com", "", "", "Control characters are not allowed.", kUserAddressField},
      {"too long", "b@" + std::string(78, 'x'), "", "", "Invalid text length.", kUserAddressField},
      {"password blank", "bob@example.com", "", "pass word", "No spaces allowed.", kUserPasswordField},
      {"password control", "bob@example.com", "", "pass\x7fword", "Control characters are not allowed.",
       kUserPasswordField},
      {"password too long", "bob@example.com", "", std::string(80, 'p'), "Invalid text length.", kUserPasswordField},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prompter.Clear();
    // A new exchange for each case, because a failure recorded in it decides the result of the
    // check.
    Exchange exchange(prompter);
    bool ok = CheckUserGeneral(db, exchange, c.address, c.kept, c.password);
    EXPECT_EQ(ok, c.message == nullptr);
    if (c.message != nullptr) {
      // Exactly one message is expected, although the check goes on to the remaining field checks
      // after one of them has failed.
      EXPECT_EQ(prompter.Errors(), (std::vector<std::string>{c.message}));
      EXPECT_EQ(exchange.FailedField(), c.field);
    }
  }
}

// ann and her alias are in the database, while the page's list is only in memory, so each source
// of a clash can be tested apart from the others.
TEST_F(UsersTest, EditAliasDialogChecks) {
  UsersController page = Page();
  Script([](UserValues& v) {
    v.address = "ann@example.com";
    v.aliases = {"nick@example.com"};
    return true;
  });
  ASSERT_TRUE(page.Add());
  const std::vector<std::string> list = {"mine@example.com"};
  // The dialog's own messages come in boxes captioned "Error"; the shared field checks' in the
  // program's.
  const struct {
    const char* name;
    // start is the text the dialog opened with. "unchanged" passes only because of it, since the
    // same name is also in the page's list.
    std::string text, start;
    const char* message;
    // A null stored marks a refused case and selects the branch below.
    const char* stored;
    // Cases that leave this out expect an empty caption, which is what the shared field checks
    // use.
    const char* caption = "";
  } cases[] = {
      {"new, lower-cased", "Fresh@Example.COM", "", nullptr, "fresh@example.com"},
      {"unchanged", "mine@example.com", "mine@example.com", nullptr, "mine@example.com"},
      {"in the page's list", "MINE@example.com", "", "Alias name already exists.", nullptr, "Error"},
      {"a user's address", "ann@example.com", "", "User already exists with this name.", nullptr, "Error"},
      {"another user's alias", "nick@example.com", "", "Alias already exists for user ann@example.com.", nullptr,
       "Error"},
      {"blank", "", "x", "Field cannot be blank.", nullptr},
      {"no at", "nick", "", "Invalid email address.", nullptr},
      {"separator", "a@example.com;b@example.com", "", "Illegal characters in email address.", nullptr},
      {"control", "a\t@example.com", "", "Control characters are not allowed.", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prompter.Clear();
    Exchange exchange(prompter);
    // No owner is passed, so the default of -1 applies and ann's alias counts as another user's.
    std::optional<std::string> alias = CheckAliasDialog(db, exchange, c.text, c.start, list);
    if (c.stored != nullptr) {
      ASSERT_TRUE(alias.has_value());
      EXPECT_EQ(*alias, c.stored);
      EXPECT_TRUE(prompter.Errors().empty());
    } else {
      EXPECT_FALSE(alias.has_value());
      EXPECT_EQ(prompter.Errors(), (std::vector<std::string>{c.message}));
      EXPECT_EQ(prompter.Captions(RecordingPrompter::Kind::Error), (std::vector<std::string>{c.caption}));
      EXPECT_EQ(exchange.FailedField(), kAliasField);
    }
  }
}

// The replacement keeps its place: a, b, c becomes a, d, c, and then d, c once a is removed.
// Removing the unknown zz@x changes nothing.
TEST_F(UsersTest, AliasPageListEdits) {
  std::vector<std::string> aliases;
  AddAlias(&aliases, "a@x");
  AddAlias(&aliases, "b@x");
  AddAlias(&aliases, "c@x");
  ReplaceAlias(&aliases, "b@x", "d@x");
  RemoveAlias(&aliases, "a@x");
  RemoveAlias(&aliases, "zz@x");
  EXPECT_EQ(aliases, (std::vector<std::string>{"d@x", "c@x"}));
}

TEST_F(UsersTest, PageRefillsAfterAnImportAndTakesRowsFromTheSubscribersPage) {
  // Built directly and not through Page(), which would fill it at once and hide the first
  // activation.
  UsersController page(context);
  EXPECT_TRUE(page.OnActivate());
  EXPECT_TRUE(page.Rows().empty());
  ASSERT_TRUE(db.AddUser("late@example.com"));
  EXPECT_FALSE(page.OnActivate());  // no flag: other changes show after a restart
  EXPECT_TRUE(page.Rows().empty());
  context.usersChanged = true;
  EXPECT_TRUE(page.OnActivate());
  // The refill uses up the flag, so the next activation would leave the rows alone.
  EXPECT_FALSE(context.usersChanged);
  EXPECT_EQ(page.Rows(), (std::vector<std::string>{"late@example.com"}));
  page.AddRow("added@example.com");
  EXPECT_EQ(page.Rows(), (std::vector<std::string>{"added@example.com", "late@example.com"}));
}

}  // namespace
}  // namespace merrowtide::admin::test
