// The record classes on a real engine: cursors, keyed add/update/delete, lists and their texts,
// areas, request files, aliases, users with properties and memberships, and what a failure in the
// middle of an operation leaves behind.
#include <gtest/gtest.h>

#include <functional>

#include "datastore/settings.h"
#include "datastore/tests/support/dbfixture.h"
#include "platform/registry/reg_key.h"
#include "platform/registry/registry.h"

namespace {

CTime Seconds(int64_t t) { return CTime(t); }

}  // namespace

// The database starts with one area, number 1. "b" and "c" become areas 2 and 3 and are stored in
// upper case, so the moves below run over three rows: 1, B, C.
TEST_F(DbTest, CursorOpenAndMoves) {
  for (const char* d : {"b", "c"}) ASSERT_TRUE(db.AddArea(d));

  CAreaRecord area(&db);
  // Both queries match no row. With true as the last argument an empty result is a failure. With
  // false the open succeeds and the cursor stands at both ends at once.
  EXPECT_FALSE(area.Open("select * from areas where area_id = 99", true, true));
  EXPECT_TRUE(area.Open("select * from areas where area_id = 99", true, false));
  EXPECT_TRUE(area.IsEOF());
  EXPECT_TRUE(area.IsBOF());

  // keepOpen false: the members hold the first row, and there is no cursor to move.
  ASSERT_TRUE(area.Open("select * from areas order by area_id", false, true));
  EXPECT_EQ(area.m_AreaId, 1);
  EXPECT_FALSE(area.IsRecordset());
  EXPECT_FALSE(area.MoveNext());

  ASSERT_TRUE(area.Open("select * from areas order by area_id", true, true));
  EXPECT_TRUE(area.IsRecordset());
  EXPECT_FALSE(area.IsBOF());
  EXPECT_TRUE(area.MoveNext());
  EXPECT_EQ(area.m_Descr, "B");
  EXPECT_TRUE(area.MoveLast());
  EXPECT_EQ(area.m_Descr, "C");
  // Stepping off the last row still succeeds and reaches the end position. Only a further MoveNext
  // from there fails. MovePrev from the first row behaves the same way at the other end.
  EXPECT_TRUE(area.MoveNext());
  EXPECT_TRUE(area.IsEOF());
  EXPECT_FALSE(area.MoveNext());
  EXPECT_TRUE(area.MoveFirst());
  EXPECT_EQ(area.m_AreaId, 1);
  EXPECT_TRUE(area.MovePrev());
  EXPECT_TRUE(area.IsBOF());
  // Positions count from 1, so 2 is area B and 4 is one past the three rows. The refused move
  // leaves the members holding row 2, which is why the copy below still reads "B".
  EXPECT_TRUE(area.SetAbsolutePosition(2));
  EXPECT_EQ(area.m_Descr, "B");
  EXPECT_FALSE(area.SetAbsolutePosition(4));

  // A copy never shares the cursor; both are destroyed once each.
  CAreaRecord copy(area);
  EXPECT_FALSE(copy.IsRecordset());
  EXPECT_EQ(copy.m_Descr, "B");
  // The target starts without a database. Assignment brings over the database pointer along with
  // the members, but not the cursor.
  CAreaRecord assigned(nullptr);
  assigned = area;
  EXPECT_FALSE(assigned.IsRecordset());
  EXPECT_EQ(assigned.GetDatabase(), &db);
  area.Close();
  EXPECT_FALSE(area.IsRecordset());
}

