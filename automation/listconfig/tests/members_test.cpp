// Every member of IListServerConfig and of the four item interfaces, called by name through
// IDispatch as a script calls it, with its effect read back through a second connection (the
// engine's own client) or from the registry. The run ends by checking that the table reached every
// member of every interface's dispatch table.
#include <cstring>
#include <map>
#include <set>

#include "automation/listconfig/tests/config_fixture.h"
#include "datastore/listrecords.h"
#include "datastore/settings.h"
#include "platform/registry/reg_key.h"

namespace ruddock_test {
namespace {

using merrowtide::com::DispatchTable;

constexpr WORD kGet = DISPATCH_PROPERTYGET;
constexpr WORD kPut = DISPATCH_PROPERTYPUT;
constexpr WORD kCall = DISPATCH_METHOD;
constexpr WORD kCheckOnly = 0;

const char P[] = MERROWTIDE_PRODUCT_KEY;
const char S[] = MERROWTIDE_SMTP_KEY;

struct Check {
  enum Kind { None, Sql, RegText, RegDword, RegScrambled } kind = None;
  std::string a, b;    // Sql: the query; Reg*: key and value name
  std::string expect;  // the text the query or value must give
};
Check Sql(std::string q, std::string expect) { return {Check::Sql, std::move(q), "", std::move(expect)}; }
Check RegText(const char* key, const char* name, std::string expect) {
  return {Check::RegText, key, name, std::move(expect)};
}
Check RegDword(const char* key, const char* name, uint32_t expect) {
  return {Check::RegDword, key, name, std::to_string(expect)};
}
// A password: stored scrambled (REG_BINARY), never as its clear text.
Check RegScrambled(const char* name, std::string clear) {
  return {Check::RegScrambled, MERROWTIDE_PRODUCT_KEY, name, std::move(clear)};
}

struct Step {
  Step(std::string on, WORD verb, std::string member, std::vector<Variant> args = {},
       Variant expect = {}, std::string keep = "", Check check = {})
      : on(std::move(on)), verb(verb), member(std::move(member)), args(std::move(args)),
        expect(std::move(expect)), keep(std::move(keep)), check(std::move(check)) {}
  std::string on;  // "cfg" or the name an earlier step kept its object under
  WORD verb;
  std::string member;
  std::vector<Variant> args;
  Variant expect;    // VT_EMPTY: not compared
  std::string keep;  // keeps the returned object under this name
  Check check;
};

Variant Char(char c) { return Variant::Integer(VT_I1, c); }
Variant U4(uint32_t v) { return Variant::Integer(VT_UI4, v); }
Variant Bool(bool b) { return Variant(b ? VARIANT_TRUE : VARIANT_FALSE); }
const Variant T = Bool(true);
const Variant F = Bool(false);

DATE Local(int y, int mo, int d, int h, int mi, int s) {
  SystemTime st;
  st.wYear = static_cast<uint16_t>(y);
  st.wMonth = static_cast<uint16_t>(mo);
  st.wDay = static_cast<uint16_t>(d);
  st.wHour = static_cast<uint16_t>(h);
  st.wMinute = static_cast<uint16_t>(mi);
  st.wSecond = static_cast<uint16_t>(s);
  DATE out;
  EXPECT_TRUE(merrowtide::com::DateFromSystemTime(st, &out));
  return out;
}

// A timestamp column as "YYYY-MM-DD HH:MM:SS" on both engines.
std::string Stamp(const char* column, const char* table, const std::string& where) {
  return std::string("select substr(cast(") + column + " as varchar(40)), 1, 19) from " + table +
         " where " + where;
}

class MembersTest : public ConfigTest {
 protected:
  // The dispatch table of whichever interface the object has.
  static const DispatchTable* TableOf(IDispatch* obj) {
    auto has = [&](const IID& iid) {
      void* p = nullptr;
      if (FAILED(obj->QueryInterface(iid, &p))) return false;
      static_cast<IUnknown*>(p)->Release();
      return true;
    };
    if (has(IListServerConfig::kIID)) return &IListServerConfig::Dispatch();
    if (has(IListItem::kIID)) return &IListItem::Dispatch();
    if (has(IListUser::kIID)) return &IListUser::Dispatch();
    if (has(IUser::kIID)) return &IUser::Dispatch();
    if (has(IRequestListItem::kIID)) return &IRequestListItem::Dispatch();
    return nullptr;
  }

