// The list-level queries and shortcuts of the database manager on a real engine.
#include <gtest/gtest.h>

#include <algorithm>

#include "datastore/tests/support/dbfixture.h"
#include "platform/base/ascii.h"

using merrowtide::base::AsciiLower;
using merrowtide::base::AsciiUpper;

namespace {

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A stored message of an area, dated at a moment (its Date field, in UTC).
int32_t StoreMessage(CDatabaseManager* db, int32_t area, const CTime& when = CTime::GetCurrentTime()) {
  // The time is broken down in UTC to agree with the fixed +0000 written after it; local time here
  // would shift the message by the machine's zone and could move it to another day.
  struct tm g = when.GetGmtTm();
  char date[64];
  strftime(date, sizeof date, "%d %b %Y %H:%M:%S +0000", &g);
  CMessageRecord m(db);
  m.m_AreaId = area;
  m.SetField("Date", date);
  m.m_Message.body = "text\n";
  // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns one. The caller notices a failed Add by the id.
  EXPECT_TRUE(m.Add());
  return m.m_MessageId;
}

}  // namespace

TEST_F(DbTest, IdLookupsByName) {
  ASSERT_TRUE(db.AddList("Chat"));  // area 2
  ASSERT_TRUE(db.AddUser("Alice@Example.org"));
  ASSERT_TRUE(db.AddListFile(1, "faq"));

  // 77 is an id that no row here has, so an untouched variable can be told from one that was set.
  int32_t id = 77;
  EXPECT_TRUE(db.GetUserId(id, "ALICE@example.ORG"));
  EXPECT_EQ(id, 1);
  id = 77;
  EXPECT_FALSE(db.GetUserId(id, "nobody@example.org"));
  EXPECT_EQ(id, 77) << "a missing user leaves the id alone";

  // The three lookups share one signature, so a pointer to the member function lets one loop run
  // them all, each with a name that exists in another case or spelling and one that does not.
  struct Case {
    const char* what;
    bool (CMerrowtideDatabaseManager::*lookup)(int32_t&, const std::string&);
    const char* name;
    int32_t expected;  // -1: not found
  };
  const std::vector<Case> cases = {
      {"list", &CMerrowtideDatabaseManager::GetListAreaId, "cHAT", 2},
      {"list missing", &CMerrowtideDatabaseManager::GetListAreaId, "Other", -1},
      {"area", &CMerrowtideDatabaseManager::GetAreaId, "chat", 2},
      {"area 1", &CMerrowtideDatabaseManager::GetAreaId, "Request Files", 1},
      {"area missing", &CMerrowtideDatabaseManager::GetAreaId, "none", -1},
      {"file", &CMerrowtideDatabaseManager::GetListFileId, "FAQ", 1},
      {"file missing", &CMerrowtideDatabaseManager::GetListFileId, "rules", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t got = 77;
    EXPECT_EQ((db.*c.lookup)(got, c.name), c.expected != -1);
    // On a miss these three set the id to -1, while GetUserId above leaves it at 77. A caller must
    // go by the returned bool or know which of the two it is using.
    EXPECT_EQ(got, c.expected);
  }

  std::string text = "left over";
  EXPECT_TRUE(db.GetEmailAddressFromUserId(text, 1));
  EXPECT_EQ(text, "Alice@Example.org") << "the address is kept as it was given";
  // The text lookups differ again: a miss empties the string, so the address from the call before
  // cannot be taken for the answer.
  EXPECT_FALSE(db.GetEmailAddressFromUserId(text, 99));
  EXPECT_EQ(text, "");
  text = "left over";
  EXPECT_TRUE(db.GetListNameFromListId(text, 2));
  EXPECT_EQ(text, "Chat");
  EXPECT_FALSE(db.GetListNameFromListId(text, 99));
  EXPECT_EQ(text, "");
}

TEST_F(DbTest, NamesFromOutsideAreDataNeverStatement) {
  // Quotes, percent signs, semicolons, comment marks, backslashes and 8-bit bytes: each name is
  // stored as given, found again ignoring ASCII case, and changes no statement.
  const std::vector<std::string> names = {
      "O'Brien",         "100% off",         "a;drop table users;--", "x' OR '1'='1", "back\\slash",
      "%",               "_",                "Jos\xc9 caf\xe9",       "semi;colon",   "\"double\"",
      "{fn UCASE(x)}",   "line?mark"};
  // Each name goes through a list, an address and a membership, and is looked up in another ASCII
  // case than it was stored in, so both the insert and the comparison meet the special characters.
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(db.AddList(name.c_str())) << LogText();
    int32_t id = 0;
    EXPECT_TRUE(db.GetListAreaId(id, AsciiLower(name)));
    std::string back;
    EXPECT_TRUE(db.GetListNameFromListId(back, id));
    EXPECT_EQ(back, name);
    std::string address = name + "@example.org";
    EXPECT_TRUE(db.AddUser(address.c_str()));
    int32_t userId = 0;
    EXPECT_TRUE(db.GetUserId(userId, AsciiUpper(address).c_str()));
    EXPECT_TRUE(db.AddSubscriber(address.c_str(), AsciiUpper(name).c_str()));
    EXPECT_TRUE(db.IsSubscribed(AsciiUpper(address), AsciiLower(name)));
  }
  // Wildcards match only themselves, and a non-ASCII letter is not folded.
  int32_t id = 0;
  // A list named "%" exists by now. Were stored names used as patterns, it would match this text.
  EXPECT_FALSE(db.GetListAreaId(id, "anything%"));
  // The stored name has \xc9 where this one has \xe9, the capital and small form of one Latin-1
  // letter. Only A to Z are folded, so they are different names.
  EXPECT_FALSE(db.GetListAreaId(id, "Jos\xe9 caf\xe9"));
  // Equal counts show that no name removed a table or rows, and that no two were taken for the
  // same one.
  EXPECT_EQ(Count("users"), static_cast<long>(names.size()));
  EXPECT_EQ(Count("listname"), static_cast<long>(names.size()));
  EXPECT_EQ(Count("subscrib"), static_cast<long>(names.size()));
}

