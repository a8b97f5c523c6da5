// Every control command through the dispatcher, on a real database, with the replies received by
// aiosmtpd and read by Python's email package: one table of command mails and what must come of
// each (the replies' recipients, subjects and texts, the change in the database, the all-lists
// incoming count), then the cases that need more than one mail (confirmations), the senders that
// get nothing, writes the database refuses, and a large command mail.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "listserver/commands.h"
#include "listserver/control_thread.h"
#include "listserver/request_files.h"
#include "listserver/templates.h"
#include "listserver/tests/control_test_support.h"

namespace {

namespace lt = merrowtide::listserver::test;
using lt::ControlMail;
using lt::kControlAddress;
using lt::ParsedReply;

// One reply that must arrive: its addressee, its Subject (nullopt: none at all) and texts its
// body holds ("" in place of a text: the body must be empty).
struct Expect {
  std::string to;
  std::optional<std::string> subject;
  std::vector<std::string> bodyHas;
  std::vector<std::string> bodyLacks = {};
  std::map<std::string, std::string> fields = {};  // further header fields and their values
};

class CommandsTest : public lt::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    if (HasFatalFailure()) return;
    for (const char* name : {"alpha", "closed", "guarded", "nodig", "hidden", "empty", "bare"}) AddList(name);
    UpdateList("alpha", [](CListRecord& l) { l.m_DigestOk = true; });
    UpdateList("closed", [](CListRecord& l) { l.m_SubsOk = false; });
    UpdateList("guarded", [](CListRecord& l) { l.m_ConfirmSub = true; });
    UpdateList("nodig", [](CListRecord& l) { l.m_DigestOk = false; });
    UpdateList("hidden", [](CListRecord& l) { l.m_DigestOk = false; });
    UpdateList("bare", [](CListRecord& l) { l.m_WelId = 999999; });  // its welcome text is gone
    Subscribe("ann@example.org", "alpha");
    Subscribe("cat@example.org", "alpha", /*conceal=*/true);
    Subscribe("ann@example.org", "nodig");
    Subscribe("cat@example.org", "hidden", /*conceal=*/true);
    Subscribe("ann@example.org", "guarded");

    // Two postings on alpha for history, and a request file.
    CListRecord alpha = List("alpha");
    for (const char* subject : {"First post 100% sure", "Second post"}) {
      CMessageRecord m(&g_DatabaseManager,
                       std::string_view(std::string("From: Poster <poster@example.org>\nTo: alpha@lists.test\nSubject: ") +
                                        subject + "\nDate: Mon, 05 Jan 2026 10:20:30 GMT\n\nbody of " + subject + "\n"));
      m.m_AreaId = alpha.m_AreaId;
      ASSERT_TRUE(m.Add());
    }
    CMessageRecord faq(&g_DatabaseManager, std::string_view("Subject: faq\n\nThe FAQ for %recipientname%.\n"));
    faq.m_AreaId = 1;
    ASSERT_TRUE(faq.Add());
    ASSERT_TRUE(g_DatabaseManager.AddListFile(faq.m_MessageId, "FAQ"));
    ReloadRequestFiles();
  }

  // Dispatches one mail; the replies that came of it, read by Python.
  std::vector<ParsedReply> Dispatch(const std::string& mail) {
    const int before = sink_.MessageCount();
    EXPECT_EQ(DispatchControlMessage(CMessageText(std::string_view(mail)), runtime_), TRUE);
    // Each reply is accepted by the sink before the send returns, so the count is final here.
    return lt::ParseReplies(sink_, before + 1, sink_.MessageCount());
  }

  void CheckReplies(const std::vector<ParsedReply>& got, const std::vector<Expect>& expected) {
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE("reply " + std::to_string(i + 1));
      const ParsedReply& r = got[i];
      EXPECT_EQ(r.defects, 0);
      EXPECT_EQ(r.Field("To"), expected[i].to);
      EXPECT_EQ(r.envelope, (std::vector<std::string>{kControlAddress, expected[i].to}));
      EXPECT_EQ(r.Field("From"), kControlAddress);
      EXPECT_EQ(r.Field("X-Loop"), kControlAddress);
      EXPECT_TRUE(r.Has("Date"));
      if (expected[i].subject) EXPECT_EQ(r.Field("Subject"), *expected[i].subject);
      else EXPECT_FALSE(r.Has("Subject")) << r.Field("Subject");
      for (const std::string& text : expected[i].bodyHas) {
        if (text.empty()) EXPECT_EQ(r.body, "");
        else EXPECT_NE(r.body.find(text), std::string::npos) << "missing: " << text << "\nin:\n" << r.body;
      }
      for (const std::string& text : expected[i].bodyLacks)
        EXPECT_EQ(r.body.find(text), std::string::npos) << "present: " << text << "\nin:\n" << r.body;
      for (const auto& [name, value] : expected[i].fields) EXPECT_EQ(r.Field(name), value) << name;
    }
  }

  static std::string CodeIn(const std::string& body) { return lt::ConfirmationCode(body); }
};