TEST_F(DbTest, KeyedAddUpdateDelete) {
  CAreaRecord chat(&db);
  chat.m_Descr = "Chat";
  ASSERT_TRUE(chat.Add());
  EXPECT_EQ(chat.m_AreaId, 2) << "the generated id is written back";
  CAreaRecord again(&db);
  again.m_Descr = "chat";
  // The 55 is a marker: an Add that is refused must leave the caller's id alone. "chat" is refused
  // because area names are compared without regard to case.
  again.m_AreaId = 55;
  EXPECT_FALSE(again.Add());
  EXPECT_EQ(again.m_AreaId, 55);
  EXPECT_EQ(Count("areas"), 2);
  chat.m_Descr = "request files";
  EXPECT_FALSE(chat.Update()) << "the name of area 1";
  chat.m_Descr = "TALK";
  EXPECT_TRUE(chat.Update());
  EXPECT_EQ(Value("select descr from areas where area_id = 2"), "TALK");

  // These are the first two users in an empty table, so they get the ids 1 and 2, and the queries
  // below can address a's row as USER_ID = 1.
  CUserRecord a(&db), b(&db);
  a.m_EmailAddr = "a@example.org";
  b.m_EmailAddr = "b@example.org";
  ASSERT_TRUE(a.Add());
  ASSERT_TRUE(b.Add());
  a.m_EmailAddr = "B@example.org";
  EXPECT_FALSE(a.Update()) << "two users would have one address";
  EXPECT_EQ(Value("select EMAIL_ADDR from users where USER_ID = 1"), "a@example.org");
  // The check for duplicates has to leave out the record's own row, or a user could never change
  // just the letter case of the address.
  a.m_EmailAddr = "A@Example.org";
  EXPECT_TRUE(a.Update()) << "the same address in other case";
  EXPECT_EQ(Value("select EMAIL_ADDR from users where USER_ID = 1"), "A@Example.org");

  // Delete through the record's own cursor, and by key.
  CAreaRecord cursor(&db);
  ASSERT_TRUE(cursor.Open("select * from areas where area_id = 2", true, true));
  EXPECT_TRUE(cursor.Delete());
  CAreaRecord byKey(&db);
  // Only the key is set here and no row was read. The cursor has already removed area 2, so a
  // delete that hits no row is reported as a failure.
  byKey.m_AreaId = 2;
  EXPECT_FALSE(byKey.Delete()) << "already gone";
  EXPECT_EQ(Count("areas"), 1);
}

TEST_F(DbTest, AddingAListMakesItsAreaTextsAndRow) {
  // A statistics value for the list exists before it is made.
  merrowtide::registry::Key stats;
  ASSERT_EQ(stats.Create(HKEY_LOCAL_MACHINE, MERROWTIDE_STATISTICS_KEY, KEY_ALL_ACCESS), ERROR_SUCCESS);
  const BYTE old[4] = {1, 2, 3, 4};
  // The value is named in upper case although the list is added as "Chat", matching the name its
  // area is stored under. Only the presence of the value matters to this test, not its bytes.
  ASSERT_EQ(RegSetValueEx(stats.get(), "CHAT", 0, REG_BINARY, old, sizeof old), ERROR_SUCCESS);

  CListRecord list(&db);
  list.m_Name = "Chat";
  ASSERT_TRUE(list.Add()) << LogText();
  EXPECT_EQ(list.m_AreaId, 2);
  EXPECT_EQ(Value("select descr from areas where area_id = 2"), "CHAT");
  // The three texts are stored as messages 1, 2 and 3 of the new area, and both marks in the row
  // start at 3, the highest id used so far.
  EXPECT_EQ(Value("select WEL_ID || ' ' || HEAD_ID || ' ' || FOOT_ID || ' ' || LHMP || ' ' || DHMP from listname"),
            "1 2 3 3 3");
  // Each number gives at least one digit, so three characters in total can only mean the ids 1, 2
  // and 3, in that order.
  EXPECT_EQ(std::to_string(list.m_WelId) + std::to_string(list.m_HeadId) + std::to_string(list.m_FootId), "123");
  // The row holds 3 while the object still holds 0, so code that needs the stored marks after an
  // Add has to read the list again.
  EXPECT_EQ(list.m_Lhmp, 0) << "the object's marks are left as they were";
  EXPECT_EQ(Value("select count(*) from messages where area_id = 2"), "3");

  const std::string texts[] = {GetDefaultWelcome(), GetDefaultHeader(), GetDefaultFooter()};
  for (int32_t id = 1; id <= 3; ++id) {
    CMessageRecord text(&db);
    ASSERT_TRUE(text.Get(2, id));
    // With no header fields the body is the whole default text, so the comparison below covers
    // everything that was stored.
    EXPECT_TRUE(text.m_Message.fields.empty());
    EXPECT_EQ(text.m_Message.body, texts[id - 1]) << "text " << id;
  }
  // The length pins the text, so any edit to the default welcome has to change this number as
  // well. The placeholder <listname> is part of the stored text: Add does not fill in the list's
  // name.
  EXPECT_EQ(GetDefaultWelcome().size(), 1804u);
  EXPECT_NE(GetDefaultWelcome().find(" SET MAIL <listname>      -- Reverse the NOMAIL setting (default).\n"),
            std::string::npos);

  DWORD type = 0;
  // No buffer is passed, since only the existence of the value is asked for. The key was opened
  // before the Add and sees the change.
  EXPECT_EQ(RegQueryValueEx(stats.get(), "CHAT", nullptr, &type, nullptr, nullptr), ERROR_FILE_NOT_FOUND)
      << "the list's statistics were not reset";

  // A second list of that name, in any case, writes nothing.
  CListRecord twin(&db);
  twin.m_Name = "chat";
  EXPECT_FALSE(twin.Add());
  EXPECT_EQ(Count("areas"), 2);
  EXPECT_EQ(Count("messages"), 3);
  EXPECT_EQ(Count("listname"), 1);
}