TEST_F(DbTest, ValueLists) {
  // The old entry shows that the vector is emptied even when the call returns false, which is what
  // these queries return when there are no rows.
  std::vector<std::string> out = {"stale"};
  EXPECT_FALSE(db.GetListNames(out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(db.GetUserEmailAddresses(out));
  EXPECT_FALSE(db.GetListFileNames(out));

  ASSERT_TRUE(db.AddList("Chat"));
  ASSERT_TRUE(db.AddList("News"));
  out = {"stale"};
  EXPECT_FALSE(db.GetListMembers(out, 2)) << "a list without members";
  EXPECT_TRUE(out.empty());
  for (const char* a : {"a@example.org", "B@example.org", "c@example.org"}) ASSERT_TRUE(db.AddUser(a));
  ASSERT_TRUE(db.AddSubscriber("a@example.org", "Chat"));
  ASSERT_TRUE(db.AddSubscriber("b@example.org", "Chat"));
  ASSERT_TRUE(db.AddSubscriber("c@example.org", "News"));
  ASSERT_TRUE(db.AddListFile(1, "faq"));

  EXPECT_TRUE(db.GetListMembers(out, 2));
  EXPECT_EQ(Sorted(out), (std::vector<std::string>{"B@example.org", "a@example.org"}));
  EXPECT_TRUE(db.GetListNames(out));
  EXPECT_EQ(Sorted(out), (std::vector<std::string>{"Chat", "News"}));
  EXPECT_TRUE(db.GetUserEmailAddresses(out));
  EXPECT_EQ(out.size(), 3u);
  EXPECT_TRUE(db.GetListFileNames(out));
  EXPECT_EQ(out, std::vector<std::string>{"faq"});
}

TEST_F(DbTest, SubscriptionShortcuts) {
  ASSERT_TRUE(db.AddList("Chat"));
  ASSERT_TRUE(db.AddUser("a@example.org"));
  EXPECT_FALSE(db.AnySubscribers("Chat"));

  // Both the user and the list must exist beforehand: AddSubscriber creates neither.
  EXPECT_FALSE(db.AddSubscriber("nobody@example.org", "Chat"));
  EXPECT_FALSE(db.AddSubscriber("a@example.org", "NoList"));
  EXPECT_TRUE(db.AddSubscriber("A@EXAMPLE.ORG", "chat"));
  EXPECT_FALSE(db.AddSubscriber("a@example.org", "Chat")) << "already a member";
  EXPECT_EQ(Count("subscrib"), 1);
  EXPECT_TRUE(db.IsSubscribed("a@Example.org", "CHAT"));
  EXPECT_FALSE(db.IsSubscribed("b@example.org", "Chat"));
  EXPECT_TRUE(db.AnySubscribers("chat"));

  // The count goes up by one each time and the member's settings stay.
  CSubscriberRecord member(&db);
  ASSERT_TRUE(member.Get("a@example.org", "Chat"));
  // The member is found by address and list, then read again by its key before the edit. The
  // fields are set between BeginEdit and EndEdit, and reach the row with EndEdit.
  ASSERT_TRUE(member.GetByPrimaryKey(member, true, true));
  ASSERT_TRUE(member.BeginEdit());
  member.m_Banned = true;
  member.m_Digest = true;
  ASSERT_TRUE(member.EndEdit());
  EXPECT_TRUE(db.IncrementSubscriberTotal("a@example.org", "Chat"));
  EXPECT_TRUE(db.IncrementSubscriberTotal("A@example.org", "chat"));
  // This address is no member, so nothing is counted. The two calls before it name the same member
  // in different case, which gives the total of 2 read below.
  EXPECT_FALSE(db.IncrementSubscriberTotal("b@example.org", "Chat"));
  EXPECT_EQ(Value("select TOT_POST || ' ' || BANNED || ' ' || DIGEST from subscrib"), "2 1 1");

  EXPECT_TRUE(db.RemoveSubscriber("a@example.org", "CHAT"));
  // The row went with the first call, and removing a member who is not there returns false.
  EXPECT_FALSE(db.RemoveSubscriber("a@example.org", "Chat"));
  EXPECT_EQ(Count("subscrib"), 0);
  EXPECT_FALSE(db.AnySubscribers("Chat"));
}

TEST_F(DbTest, UserPropertiesByExactName) {
  ASSERT_TRUE(db.AddUser("a@example.org"));
  EXPECT_TRUE(db.SetUserProperty(1, "password", "one"));
  EXPECT_TRUE(db.SetUserProperty(1, "password", "two"));
  // Property names are compared with case, unlike addresses and list names. The second "password"
  // replaced the first value, while "Password" makes a row of its own, hence two rows.
  EXPECT_TRUE(db.SetUserProperty(1, "Password", "three"));
  EXPECT_EQ(Count("userprop"), 2);
  EXPECT_EQ(Value("select VALUE from userprop where PROP_NAME = 'password'"), "two");
  // A value that is too long is refused whole: it is not cut to fit, and the earlier value stays.
  EXPECT_FALSE(db.SetUserProperty(1, "password", std::string(81, 'x').c_str())) << "longer than the column";
  EXPECT_EQ(Value("select VALUE from userprop where PROP_NAME = 'password'"), "two");
}

TEST_F(DbTest, MessageIdQueries) {
  ASSERT_TRUE(db.AddArea("A"));  // area 2
  ASSERT_TRUE(db.AddArea("B"));  // area 3
  // Ids are unique over all areas: area A receives 4, 7, 9 and 12.
  for (int32_t id = 1; id <= 12; ++id) {
    // The ASSERT ties each id to the loop counter, so the expected lists below can name ids
    // outright. Those not in area A go to area B and leave gaps that the queries must step over.
    bool inA = id == 4 || id == 7 || id == 9 || id == 12;
    ASSERT_EQ(StoreMessage(&db, inA ? 2 : 3), id);
  }
  struct Case {
    int32_t from;
    int max;
    bool result;
    std::vector<int32_t> ids;
  };
  // The start is inclusive and need not exist: from 7 with at most 2 gives 7 and 9, and from 8
  // with at most 1 gives 9. The result says whether the area has an id at or after the start, even
  // if the maximum lets none through: 4 with 0 is true and empty, 13 is false.
  const std::vector<Case> cases = {
      {0, 100, true, {4, 7, 9, 12}}, {7, 2, true, {7, 9}}, {8, 1, true, {9}},
      {4, 0, true, {}},               {13, 5, false, {}},   {12, -1, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " max " + std::to_string(c.max));
    std::vector<int32_t> ids = {99};
    EXPECT_EQ(db.GetMessageIDs(ids, 2, c.from, c.max), c.result);
    EXPECT_EQ(ids, c.ids);
  }
  std::vector<int32_t> last = {99};
  EXPECT_TRUE(db.GetLastMessageIDs(last, 2, 3));
  // The highest three ids are chosen but returned in ascending order. Asking for 10 when there are
  // four gives all four.
  EXPECT_EQ(last, (std::vector<int32_t>{7, 9, 12}));
  EXPECT_TRUE(db.GetLastMessageIDs(last, 2, 10));
  EXPECT_EQ(last, (std::vector<int32_t>{4, 7, 9, 12}));
  EXPECT_FALSE(db.GetLastMessageIDs(last, 99, 3));
  EXPECT_TRUE(last.empty());
}

TEST_F(DbTest, MessageIdsBeforeTheDay) {
  ASSERT_TRUE(db.AddArea("A"));
  CTime now = CTime::GetCurrentTime();
  // The day begins at local midnight, so the messages are placed around that moment: one second
  // before it, exactly on it, and twelve hours after.
  CTime midnight(now.GetYear(), now.GetMonth(), now.GetDay(), 0, 0, 0);
  int32_t yesterday = StoreMessage(&db, 2, CTime(midnight.GetTime() - 1));
  StoreMessage(&db, 2, midnight);
  StoreMessage(&db, 2, CTime(midnight.GetTime() + 12 * 3600));
  int32_t older = StoreMessage(&db, 2, CTime(midnight.GetTime() - 40 * 86400));
  StoreMessage(&db, 1, CTime(midnight.GetTime() - 86400));  // another area

  std::vector<int32_t> ids;
  // Only the day of the given time counts. With now, the messages of midnight and noon belong to
  // today and are left out, whatever the hour of the run. The ids come in id order, not by date,
  // so the message 40 days old is last.
  EXPECT_TRUE(db.GetMessageIDsBeforeDate(ids, now, 2));
  EXPECT_EQ(ids, (std::vector<int32_t>{yesterday, older}));
  // Five seconds into yesterday. Yesterday's message is from that same day, so just the older one
  // is left.
  EXPECT_TRUE(db.GetMessageIDsBeforeDate(ids, CTime(midnight.GetTime() - 86400 + 5), 2));
  EXPECT_EQ(ids, std::vector<int32_t>{older});
  // 50 days back is before the oldest message of the area, and an empty result returns false.
  EXPECT_FALSE(db.GetMessageIDsBeforeDate(ids, CTime(midnight.GetTime() - 50 * 86400), 2));
}

TEST_F(DbTest, AddShortcuts) {
  // The name is trimmed and put in capitals before it is stored, so "Moderated" below is the same
  // area and is refused.
  EXPECT_TRUE(db.AddArea("  moderated  "));
  EXPECT_EQ(Value("select descr from areas where area_id = 2"), "MODERATED");
  EXPECT_FALSE(db.AddArea("Moderated"));
  // The first argument is the message id, stored as given although this test stores no message 5.
  // The file itself is entered under area 1.
  EXPECT_TRUE(db.AddListFile(5, "faq"));
  EXPECT_FALSE(db.AddListFile(6, "FAQ")) << "a request file of that name exists";
  EXPECT_EQ(Value("select FILE_ID || ' ' || AREA_ID || ' ' || MESSAGE_ID || ' ' || DESCR from listfile"),
            "1 1 5 faq");
  EXPECT_TRUE(db.AddUser("a@example.org"));
  // Addresses and list names are unique without regard to ASCII case, so the second spelling of
  // each is refused.
  EXPECT_FALSE(db.AddUser("A@example.org"));
  EXPECT_TRUE(db.AddList("Chat"));
  EXPECT_FALSE(db.AddList("CHAT"));
}