TEST_F(CommandsTest, EachCommandGetsItsReplyChangeAndCount) {
  struct Case {
    const char* name;
    std::string from;
    std::string body;
    std::vector<Expect> replies;
    int incoming;  // the change of the all-lists incoming count
    std::function<void()> check = nullptr;
  };
  const std::string ann = "ann@example.org";
  const std::vector<Case> cases = {
      // Help and the keywords' reading: capitals, blanks and quoting marks in front.
      {"help", "Ann <ANN@Example.org>", "help\n",
       {{ann, "Help for Merrowtide", {"Merrowtide supports the following commands:", "\tHISTORY <count><listname>"}}}, 1},
      {"quoted, capitals", ann, ">>   HELP me\n", {{ann, "Help for Merrowtide", {"Merrowtide supports"}}}, 1},

      // Subscribe.
      {"subscribe an open list", "dan@example.org", "subscribe ALPHA\n",
       {{"dan@example.org", "Welcome to alpha", {"Welcome to the list."}}}, 1,
       [&] {
         auto s = Subscription("dan@example.org", "alpha");
         ASSERT_TRUE(s);
         EXPECT_TRUE(s->m_Conceal && s->m_Repro);
         EXPECT_FALSE(s->m_NoMail || s->m_Digest || s->m_Ack || s->m_Banned || s->m_NoPost);
       }},
      {"letters right after the keyword name the list", "eli@example.org", "subscribealpha\n",
       {{"eli@example.org", "Welcome to alpha", {}}}, 1, [&] { EXPECT_TRUE(Subscription("eli@example.org", "alpha")); }},
      {"welcome message missing: built-in text with the new member's settings", "fay@example.org", "subscribe bare\n",
       {{"fay@example.org", "Welcome to bare",
         {"Welcome to the bare Mailing List.", "postings:\tNo\n", "queries:\tYes\n", "Digest mode:\t\t\t\t\tNo\n",
          "to you:\t\tYes\n", "postings to you:\tYes\n"}}},
       1},
      {"a member subscribing again, no template: nothing", ann, "subscribe alpha\n", {}, 1},
      {"a list closed to subscriptions", "gus@example.org", "subscribe closed\n",
       {{"gus@example.org", "closed does not accept new subscribers",
         {"The closed mailing list does not allow automatic subscription requests."}}},
       1, [&] { EXPECT_FALSE(Subscription("gus@example.org", "closed")); }},
      {"a list that does not exist", ann, "subscribe NoSuch\n",
       {{ann, std::nullopt, {"Unable to process request because nosuch,\ndoes not exist at this site!"}}}, 0},
      {"no list name", ann, "subscribe\n",
       {{ann, std::nullopt, {"Unable to process request because <Blank>,\ndoes not exist at this site!"}}}, 0},
      {"words after a named address: no address at all", "hal@example.org", "subscribe alpha ivy@example.org please\n",
       {}, 0, [&] { EXPECT_FALSE(Subscription("ivy@example.org please", "alpha")); }},

      // Unsubscribe and signoff.
      {"unsubscribe a member", ann, "unsubscribe nodig\n",
       {{ann, "Subscriber removal", {"You have been successfully removed from the nodig mailing list."}}}, 1,
       [&] { EXPECT_FALSE(Subscription("ann@example.org", "nodig")); }},
      {"signoff of a non-member", "joe@example.org", "signoff alpha\n",
       {{"joe@example.org", "User is not subscribed", {"Unable to remove joe@example.org from list\n alpha because user is not a member!"}}},
       1},
      {"unsubscribe from a list that does not exist", ann, "unsubscribe nosuch\n",
       {{ann, std::nullopt, {"does not exist at this site!"}}}, 0},

      // Review: concealed members are not shown.
      {"review", "zed@example.org", "review alpha\n",
       {{"zed@example.org", "Members of list alpha",
         {"currently subscribed to the alpha mailing list.", "\nSubscribers for this list:\n", "\nann@example.org\n"},
         {"cat@example.org", "Sorry, there are no subscribers"}}},
       1},
      {"review, every member concealed", "zed@example.org", "review hidden\n",
       {{"zed@example.org", "Members of list hidden",
         {"\nSorry, there are no subscribers available for this\nmailing list."}, {"cat@example.org", "Subscribers for"}}},
       1},
      {"review of a list that does not exist", "zed@example.org", "review nosuch\n",
       {{"zed@example.org", "Members of list nosuch", {"List nosuch does not exist at this site!"}}}, 1},

      // Query.
      {"query by a member", ann, "query alpha\n",
       {{ann, "Request for information",
         {"Your current settings for the alpha are:", "Email Address:\t\t\t\t\tann@example.org", "Banned from this list:"}}},
       1},
      {"query by a non-member", "kim@example.org", "query alpha\n",
       {{"kim@example.org", "Request for information", {"kim@example.org was not found in our members list."}}}, 1},
      {"query of a list that does not exist", ann, "query nosuch\n",
       {{ann, "Request for information", {"Unable to process request because nosuch,"}}}, 0},

      // The set commands, each way.
      {"set nomail", ann, "set nomail alpha\n",
       {{ann, "Mail status changed to No", {"\"Mail/No mail\" setting for alpha was successful."}}}, 1,
       [&] { EXPECT_TRUE(Subscription("ann@example.org", "alpha").value().m_NoMail); }},
      {"set mail", ann, "set mail alpha\n", {{ann, "Mail status changed to Yes", {}}}, 1,
       [&] { EXPECT_FALSE(Subscription("ann@example.org", "alpha").value().m_NoMail); }},
      {"set conceal", ann, "set conceal alpha\n",
       {{ann, "Conceal status changed to Yes", {"\"Conceal\" setting for alpha"}}}, 1,
       [&] { EXPECT_TRUE(Subscription("ann@example.org", "alpha").value().m_Conceal); }},
      {"set noconceal", ann, "set noconceal alpha\n", {{ann, "Conceal status changed to No", {}}}, 1,
       [&] { EXPECT_FALSE(Subscription("ann@example.org", "alpha").value().m_Conceal); }},
      {"set norepro", ann, "set norepro alpha\n", {{ann, "Repro status changed to No", {"\"Repro\" setting"}}}, 1,
       [&] { EXPECT_FALSE(Subscription("ann@example.org", "alpha").value().m_Repro); }},
      {"set repro", ann, "set repro alpha\n", {{ann, "Repro status changed to Yes", {}}}, 1,
       [&] { EXPECT_TRUE(Subscription("ann@example.org", "alpha").value().m_Repro); }},
      {"set digest", ann, "set digest alpha\n", {{ann, "Digest status changed to Yes", {"\"Digest\" setting in alpha"}}},
       1, [&] { EXPECT_TRUE(Subscription("ann@example.org", "alpha").value().m_Digest); }},
      {"set nodigest", ann, "set nodigest alpha\n", {{ann, "Digest status changed to No", {}}}, 1,
       [&] { EXPECT_FALSE(Subscription("ann@example.org", "alpha").value().m_Digest); }},
      {"set ack", ann, "set ack alpha\n", {{ann, "Ack status changed to Yes", {"\"Acknowledgement\" setting for alpha"}}},
       1, [&] { EXPECT_TRUE(Subscription("ann@example.org", "alpha").value().m_Ack); }},
      {"set noack", ann, "set noack alpha\n", {{ann, "Ack status changed to No", {}}}, 1,
       [&] { EXPECT_FALSE(Subscription("ann@example.org", "alpha").value().m_Ack); }},
      {"set digest on a list without digests", "cat@example.org", "set digest hidden\n",
       {{"cat@example.org", std::nullopt, {"Mailing list hidden does not support digests."}}}, 1,
       [&] { EXPECT_FALSE(Subscription("cat@example.org", "hidden").value().m_Digest); }},
      {"set by a non-member: nothing, and the line still counts as a command", "kim@example.org", "set mail alpha\n", {},
       0},
      {"set digest by a non-member: nothing either", "kim@example.org", "set digest alpha\n", {}, 0},

      // History: the postings, not the list's welcome, header and footer texts.
      {"history", "kim@example.org", "history 10 alpha\n",
       {{"kim@example.org", "History request",
         {"#1  From: poster@example.org", "Subject: First post 100% sure", "body of Second post",
          "********** Message #2 **********"},
         {"example header", "example footer", "Welcome to the list."},
         {{"Reply-To", "alpha@lists.test"}, {"Precedence", "bulk"}}}},
       1},
      {"history of a list that holds only its own texts", "kim@example.org", "history 10 hidden\n",
       {{"kim@example.org", "History request",
         {"Unable to complete your request.  There are not any messages in list\nhidden.\""}}},
       1},
      {"history over MaxHistoryCount", "kim@example.org", "history 101 alpha\n", {}, 0},
      {"history without a list name", "kim@example.org", "history 10\n", {}, 0},
      {"history of a list that does not exist", "kim@example.org", "history 10 nosuch\n", {}, 0},

      // Request files, by "get" and by their bare description.
      {"get", "kim@example.org", "get FAQ\n",
       {{"kim@example.org", "Request for information", {"The FAQ for kim@example.org."}, {},
         {{"Reply-To", kControlAddress}}}},
       1},
      {"a bare description", "kim@example.org", "  faq  \n",
       {{"kim@example.org", "Request for information", {"The FAQ for kim@example.org."}}}, 1},
      {"get of an unknown file: no reply, yet a command", "kim@example.org", "get nothing\n", {}, 0},

      // Several commands in one mail, in order; quit ends the list.
      {"several commands, then quit", "lee@example.org", "query alpha\n\nhelp\nquit\nhelp\n",
       {{"lee@example.org", "Request for information", {}}, {"lee@example.org", "Help for Merrowtide", {}}}, 2},
      {"quit first", "lee@example.org", "quit\nhelp\n", {}, 0},
  };
  // The database and the counts are checked after each mail; the replies, read by Python in one
  // run, at the end.
  std::vector<std::pair<int, int>> ranges;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t incomingBefore = AllListsIncoming();
    const int before = sink_.MessageCount();
    EXPECT_EQ(DispatchControlMessage(CMessageText(std::string_view(ControlMail(c.from, c.body))), runtime_), TRUE);
    ranges.emplace_back(before, sink_.MessageCount());
    EXPECT_EQ(AllListsIncoming() - incomingBefore, c.incoming);
    if (c.check) c.check();
  }
  const std::vector<ParsedReply> all = lt::ParseReplies(sink_, 1, sink_.MessageCount());
  ASSERT_EQ(static_cast<int>(all.size()), sink_.MessageCount());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    CheckReplies(std::vector<ParsedReply>(all.begin() + ranges[i].first, all.begin() + ranges[i].second),
                 cases[i].replies);
  }
}