TEST_F(DbTest, FailureInTheMiddleLeavesNothingHalfWritten) {
  // The texts cannot be stored: the list leaves no area behind that would block its name.
  ASSERT_TRUE(db.ExecuteSQL("drop table messages"));
  // The log is emptied first so that any line found after AddList comes from that call.
  ClearLog();
  EXPECT_FALSE(db.AddList("New"));
  EXPECT_FALSE(LogLines().empty());
  EXPECT_EQ(Count("areas"), 1);
  EXPECT_EQ(Count("listname"), 0);
  // With the table back, the same name must be accepted. An area left over from the failed attempt
  // would make this second AddList fail.
  ASSERT_TRUE(db.CreateMessagesTable());
  EXPECT_TRUE(db.AddList("New"));

  // A user whose memberships cannot be removed stays whole, with its password.
  ASSERT_TRUE(db.AddUser("a@example.org"));
  ASSERT_TRUE(db.AddSubscriber("a@example.org", "New"));
  ASSERT_TRUE(db.SetUserProperty(1, "password", "secret"));
  CAliasRecord alias(&db);
  alias.m_AliasName = "al@example.org";
  alias.m_UserId = 1;
  ASSERT_TRUE(alias.Add());
  // Renaming the table makes the delete fail but keeps the alias row, so the same delete can be
  // tried again once the name is restored. Dropping the table would lose the row.
  ASSERT_TRUE(db.ExecuteSQL("alter table alias rename to alias_kept"));
  CUserRecord user(&db);
  ASSERT_TRUE(user.Get("a@example.org"));
  EXPECT_FALSE(user.Delete());
  EXPECT_EQ(Count("users"), 1);
  EXPECT_EQ(Count("subscrib"), 1);
  EXPECT_EQ(Count("userprop"), 1);
  ASSERT_TRUE(db.ExecuteSQL("alter table alias_kept rename to alias"));
  // The same object is used again: a failed Delete leaves the record able to repeat the operation,
  // which now clears all four tables.
  EXPECT_TRUE(user.Delete());
  for (const char* table : {"users", "subscrib", "userprop", "alias"}) EXPECT_EQ(Count(table), 0) << table;
}