  void RunCheck(const Check& c) {
    switch (c.kind) {
      case Check::None:
        return;
      case Check::Sql:
        EXPECT_EQ(Value(c.a), c.expect) << c.a;
        return;
      case Check::RegText: {
        std::string text;
        DWORD type = REG_NONE;
        ASSERT_EQ(merrowtide::registry::ReadString(HKEY_LOCAL_MACHINE, c.a, c.b, &text, &type),
                  ERROR_SUCCESS)
            << c.b;
        EXPECT_EQ(type, static_cast<DWORD>(REG_SZ)) << c.b;
        EXPECT_EQ(text, c.expect) << c.b;
        return;
      }
      case Check::RegDword:
      case Check::RegScrambled: {
        merrowtide::registry::Key key;
        ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, c.a), ERROR_SUCCESS);
        BYTE data[512] = {};
        DWORD size = sizeof data, type = REG_NONE;
        ASSERT_EQ(RegQueryValueEx(key.get(), c.b.c_str(), nullptr, &type, data, &size),
                  ERROR_SUCCESS)
            << c.b;
        if (c.kind == Check::RegDword) {
          ASSERT_EQ(type, static_cast<DWORD>(REG_DWORD)) << c.b;
          uint32_t v = 0;
          std::memcpy(&v, data, sizeof v);
          EXPECT_EQ(std::to_string(v), c.expect) << c.b;
        } else {
          EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY)) << c.b;
          std::string stored(reinterpret_cast<char*>(data), size);
          EXPECT_EQ(stored.find(c.expect), std::string::npos) << c.b << " stored in the clear";
        }
        return;
      }
    }
  }

  void Run(const std::vector<Step>& steps) {
    std::map<std::string, ComPtr<IDispatch>> objects{{"cfg", cfg}};
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& s = steps[i];
      SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + s.on + " " + s.member);
      if (s.verb != kCheckOnly) {
        ASSERT_TRUE(objects[s.on]) << "no object " << s.on;
        IDispatch* obj = objects[s.on].get();
        Outcome o = Invoke(obj, s.verb, s.member, s.args);
        ASSERT_EQ(o.hr, S_OK) << o.description;
        if (!s.expect.IsEmpty()) {
          EXPECT_TRUE(o.value == s.expect) << "vt " << o.value.vt() << " wanted " << s.expect.vt();
          if (o.value.vt() == VT_BSTR && s.expect.vt() == VT_BSTR) {
            EXPECT_EQ(o.value.AsString(), s.expect.AsString());
          }
        }
        if (!s.keep.empty()) {
          ASSERT_EQ(o.value.vt(), VT_DISPATCH);
          objects[s.keep] = o.value.AsDispatch();
        }
        if (const DispatchTable* table = TableOf(obj))
          covered_[table].insert({s.member, s.verb});
      }
      RunCheck(s.check);
    }
  }

  void ExpectEveryMemberCovered() {
    const DispatchTable* tables[] = {&IListServerConfig::Dispatch(), &IListItem::Dispatch(),
                                     &IListUser::Dispatch(), &IUser::Dispatch(),
                                     &IRequestListItem::Dispatch()};
    for (const DispatchTable* table : tables)
      for (const auto& m : table->members())
        EXPECT_TRUE(covered_[table].count({m.name, m.kind}))
            << m.name << (m.kind == kPut ? " (put)" : m.kind == kGet ? " (get)" : "")
            << " was never called";
  }

  std::map<const DispatchTable*, std::set<std::pair<std::string, WORD>>> covered_;
};