TEST_F(CommandsTest, TemplatesOverrideBuiltInTextsAndFileOnlyTemplatesDecide) {
  // A member subscribing again gets the file-only template when it holds text.
  WriteTemplate("AlreadySubscribedTemplate.txt", "You, %RecipientName%, are on %listsettings.listname%.\n");
  CheckReplies(Dispatch(ControlMail("ann@example.org", "subscribe alpha\n")),
               {{"ann@example.org", "You are already a member of this list.", {"You, ann@example.org, are on alpha."}}});

  // An existing empty template gives an empty body, not the built-in text.
  WriteTemplate("QueryTemplate.txt", "");
  CheckReplies(Dispatch(ControlMail("ann@example.org", "query alpha\n")),
               {{"ann@example.org", "Request for information", {""}}});

  // A mail without a valid command: the empty-message template when it holds text, else nothing;
  // counted either way.
  for (const char* text : {"", "No command found, %sendername%.\n"}) {
    SCOPED_TRACE(text);
    WriteTemplate("EmptyControlMessage.txt", text);
    const int32_t before = AllListsIncoming();
    std::vector<Expect> expected;
    if (*text) expected.push_back({"mo@example.org", std::nullopt, {"No command found, mo@example.org."}});
    CheckReplies(Dispatch(ControlMail("mo@example.org", "hello there\n> >help\nget lost\n")), {});  // get: a command
    CheckReplies(Dispatch(ControlMail("mo@example.org", "hello there\n> >help\n")), expected);
    // A body whose only line has no line end holds no command.
    CheckReplies(Dispatch(ControlMail("mo@example.org", "help")), expected);
    EXPECT_EQ(AllListsIncoming() - before, 2);
  }
  // A confirmation code that matches nothing is a command: no reply at all.
  CheckReplies(Dispatch(ControlMail("mo@example.org", "confirm 0badc0de\n")), {});
  EXPECT_NE(Log().find("Empty or unuseable control information sent to control address from mo@example.org"),
            std::string::npos);
}