TEST_F(DbTest, ListRenamesAndDeletes) {
  ASSERT_TRUE(db.AddList("Chat"));  // area 2
  ASSERT_TRUE(db.AddList("News"));  // area 3
  struct Case {
    const char* from;
    const char* to;
    bool ok;
  };
  // The cases run in order and build on each other. The first turns Chat into Talk, the second is
  // refused because News already has that name in other case, and the third changes only the case
  // of a list's own name.
  const std::vector<Case> cases = {{"Chat", "Talk", true}, {"Talk", "NEWS", false}, {"News", "news", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    CListRecord list(&db);
    ASSERT_TRUE(list.Get(c.from));
    list.m_Name = c.to;
    EXPECT_EQ(list.Update(), c.ok);
    CListRecord check(&db);
    EXPECT_TRUE(check.Get(c.ok ? c.to : c.from));
    // Get finds a list in any letter case, so only this exact comparison shows that "news" was
    // really written, or that a refused rename left the old spelling.
    EXPECT_EQ(check.m_Name, c.ok ? c.to : c.from);
  }
  // The renamed list keeps its area's old name, which blocks a new list of the old name.
  EXPECT_EQ(Value("select descr from areas where area_id = 2"), "CHAT");
  EXPECT_FALSE(db.AddList("Chat"));

  // Deleting a list whose area row is gone still removes its members and messages.
  ASSERT_TRUE(db.AddUser("a@example.org"));
  ASSERT_TRUE(db.AddSubscriber("a@example.org", "Talk"));
  ASSERT_TRUE(db.ExecuteSQL("delete from areas where area_id = 2"));
  CListRecord talk(&db);
  ASSERT_TRUE(talk.Get("Talk"));
  // The result is false because the area row is missing, yet the list, its members and its
  // messages are gone. A false from this Delete therefore does not mean that nothing was deleted.
  EXPECT_FALSE(talk.Delete());
  EXPECT_EQ(Count("listname", "area_id = 2"), 0);
  EXPECT_EQ(Count("subscrib"), 0);
  EXPECT_EQ(Count("messages", "area_id = 2"), 0);
  // The three default texts of the other list must survive, which shows that the messages are
  // deleted by area.
  EXPECT_EQ(Count("messages", "area_id = 3"), 3);

  CListRecord news(&db);
  ASSERT_TRUE(news.Get("news"));
  EXPECT_TRUE(news.Delete());
  EXPECT_EQ(Count("areas"), 1);
  EXPECT_EQ(Count("messages"), 0);
}

TEST_F(DbTest, ListColumnsRoundTrip) {
  ASSERT_TRUE(db.AddList("Chat"));
  CListRecord list(&db);
  ASSERT_TRUE(list.Get("Chat"));
  list.m_PopName = "chat-pop";
  // The quote and the semicolon would break a statement built by plain joining, so the value must
  // reach the table as data.
  list.m_Password = "p'w;d";
  list.m_AdminId = "owner@example.org";
  list.m_Moderator = "mod@example.org";
  list.m_ListType = "M";
  list.m_DigestOk = true;
  list.m_SubsOk = false;
  list.m_DThresh = 7;
  list.m_ErrorsTo = "errors@example.org";
  list.m_NonPost = true;
  list.m_SubPost = false;
  // The numbers 11 to 16 and the 7 above all differ, so two columns exchanged on the way would
  // show up below. The marks need not match stored messages.
  list.m_Lhmp = 11;
  list.m_Dhmp = 12;
  list.m_PThresh = 13;
  list.m_ListSubOk = true;
  list.m_SizeLimit = true;
  list.m_UpperLimit = 14;
  list.m_DigestType = "H";
  list.m_DigestVol = 15;
  list.m_DigestSent = Seconds(1000000000);
  list.m_ConfirmSub = true;
  list.m_Probing = true;
  list.m_ProbeFreq = 16;
  list.m_ProbeSent = Seconds(1100000000);
  ASSERT_TRUE(list.Update()) << LogText();

  CListRecord back(&db);
  ASSERT_TRUE(back.Get(list.m_AreaId));
  EXPECT_EQ(back.m_PopName, "chat-pop");
  EXPECT_EQ(back.m_Password, "p'w;d");
  EXPECT_EQ(back.m_AdminId + back.m_Moderator + back.m_ListType + back.m_ErrorsTo + back.m_DigestType,
            "owner@example.orgmod@example.orgMerrors@example.orgH");
  EXPECT_TRUE(back.m_DigestOk && !back.m_SubsOk && back.m_NonPost && !back.m_SubPost && back.m_ListSubOk &&
              back.m_SizeLimit && back.m_ConfirmSub && back.m_Probing);
  EXPECT_EQ(std::vector<int32_t>({back.m_DThresh, back.m_Lhmp, back.m_Dhmp, back.m_PThresh, back.m_UpperLimit,
                                  back.m_DigestVol, back.m_ProbeFreq}),
            std::vector<int32_t>({7, 11, 12, 13, 14, 15, 16}));
  EXPECT_EQ(back.m_DigestSent.GetTime(), 1000000000);
  EXPECT_EQ(back.m_ProbeSent.GetTime(), 1100000000);
  // Names exchanged in both the writing and the reading would cancel out in a round trip. Reading
  // the raw columns catches that, and the two flags are given opposite values for it. It also
  // shows that flags are stored as 0 and 1.
  EXPECT_EQ(Value("select SUB_POST || ' ' || NON_POST from listname"), "0 1");
}

TEST_F(DbTest, RequestFilesAndAliases) {
  CMessageRecord text(&db, "Subject: FAQ\n\nQuestions and answers.\n");
  text.m_AreaId = 1;
  ASSERT_TRUE(text.Add());
  // The file entry refers to its text by message id, which is known only once the text has been
  // added.
  ASSERT_TRUE(db.AddListFile(text.m_MessageId, "faq"));

  CListFileRecord file(&db);
  CMessageRecord got(&db);
  ASSERT_TRUE(file.Get("FAQ", got));
  EXPECT_EQ(file.m_Descr, "faq");
  EXPECT_EQ(got.m_Message.body, "Questions and answers.\n");
  EXPECT_FALSE(file.Get("rules", got));
  ASSERT_TRUE(file.Get("faq"));
  EXPECT_TRUE(file.Delete());
  EXPECT_EQ(Count("listfile"), 0);
  // Deleting the file entry also deletes the message it refers to, so the table is empty again.
  EXPECT_EQ(Count("messages"), 0) << "the file's text stays behind";

  // There are no messages 7 and 8 at this point: an entry can be added, read by name and renamed
  // without its text existing.
  ASSERT_TRUE(db.AddListFile(7, "rules"));
  ASSERT_TRUE(db.AddListFile(8, "help"));
  CListFileRecord rules(&db);
  ASSERT_TRUE(rules.Get("rules"));
  rules.m_Descr = "HELP";
  EXPECT_FALSE(rules.Update()) << "another file has that name";
  rules.m_Descr = "Rules2";
  EXPECT_TRUE(rules.Update());
  ASSERT_TRUE(rules.Get("RULES2"));
  EXPECT_EQ(rules.m_MessageId, 7);

  CAliasRecord alias(&db);
  alias.m_AliasName = "Info@Example.org";
  // The users table is empty here, so an alias may point to a user id that does not exist.
  alias.m_UserId = 3;
  ASSERT_TRUE(alias.Add());
  CAliasRecord twin(&db);
  twin.m_AliasName = "INFO@example.org";
  EXPECT_FALSE(twin.Add());
  CAliasRecord found(&db);
  ASSERT_TRUE(found.Get("info@EXAMPLE.org"));
  EXPECT_EQ(found.m_UserId, 3);
  EXPECT_EQ(found.m_AliasName, "Info@Example.org");
  // Update refuses even an alias that was just read and not changed, while Delete works on the
  // same object.
  EXPECT_FALSE(found.Update());
  EXPECT_TRUE(found.Delete());
  EXPECT_FALSE(found.Get("info@example.org"));
}

TEST_F(DbTest, UsersPropertiesAndMemberships) {
  ASSERT_TRUE(db.AddList("Chat"));

  // A membership for an address without a user makes the user.
  CSubscriberRecord member(&db);
  EXPECT_FALSE(member.m_Banned || member.m_NoPost || member.m_NoMail || member.m_Conceal || member.m_Repro ||
               member.m_Digest || member.m_Ack);
  // The membership date defaults to the moment the record is made. Two seconds are allowed for the
  // time between that and this check.
  EXPECT_LE(std::abs(member.m_SubDate.GetTime() - CTime::GetCurrentTime().GetTime()), 2);
  member.m_AreaId = 2;
  member.m_Repro = true;
  member.m_Ack = true;
  member.m_SubDate = Seconds(1200000000);
  EXPECT_TRUE(member.Add("New@Example.org"));
  // The second attempt runs on a temporary copy with the address in other case. The counts below
  // show that it added neither a user nor a membership.
  EXPECT_FALSE(CSubscriberRecord(member).Add("new@example.org")) << "already a member";
  EXPECT_EQ(Count("users"), 1);
  EXPECT_EQ(Count("subscrib"), 1);
  CSubscriberRecord back(&db);
  ASSERT_TRUE(back.Get("NEW@example.org", "chat"));
  EXPECT_TRUE(back.m_Repro && back.m_Ack && !back.m_NoMail && !back.m_Conceal);
  EXPECT_EQ(back.m_SubDate.GetTime(), 1200000000);
  EXPECT_FALSE(back.Get("new@example.org", "NoList"));

  // A user that cannot be made (its address is longer than the column) leaves subscrib alone.
  CSubscriberRecord tooLong(&db);
  tooLong.m_AreaId = 2;
  // The address has 75 + 12 = 87 characters, and the column takes 80.
  EXPECT_FALSE(tooLong.Add((std::string(75, 'x') + "@example.org").c_str()));
  EXPECT_EQ(Count("users"), 1);
  EXPECT_EQ(Count("subscrib"), 1);

  // Properties: names trimmed and lower-cased, kept when dropped from the map.
  CUserRecord user(&db);
  ASSERT_TRUE(user.Get("new@example.org"));
  // The value is trimmed like the name, so "  s3cret " is kept as "s3cret".
  user.SetField(" Password ", "  s3cret ");
  user["Home"] = "/home/new";
  EXPECT_EQ(user.GetField("password"), "s3cret");
  ASSERT_TRUE(user.Update());
  CUserRecord loaded(&db);
  ASSERT_TRUE(loaded.Get(user.m_UserId));
  EXPECT_EQ(std::string(loaded["PASSWORD"]), "s3cret");
  // Update writes the properties in the map and does not remove stored ones that are absent from
  // it, so erasing an entry here leaves its row in userprop.
  loaded.m_Properties.erase("home");
  ASSERT_TRUE(loaded.Update());
  CUserRecord again(&db);
  ASSERT_TRUE(again.Get("new@example.org"));
  EXPECT_EQ(again.GetField("home"), "/home/new");

  // A property that cannot be stored fails the update, and the user's row stays as it was.
  again.m_EmailAddr = "renamed@example.org";
  // The new address is valid by itself. It must still not be stored, because the row and its
  // properties are written together or not at all.
  again.SetField("password", std::string(81, 'p'));
  EXPECT_FALSE(again.Update());
  EXPECT_EQ(Value("select EMAIL_ADDR from users"), "New@Example.org");
  EXPECT_EQ(Value("select VALUE from userprop where PROP_NAME = 'password'"), "s3cret");

  CUserRecord twin(&db);
  twin.m_EmailAddr = "NEW@EXAMPLE.ORG";
  EXPECT_FALSE(twin.Add());
}

TEST_F(DbTest, TextsLongerThanTheirColumnAreRefusedWhole) {
  struct Case {
    const char* what;
    std::function<bool(CMerrowtideDatabaseManager&)> write;
    const char* table;
  };
  // The texts of 81 characters are one over the limit; for the address that is 69 + 12. The last
  // case sets a list type of two characters, which AddList cannot do, so it fills a record itself.
  const std::vector<Case> cases = {
      {"address of 81", [](auto& d) { return d.AddUser((std::string(69, 'a') + "@example.org").c_str()); }, "users"},
      {"list name of 81", [](auto& d) { return d.AddList(std::string(81, 'L').c_str()); }, "listname"},
      {"area of 81", [](auto& d) { return d.AddArea(std::string(81, 'A').c_str()); }, "areas"},
      {"list type of 2",
       [](auto& d) {
         CListRecord l(&d);
         l.m_Name = "Typed";
         l.m_ListType = "UU";
         return l.Add();
       },
       "listname"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    long before = Count(c.table);
    ClearLog();
    EXPECT_FALSE(c.write(db));
    // The word in the log tells a refusal for length from any other failure that would also return
    // false.
    EXPECT_NE(LogText().find("refused"), std::string::npos) << LogText();
    EXPECT_EQ(Count(c.table), before);
  }
  EXPECT_EQ(Count("areas"), 1) << "a refused list left its area";
  // The other side of the limit: 68 + 12 = 80 characters are accepted.
  EXPECT_TRUE(db.AddUser((std::string(68, 'a') + "@example.org").c_str())) << "80 characters fit";
}

// Rows written with ids of their own by the engine's own client (what a migration or an SQL
// script does): the next add through the data store takes the next free id at once, and the
// table's id generation goes on after it for the next writer.
TEST_F(DbTest, RowsWrittenWithTheirOwnIdsLeaveTheNextAddAFreeId) {
  struct Case {
    const char* table;
    const char* rows;  // written apart from the data store
    std::function<bool(CMerrowtideDatabaseManager&, int32_t*)> add;
    int32_t id;  // the id the add gets
    const char* byDefault;  // a row the engine's client adds leaving the id to the engine ("" if none)
  };
  // The expected id is one above the highest in the table, and gaps are not filled: users 1, 2 and
  // 7 give 8, listfile 1 and 5 give 6, messages 1 and 9 give 10. Areas already holds row 1, so the
  // inserted rows start at 2 and the add gets 5.
  const std::vector<Case> cases = {
      {"users", "insert into users (USER_ID, EMAIL_ADDR) values (1, 'a@x'), (2, 'b@x'), (7, 'c@x')",
       [](auto& d, int32_t* id) {
         CUserRecord u(&d);
         u.m_EmailAddr = "new@x";
         bool ok = u.Add();
         *id = u.m_UserId;
         return ok;
       },
       8, "insert into users (EMAIL_ADDR) values ('later@x')"},
      {"areas", "insert into areas (AREA_ID, DESCR) values (2, 'B'), (3, 'C'), (4, 'D')",
       [](auto& d, int32_t* id) {
         CAreaRecord a(&d);
         a.m_Descr = "new";
         bool ok = a.Add();
         *id = a.m_AreaId;
         return ok;
       },
       5, "insert into areas (DESCR) values ('LATER')"},
      {"listfile", "insert into listfile (FILE_ID, AREA_ID, MESSAGE_ID, DESCR) values (1, 1, 1, 'a'), (5, 1, 2, 'b')",
       [](auto& d, int32_t* id) {
         CListFileRecord f(&d);
         f.m_AreaId = 1;
         f.m_MessageId = 3;
         f.m_Descr = "new";
         bool ok = f.Add();
         *id = f.m_FileId;
         return ok;
       },
       6, "insert into listfile (AREA_ID, MESSAGE_ID, DESCR) values (1, 4, 'later')"},
      {"messages", "insert into messages (AREA_ID, MESSAGE_ID, MSG_DATA) values (1, 1, 'x'), (1, 9, 'y')",
       [](auto& d, int32_t* id) {
         CMessageRecord m(&d, "Subject: new\n\nbody\n");
         m.m_AreaId = 1;
         bool ok = m.Add();
         *id = m.m_MessageId;
         return ok;
       },
       10, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    std::string error;
    // The rows go in through the server instance and not through db, so the data store is not told
    // which ids are taken.
    ASSERT_TRUE(m_instance->Query(c.rows, nullptr, &error)) << error;
    long before = Count(c.table);
    ClearLog();
    int32_t id = 0;
    EXPECT_TRUE(c.add(db, &id)) << LogText();
    EXPECT_EQ(id, c.id);
    // An add that first collided and then tried again could end with the right id too. The empty
    // log rules that out.
    EXPECT_EQ(LogText(), "") << "the add failed on the way";
    EXPECT_EQ(Count(c.table), before + 1);
    if (*c.byDefault != '\0') {
      // The engine chooses the id here. If its generation had not moved past the id just added,
      // this insert would run into an id in use.
      ASSERT_TRUE(m_instance->Query(c.byDefault, nullptr, &error)) << error;
      EXPECT_EQ(Count(c.table), before + 2);
    }
  }
}