TEST_F(MembersTest, EveryMemberByNameWithItsEffect) {
  const std::string type = IsPostgres() ? "PostgreSQL" : "SQLite";
  const DATE sent = Local(2025, 6, 1, 12, 34, 56);
  const DATE probed = Local(2024, 12, 24, 8, 0, 1);
  const DATE joined = Local(2023, 2, 28, 23, 59, 59);
  const std::string chat = "area_id = 2";

  std::vector<Step> steps = {
      // Settings: each put lands in the registry value it belongs to, and reads back.
      {"cfg", kPut, "POP3Server", {Variant("pop.example.org")}, {}, "", RegText(P, "POP3Server", "pop.example.org")},
      {"cfg", kGet, "POP3Server", {}, Variant("pop.example.org")},
      {"cfg", kPut, "SMTPServer", {Variant("smtp.example.org:2525")}, {}, "", RegText(P, "SMTPServer", "smtp.example.org:2525")},
      {"cfg", kGet, "SMTPServer", {}, Variant("smtp.example.org:2525")},
      {"cfg", kPut, "ControlDomain", {Variant("lists.example.org")}, {}, "", RegText(P, "ControlDomainName", "lists.example.org")},
      {"cfg", kGet, "ControlDomain", {}, Variant("lists.example.org")},
      {"cfg", kPut, "ControlName", {Variant("control")}, {}, "", RegText(P, "ControlUserName", "control")},
      {"cfg", kGet, "ControlName", {}, Variant("control")},
      {"cfg", kPut, "ControlPassword", {Variant("c-secret")}, {}, "", RegScrambled("ControlPassword", "c-secret")},
      {"cfg", kGet, "ControlPassword", {}, Variant("c-secret")},
      {"cfg", kPut, "AdminEmail", {Variant("admin@example.org")}, {}, "", RegText(P, "ListAdminEmailAddress", "admin@example.org")},
      {"cfg", kGet, "AdminEmail", {}, Variant("admin@example.org")},
      {"cfg", kPut, "LocalDomain", {Variant("example.org")}, {}, "", RegText(S, "LocalDomainName", "example.org")},
      {"cfg", kGet, "LocalDomain", {}, Variant("example.org")},
      {"cfg", kPut, "MailDirectory", {Variant("/var/spool/x")}, {}, "", RegText(S, "LocalStorage", "/var/spool/x")},
      {"cfg", kGet, "MailDirectory", {}, Variant("/var/spool/x")},
      {"cfg", kPut, "ControlWait", {Variant(int32_t{60000})}, {}, "", RegDword(P, "ControlWait", 60000)},
      {"cfg", kGet, "ControlWait", {}, Variant(int32_t{60000})},
      {"cfg", kPut, "MaintWait", {Variant(int32_t{70000})}, {}, "", RegDword(P, "MaintWait", 70000)},
      {"cfg", kGet, "MaintWait", {}, Variant(int32_t{70000})},
      {"cfg", kPut, "PopWaitFactor", {Variant(int32_t{80000})}, {}, "", RegDword(P, "PopWaitFactor", 80000)},
      {"cfg", kGet, "PopWaitFactor", {}, Variant(int32_t{80000})},
      {"cfg", kPut, "TotalSendThreads", {Variant(int32_t{7})}, {}, "", RegDword(S, "SendThreads", 7)},
      {"cfg", kGet, "TotalSendThreads", {}, Variant(int32_t{7})},
      {"cfg", kPut, "SendWaitFactor", {Variant(int32_t{90000})}, {}, "", RegDword(P, "SendWaitFactor", 90000)},
      {"cfg", kGet, "SendWaitFactor", {}, Variant(int32_t{90000})},
      {"cfg", kPut, "MessageTemplatePath", {Variant("/etc/x/templates")}, {}, "", RegText(P, "MessageTemplatePath", "/etc/x/templates")},
      {"cfg", kGet, "MessageTemplatePath", {}, Variant("/etc/x/templates")},
      {"cfg", kPut, "MaxHistoryCount", {Variant(int32_t{250})}, {}, "", RegDword(P, "MaxHistoryCount", 250)},
      {"cfg", kGet, "MaxHistoryCount", {}, Variant(int32_t{250})},
      {"cfg", kPut, "ConfirmationHours", {Variant(int32_t{12})}, {}, "", RegDword(P, "ConfirmationHours", 12)},
      {"cfg", kGet, "ConfirmationHours", {}, Variant(int32_t{12})},
      {"cfg", kPut, "ProbeEmailAddress", {Variant("probe")}, {}, "", RegText(P, "ProbeEmailAddress", "probe")},
      {"cfg", kGet, "ProbeEmailAddress", {}, Variant("probe")},
      {"cfg", kPut, "ProbePassword", {Variant("p-secret")}, {}, "", RegScrambled("ProbePassword", "p-secret")},
      {"cfg", kGet, "ProbePassword", {}, Variant("p-secret")},
      {"cfg", kPut, "ControlPopName", {Variant("ctlpop")}, {}, "", RegText(P, "ControlPopName", "ctlpop")},
      {"cfg", kGet, "ControlPopName", {}, Variant("ctlpop")},
      {"cfg", kPut, "ProbePopName", {Variant("probepop")}, {}, "", RegText(P, "ProbePopName", "probepop")},
      {"cfg", kGet, "ProbePopName", {}, Variant("probepop")},
      // The three flags: only -1 is true; a stored 1 reads true.
      {"cfg", kPut, "MessagesFromList", {T}, {}, "", RegDword(P, "MessagesFromList", 1)},
      {"cfg", kGet, "MessagesFromList", {}, T},
      {"cfg", kPut, "ReplyToList", {Variant(static_cast<VARIANT_BOOL>(1))}, {}, "", RegDword(P, "ReplyToList", 0)},
      {"cfg", kGet, "ReplyToList", {}, F},
      {"cfg", kPut, "MessagesToList", {F}, {}, "", RegDword(P, "MessagesToList", 0)},
      {"cfg", kGet, "MessagesToList", {}, F},
      {"cfg", kGet, "DefaultWelcome", {}, Variant(GetDefaultWelcome())},
      {"cfg", kGet, "DefaultHeader", {}, Variant(GetDefaultHeader())},
      {"cfg", kGet, "DefaultFooter", {}, Variant(GetDefaultFooter())},
      {"cfg", kCall, "DatabaseOpen", {F}, T},
      {"cfg", kGet, "DatabaseType", {}, Variant(type)},

      // Users.
      {"cfg", kCall, "NewUser", {}, {}, "u1"},
      {"u1", kPut, "email", {Variant("Ann@Example.org")}},
      {"u1", kPut, "Password", {Variant("pw-ann")}},
      {"u1", kCall, "Save", {}, T, "", Sql("select user_id from users where email_addr = 'Ann@Example.org'", "1")},
      {"", kCheckOnly, "", {}, {}, "", Sql("select value from userprop where user_id = 1 and prop_name = 'password'", "pw-ann")},
      {"u1", kGet, "Id", {}, Variant(int32_t{1})},
      {"cfg", kCall, "GetUser", {Variant("ann@EXAMPLE.org")}, {}, "u1b"},
      {"u1b", kGet, "email", {}, Variant("Ann@Example.org")},
      {"u1b", kGet, "Password", {}, Variant("pw-ann")},
      {"cfg", kCall, "NewUser", {}, {}, "u2"},
      {"u2", kPut, "email", {Variant("bob@example.org")}},
      {"u2", kCall, "Save", {}, T, "", Sql("select count(*) from users", "2")},
      {"cfg", kCall, "GetUserId", {Variant(int32_t{2})}, {}, "u2b"},
      {"u2b", kGet, "email", {}, Variant("bob@example.org")},

      // A list with every property set before its first save.
      {"cfg", kCall, "NewListItem", {}, {}, "L"},
      {"L", kPut, "Name", {Variant("Chat")}},
      {"L", kPut, "Moderator", {Variant("mod@example.org")}},
      {"L", kPut, "Password", {Variant("list-pw")}},
      {"L", kPut, "Administrator", {Variant("adm@example.org")}},
      {"L", kPut, "ListType", {Char('m')}},
      {"L", kGet, "ListType", {}, Char('M')},
      {"L", kPut, "ListType", {Char('X')}},  // not a list type: unchanged
      {"L", kPut, "AllowDigest", {T}},
      {"L", kPut, "AllowSubscribers", {Variant(static_cast<VARIANT_BOOL>(1))}},  // 1 is not true
      {"L", kPut, "DigestThreshold", {U4(20)}},
      {"L", kPut, "ErrorsTo", {Variant("err@example.org")}},
      {"L", kPut, "SubscriberPosting", {F}},
      {"L", kPut, "NonSubscriberPosting", {T}},
      {"L", kPut, "Welcome", {Variant("Welcome text\n")}},
      {"L", kPut, "Header", {Variant("Header text\n")}},
      {"L", kPut, "Footer", {Variant("Footer text\n")}},
      {"L", kPut, "PurgeThreshold", {Variant(int32_t{33})}},
      {"L", kPut, "ListSubscribing", {T}},
      {"L", kPut, "SizeLimit", {T}},
      {"L", kPut, "UpperLimit", {Variant(int32_t{1000})}},
      {"L", kPut, "DigestType", {Char('h')}},
      {"L", kPut, "DigestVolume", {Variant(int32_t{4})}},
      {"L", kPut, "DigestSent", {Variant(sent)}},
      {"L", kPut, "ConfirmSubscription", {T}},
      {"L", kPut, "Probing", {T}},
      {"L", kPut, "ProbeFrequency", {Variant(int32_t{9})}},
      {"L", kPut, "ProbeSent", {Variant(probed)}},
      {"L", kPut, "PopName", {Variant("chatpop")}},
      {"L", kCall, "Save", {}, T, "", Sql("select name from listname where " + chat, "Chat")},
      {"L", kGet, "Id", {}, Variant(int32_t{2})},
      {"", kCheckOnly, "", {}, {}, "", Sql("select moderator || '/' || password || '/' || admin_id || '/' || list_type from listname where " + chat, "mod@example.org/list-pw/adm@example.org/M")},
      {"", kCheckOnly, "", {}, {}, "", Sql("select digest_ok || ',' || subs_ok || ',' || d_thresh || ',' || errors_to || ',' || sub_post || ',' || non_post from listname where " + chat, "1,0,20,err@example.org,0,1")},
      {"", kCheckOnly, "", {}, {}, "", Sql("select p_thresh || ',' || listsub_ok || ',' || sizelimit || ',' || upperlimit || ',' || digesttype || ',' || digest_vol from listname where " + chat, "33,1,1,1000,H,4")},
      {"", kCheckOnly, "", {}, {}, "", Sql("select confirmsub || ',' || probing || ',' || probe_freq || ',' || popname from listname where " + chat, "1,1,9,chatpop")},
      {"", kCheckOnly, "", {}, {}, "", Sql(Stamp("DIGESTSENT", "listname", chat), "2025-06-01 12:34:56")},
      {"", kCheckOnly, "", {}, {}, "", Sql(Stamp("PROBE_SENT", "listname", chat), "2024-12-24 08:00:01")},
      {"", kCheckOnly, "", {}, {}, "", Sql("select count(*) from messages m, listname l where m.message_id = l.wel_id and m.msg_data like '%Welcome text%'", "1")},
      {"", kCheckOnly, "", {}, {}, "", Sql("select count(*) from messages m, listname l where m.message_id = l.head_id and m.msg_data like '%Header text%'", "1")},
      {"", kCheckOnly, "", {}, {}, "", Sql("select count(*) from messages m, listname l where m.message_id = l.foot_id and m.msg_data like '%Footer text%'", "1")},

      // The same list read back, by name in another case and by id.
      {"cfg", kCall, "GetListItem", {Variant("CHAT")}, {}, "L2"},
      {"L2", kGet, "Name", {}, Variant("Chat")},
      {"L2", kGet, "Moderator", {}, Variant("mod@example.org")},
      {"L2", kGet, "Password", {}, Variant("list-pw")},
      {"L2", kGet, "Administrator", {}, Variant("adm@example.org")},
      {"L2", kGet, "ListType", {}, Char('M')},
      {"L2", kGet, "AllowDigest", {}, T},
      {"L2", kGet, "AllowSubscribers", {}, F},
      {"L2", kGet, "DigestThreshold", {}, U4(20)},
      {"L2", kGet, "ErrorsTo", {}, Variant("err@example.org")},
      {"L2", kGet, "SubscriberPosting", {}, F},
      {"L2", kGet, "NonSubscriberPosting", {}, T},
      {"L2", kGet, "Welcome", {}, Variant("Welcome text\n")},
      {"L2", kGet, "Header", {}, Variant("Header text\n")},
      {"L2", kGet, "Footer", {}, Variant("Footer text\n")},
      {"L2", kGet, "PurgeThreshold", {}, Variant(int32_t{33})},
      {"L2", kGet, "ListSubscribing", {}, T},
      {"L2", kGet, "SizeLimit", {}, T},
      {"L2", kGet, "UpperLimit", {}, Variant(int32_t{1000})},
      {"L2", kGet, "DigestType", {}, Char('H')},
      {"L2", kGet, "DigestVolume", {}, Variant(int32_t{4})},
      {"L2", kGet, "DigestSent", {}, Variant(sent)},
      {"L2", kGet, "ConfirmSubscription", {}, T},
      {"L2", kGet, "Probing", {}, T},
      {"L2", kGet, "ProbeFrequency", {}, Variant(int32_t{9})},
      {"L2", kGet, "ProbeSent", {}, Variant(probed)},
      {"L2", kGet, "PopName", {}, Variant("chatpop")},
      {"cfg", kCall, "GetListItemId", {Variant(int32_t{2})}, {}, "L3"},
      {"L3", kGet, "Name", {}, Variant("Chat")},

      // Memberships: at once through the list, and through membership items.
      {"L2", kCall, "AddUser", {Variant("ANN@example.org")}, {}, "", Sql("select count(*) from subscrib where " + chat + " and user_id = 1", "1")},
      {"cfg", kCall, "GetListSubscriber", {Variant("ann@example.org"), Variant("chat")}, {}, "S1"},
      {"S1", kPut, "Banned", {T}},
      {"S1", kPut, "SubscribedDate", {Variant(joined)}},
      {"S1", kPut, "TotalPost", {Variant(int32_t{5})}},
      {"S1", kPut, "NoPost", {T}},
      {"S1", kPut, "Conceal", {F}},
      {"S1", kPut, "Repro", {F}},
      {"S1", kPut, "NoMail", {T}},
      {"S1", kPut, "DigestMode", {T}},
      {"S1", kPut, "Ack", {T}},
      {"S1", kCall, "Save", {}, T, "", Sql("select banned || ',' || tot_post || ',' || no_post || ',' || conceal || ',' || repro || ',' || no_mail || ',' || digest || ',' || ack from subscrib where " + chat + " and user_id = 1", "1,5,1,0,0,1,1,1")},
      {"", kCheckOnly, "", {}, {}, "", Sql(Stamp("SUB_DATE", "subscrib", chat + " and user_id = 1"), "2023-02-28 23:59:59")},
      {"cfg", kCall, "GetListSubscriber", {Variant("Ann@example.org"), Variant("Chat")}, {}, "S1b"},
      {"S1b", kGet, "Banned", {}, T},
      {"S1b", kGet, "SubscribedDate", {}, Variant(joined)},
      {"S1b", kGet, "TotalPost", {}, Variant(int32_t{5})},
      {"S1b", kGet, "NoPost", {}, T},
      {"S1b", kGet, "Conceal", {}, F},
      {"S1b", kGet, "Repro", {}, F},
      {"S1b", kGet, "NoMail", {}, T},
      {"S1b", kGet, "DigestMode", {}, T},
      {"S1b", kGet, "Ack", {}, T},
      {"cfg", kCall, "NewListSubscriber", {Variant("bob@example.org"), Variant("chat")}, {}, "S2"},
      {"S2", kCall, "Save", {}, T, "", Sql("select count(*) from subscrib where " + chat, "2")},
      {"L2", kCall, "DeleteUser", {Variant("bob@example.org")}, {}, "", Sql("select count(*) from subscrib where " + chat + " and user_id = 2", "0")},
      {"cfg", kCall, "DeleteListSubscriber", {Variant("ann@example.org"), Variant("Chat")}, {}, "", Sql("select count(*) from subscrib", "0")},

      // Request files.
      {"cfg", kCall, "NewRequestListItem", {}, {}, "R"},
      {"R", kPut, "Description", {Variant("Info")}},
      {"R", kPut, "Text", {Variant("Read me\n")}},
      {"R", kCall, "Save", {}, T, "", Sql("select count(*) from listfile l, messages m where l.descr = 'Info' and m.area_id = 1 and m.message_id = l.message_id and m.msg_data like '%Read me%'", "1")},
      {"R", kGet, "Id", {}, Variant(int32_t{1})},
      {"cfg", kCall, "GetRequestListItem", {Variant("INFO")}, {}, "R2"},
      {"R2", kGet, "Text", {}, Variant("Read me\n")},
      {"R2", kPut, "Text", {Variant("Changed\n")}},
      {"R2", kCall, "Save", {}, T, "", Sql("select count(*) from listfile l, messages m where m.message_id = l.message_id and m.msg_data like '%Changed%'", "1")},
      {"cfg", kCall, "GetRequestListItemId", {Variant(int32_t{1})}, {}, "R3"},
      {"R3", kGet, "Description", {}, Variant("Info")},
      {"cfg", kCall, "DeleteRequestListItem", {Variant("info")}, {}, "", Sql("select count(*) from listfile", "0")},

      // Aliases.
      {"cfg", kCall, "AddAlias", {Variant(int32_t{1}), Variant("Annie")}, T, "", Sql("select user_id from alias where alias_name = 'Annie'", "1")},
      {"cfg", kCall, "GetAlias", {Variant("ANNIE")}, Variant(int32_t{1})},
      {"cfg", kCall, "DeleteAlias", {Variant("annie")}, T, "", Sql("select count(*) from alias", "0")},

      // Deletes.
      {"cfg", kCall, "DeleteListItem", {Variant("chat")}, {}, "", Sql("select count(*) from listname", "0")},
      {"", kCheckOnly, "", {}, {}, "", Sql("select count(*) from messages where " + chat, "0")},
      {"cfg", kCall, "DeleteUser", {Variant("BOB@example.org")}, {}, "", Sql("select count(*) from users where user_id = 2", "0")},

      // Credentials last: the open connection keeps working until a reset asks for new ones.
      {"cfg", kPut, "DBUserName", {Variant(IsPostgres() ? "merrowtide" : "nobody")}, {}, "", RegText(P, "DBUserLoginName", IsPostgres() ? "merrowtide" : "nobody")},
      {"cfg", kGet, "DBUserName", {}, Variant(IsPostgres() ? "merrowtide" : "nobody")},
      {"cfg", kPut, "DBPassword", {Variant("not-the-password")}, {}, "", RegScrambled("DBUserPassword", "not-the-password")},
      {"cfg", kGet, "DBPassword", {}, Variant("not-the-password")},
      {"cfg", kCall, "DatabaseOpen", {F}, T},
  };
  // The credentials steps change what later tests of this process open with: put them back.
  const Variant user = Get(cfg.get(), "DBUserName");
  const Variant password = Get(cfg.get(), "DBPassword");
  Run(steps);
  Put(cfg.get(), "DBUserName", user);
  Put(cfg.get(), "DBPassword", password);
  ExpectEveryMemberCovered();
}

}  // namespace
}  // namespace ruddock_test