TEST_F(CommandsTest, ConfirmationsCompleteRequestsOnlyForTheirOwner) {
  // A list that demands confirmation: nothing is added until the owner confirms.
  auto replies = Dispatch(ControlMail("nan@example.org", "subscribe guarded\n"));
  CheckReplies(replies, {{"nan@example.org", "Subscribe confirmation",
                          {"we received a request from nan@example.org\nto subscribe or unsubscribe nan@example.org"}}});
  const std::string code = CodeIn(replies[0].body);
  ASSERT_EQ(code.size(), 8u) << replies[0].body;
  EXPECT_FALSE(Subscription("nan@example.org", "guarded"));
  EXPECT_NE(Log().find("Sent subscribe confirmation " + code + " for list guarded to nan@example.org"),
            std::string::npos);

  // The code from another address does nothing; from the owner (in any case) it subscribes, on
  // a confirmation-demanding list without asking again; a second use does nothing.
  CheckReplies(Dispatch(ControlMail("eve@example.org", "confirm " + code + "\n")), {});
  CheckReplies(Dispatch(ControlMail("NAN@example.org", "confirm  " + code + " \n")),
               {{"nan@example.org", "Welcome to guarded", {"Welcome to the list."}}});
  EXPECT_TRUE(Subscription("nan@example.org", "guarded"));
  CheckReplies(Dispatch(ControlMail("nan@example.org", "confirm " + code + "\n")), {});

  // Another address named: its owner is asked, not the sender, even on an open list.
  replies = Dispatch(ControlMail("eve@example.org", "subscribe alpha Other@Example.org\n"));
  CheckReplies(replies, {{"other@example.org", "Subscribe confirmation",
                          {"request from eve@example.org\nto subscribe or unsubscribe other@example.org"}}});
  EXPECT_FALSE(Subscription("other@example.org", "alpha"));
  CheckReplies(Dispatch(ControlMail("other@example.org", "confirm " + CodeIn(replies[0].body) + "\n")),
               {{"other@example.org", "Welcome to alpha", {}}});
  EXPECT_TRUE(Subscription("other@example.org", "alpha"));

  // An unsubscribe from a non-member of a confirmation-demanding list is asked for too, and its
  // confirmation finds no member.
  replies = Dispatch(ControlMail("pat@example.org", "unsubscribe guarded\n"));
  CheckReplies(replies, {{"pat@example.org", "Unsubscribe confirmation", {"confirm "}}});
  CheckReplies(Dispatch(ControlMail("pat@example.org", "confirm " + CodeIn(replies[0].body) + "\n")),
               {{"pat@example.org", "User is not subscribed", {}}});

  // A member's unsubscribe there: removed after the confirmation.
  replies = Dispatch(ControlMail("ann@example.org", "signoff guarded\n"));
  CheckReplies(replies, {{"ann@example.org", "Unsubscribe confirmation", {}}});
  EXPECT_TRUE(Subscription("ann@example.org", "guarded"));
  CheckReplies(Dispatch(ControlMail("ann@example.org", "confirm " + CodeIn(replies[0].body) + "\n")),
               {{"ann@example.org", "Subscriber removal", {"removed from the guarded mailing list."}}});
  EXPECT_FALSE(Subscription("ann@example.org", "guarded"));
}

// The confirmation request names the hours a request waits as ConfirmationHours says, not a
// fixed 48.
TEST_F(CommandsTest, TheConfirmationTextNamesTheConfiguredHours) {
  for (uint32_t hours : {48u, 6u, 120u}) {
    SCOPED_TRACE(hours);
    ASSERT_TRUE(g_Settings.SetConfirmationHours(hours));
    const std::string h = std::to_string(hours);
    CheckReplies(Dispatch(ControlMail("nan@example.org", "subscribe guarded\n")),
                 {{"nan@example.org", "Subscribe confirmation",
                   {"please reply within " + h + " hours to\ncontrol@lists.test",
                    "confirmation message from you within " + h + "\nhours, your subscribe"},
                   {hours == 48 ? "within 6" : "within 48"}}});
  }
}

// A history reply holds at most what one stored posting may (2 MiB) of the messages' text,
// however many were asked for, and says how many were left out.
TEST_F(CommandsTest, AHistoryReplyIsBoundedAndSaysItWasCut) {
  const CListRecord alpha = List("alpha");
  // Four postings of 900 KiB each on top of the two small ones.
  for (int n = 1; n <= 4; ++n) {
    std::string body;
    while (body.size() < 900 * 1024) body += std::string(99, static_cast<char>('a' + n)) + "\n";
    CMessageRecord m(&g_DatabaseManager,
                     std::string_view("From: big@example.org\nTo: alpha@lists.test\nSubject: Big " + std::to_string(n) +
                                      "\n\n" + body));
    m.m_AreaId = alpha.m_AreaId;
    ASSERT_TRUE(m.Add());
  }
  const std::vector<ParsedReply> replies = Dispatch(ControlMail("kim@example.org", "history 6 alpha\n"));
  ASSERT_EQ(replies.size(), 1u) << Log();
  EXPECT_EQ(replies[0].Field("Subject"), "History request");
  EXPECT_LE(replies[0].body.size(), kMaxStoredMessage + 64 * 1024);
  EXPECT_NE(replies[0].body.find("Only the first 4 of the 6 messages fit in 2097152 characters; the rest was left out."),
            std::string::npos);
  EXPECT_NE(replies[0].body.find("First post 100% sure"), std::string::npos);
  EXPECT_NE(replies[0].body.find("Subject: Big 2"), std::string::npos);
  EXPECT_EQ(replies[0].body.find("Subject: Big 3"), std::string::npos);
}

TEST_F(CommandsTest, MailThatMustNotBeAnsweredGetsNothing) {
  WriteTemplate("EmptyControlMessage.txt", "No command.\n");
  struct Case {
    const char* name;
    std::string mail;
    const char* logged;  // a log line it leaves
  };
  const std::vector<Case> cases = {
      {"a list of addresses", ControlMail("a@x.example;b@y.example", "help\n"),
       "Message from invalid return address a@x.example;b@y.example was received at control.  Message is ignored!"},
      {"two addresses by comma", ControlMail("a@x.example, b@y.example", "help\n"), "Message from invalid return address"},
      {"a carriage return in the address", "From: a@x.example\rb@y.example\nTo: control@lists.test\n\nhelp\n",
       "Message from invalid return address"},
      {"no address", ControlMail("nobody", "help\n"), "Message from invalid return address nobody was received"},
      {"a bounce", ControlMail("MAILER-DAEMON@mx.example", "help\n"),
       "Message from invalid return address mailer-daemon@mx.example"},
      {"our own loop marker", ControlMail("ann@example.org", "help\n", "X-Loop: CONTROL@LISTS.TEST\n"),
       "X-Loop header found in message from ann@example.org to control.  Message loop detected!"},
      {"from the control address", ControlMail("Control@Lists.Test", "help\n"),
       "Message is from the control account.  Ignoring message to avoid message loop!"},
      {"from a list address", ControlMail("alpha@lists.test", "help\n"),
       "Message is from list alpha.  Ignoring message to avoid message loop!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t logBefore = LogTexts().size();
    const int32_t incomingBefore = AllListsIncoming();
    CheckReplies(Dispatch(c.mail), {});
    EXPECT_EQ(AllListsIncoming(), incomingBefore);
    std::string added;
    for (const std::string& line : LogTexts(logBefore)) added += line + "\n";
    EXPECT_NE(added.find(c.logged), std::string::npos) << added;
    // A line end inside an address is not written as one: every line added is a whole, stamped
    // log line with no carriage return in it.
    std::istringstream raw(Log());
    size_t number = 0;
    for (std::string line; std::getline(raw, line); ++number) {
      if (number < logBefore) continue;
      // "MM/DD/YYYY HH:MM:SS " before every text.
      const std::string shape = "99/99/9999 99:99:99 ";
      bool stamped = line.size() > shape.size();
      for (size_t i = 0; stamped && i < shape.size(); ++i)
        stamped = shape[i] == '9' ? line[i] >= '0' && line[i] <= '9' : line[i] == shape[i];
      EXPECT_TRUE(stamped) << line;
      EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    }
  }
}

// The request-file map: a file added later is found only after a reload; one that the database no
// longer has is dropped from the map when asked for.
TEST_F(CommandsTest, RequestFilesAreFoundThroughTheReloadedMap) {
  WriteTemplate("EmptyControlMessage.txt", "Nothing for you.\n");
  CMessageRecord news(&g_DatabaseManager, std::string_view("Subject: news\n\nNews of today.\n"));
  news.m_AreaId = 1;
  ASSERT_TRUE(news.Add());
  ASSERT_TRUE(g_DatabaseManager.AddListFile(news.m_MessageId, "Site News"));
  CheckReplies(Dispatch(ControlMail("tim@example.org", "site news\n")), {{"tim@example.org", std::nullopt, {"Nothing for you."}}});
  ReloadRequestFiles();
  CheckReplies(Dispatch(ControlMail("tim@example.org", "site news\n")),
               {{"tim@example.org", "Request for information", {"News of today."}}});

  CListFileRecord faq(&g_DatabaseManager);
  ASSERT_TRUE(faq.Get("faq"));
  ASSERT_TRUE(faq.Delete());
  ASSERT_EQ(g_RequestFiles.count("faq"), 1u);
  CheckReplies(Dispatch(ControlMail("tim@example.org", "get faq\n")), {});
  EXPECT_EQ(g_RequestFiles.count("faq"), 0u);
  EXPECT_EQ(g_RequestFiles.count("site news"), 1u);
}

// A write the database refuses is the store's failure, not the command's: nothing is answered,
// the message is kept (the dispatcher returns FALSE with how far it got), and once the store
// takes writes again the commands from the one that failed on are carried out, none twice. The
// engine itself refuses the writes: triggers on the subscription table.
TEST_F(CommandsTest, RefusedWritesWaitForTheStoreAndAreCarriedOutOnce) {
  const bool sqlite = merrowtide::testenv::CurrentEngine() == merrowtide::testenv::Engine::SQLite;
  auto query = [&](const std::string& sql) {
    std::string error;
    merrowtide::testenv::Rows rows;
    ASSERT_TRUE(instance_->Query(sql, &rows, &error)) << error;
  };
  const std::vector<std::string> ops = {"UPDATE", "INSERT", "DELETE"};
  for (const std::string& op : ops)
    query(sqlite ? "CREATE TRIGGER refuse_" + op + " BEFORE " + op + " ON subscrib BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                 : "CREATE OR REPLACE FUNCTION refuse_write() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; "
                   "END $$ LANGUAGE plpgsql; CREATE TRIGGER refuse_" + op + " BEFORE " + op +
                       " ON subscrib FOR EACH ROW EXECUTE FUNCTION refuse_write();");

  struct Mail {
    std::string from;
    std::string body;
    ControlProgress progress;
  };
  std::vector<Mail> mails = {
      {"ann@example.org", "help\nset digest alpha\nquery alpha\n", {}},
      {"rae@example.org", "subscribe alpha\n", {}},
      {"ann@example.org", "unsubscribe nodig\n", {}},
  };
  // Three attempts while the store refuses: only the help before the failing command is answered,
  // and only once.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    for (Mail& mail : mails)
      EXPECT_EQ(DispatchControlMessage(CMessageText(std::string_view(ControlMail(mail.from, mail.body))), runtime_,
                                       &mail.progress),
                FALSE);
  }
  std::vector<ParsedReply> got = lt::ParseReplies(sink_, 1, sink_.MessageCount());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Field("Subject"), "Help for Merrowtide");
  EXPECT_FALSE(Subscription("ann@example.org", "alpha").value().m_Digest);
  EXPECT_FALSE(Subscription("rae@example.org", "alpha"));
  EXPECT_TRUE(Subscription("ann@example.org", "nodig"));
  EXPECT_EQ(Log().find("Unable to change DIGEST status"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("Failed to add rae@example.org"), std::string::npos) << Log();

  for (const std::string& op : ops) query("DROP TRIGGER refuse_" + op + (sqlite ? ";" : " ON subscrib;"));
  for (Mail& mail : mails)
    EXPECT_EQ(DispatchControlMessage(CMessageText(std::string_view(ControlMail(mail.from, mail.body))), runtime_,
                                     &mail.progress),
              TRUE);
  got = lt::ParseReplies(sink_, 1, sink_.MessageCount());
  std::vector<std::string> subjects;
  for (const ParsedReply& r : got) subjects.push_back(r.Field("To") + ": " + r.Field("Subject"));
  EXPECT_EQ(subjects, (std::vector<std::string>{"ann@example.org: Help for Merrowtide",
                                                "ann@example.org: Digest status changed to Yes",
                                                "ann@example.org: Request for information",
                                                "rae@example.org: Welcome to alpha",
                                                "ann@example.org: Subscriber removal"}));
  EXPECT_TRUE(Subscription("ann@example.org", "alpha").value().m_Digest);
  EXPECT_TRUE(Subscription("rae@example.org", "alpha"));
  EXPECT_FALSE(Subscription("ann@example.org", "nodig"));

  // What the store refuses for good (an address longer than its column) is answered as before.
  const std::string longAddress = std::string(90, 'l') + "@example.org";
  CheckReplies(Dispatch(ControlMail(longAddress, "subscribe alpha\n")),
               {{longAddress, "Unable to add " + longAddress + "\n\tto list alpha",  // folded as written
                 {"We were unable to add you to the alpha mailing list."}}});
}

// A command mail of 10,000 lines: handled in one pass over its lines, and at most
// kMaxCommandsPerMessage of its commands are carried out.
TEST_F(CommandsTest, ManyCommandsInOneMailAreCapped) {
  std::string body;
  for (int i = 0; i < 10000; ++i) body += "set mail nosuchlist\n";
  body += "help\n";
  const int32_t before = AllListsIncoming();
  CheckReplies(Dispatch(ControlMail("sam@example.org", body)), {});
  EXPECT_EQ(AllListsIncoming(), before);
  EXPECT_NE(Log().find("Control message from sam@example.org: only its first 100 commands are carried out; the rest of it is "
                       "ignored"),
            std::string::npos);

  // Lines that are no commands cost no more than reading them; the command after them is run.
  std::string big(10 * 1024 * 1024, 'x');
  for (size_t i = 1000; i < big.size(); i += 1000) big[i] = '\n';
  CheckReplies(Dispatch(ControlMail("sam@example.org", big + "\nhelp\n")),
               {{"sam@example.org", "Help for Merrowtide", {}}});
}

}  // namespace
