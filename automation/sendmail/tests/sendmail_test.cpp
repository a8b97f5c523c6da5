// SendMail loaded as a client loads it (HKCR, dlopen, class factory) and called by name, sending to
// aiosmtpd (what arrived is read with Python's email package) and to a scripted peer where the
// exact bytes on the wire matter.
#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cstdlib>

#include "interfaces/send_mail.h"
#include "platform/base/process.h"
#include "testing/scripted_peer.h"
#include "testing/smtp_sink.h"
#include "testing/support.h"
#include "testing/temp_root.h"
#include "platform/com/tests/late_bound_call.h"
#include "platform/registry/reg_key.h"

namespace {

using merrowtide::com::ComPtr;
using merrowtide::com::ExcepInfo;
using merrowtide::com::Variant;
using merrowtide::testing::ScriptedPeer;
using merrowtide::testing::SmtpSink;
using merrowtide::testing::TempDir;
using merrowtide::testing::TempRoot;

// Each test drives the built library as a COM server: the fixture registers it under a temporary
// root, turns the ProgID into a class id and creates the object, after which the tests call
// methods by name through IDispatch or, in a few places, directly through the interfaces. The mail
// server's address reaches the component either through the registry value that SetServer writes
// or as the last argument of SendMailEx. Results are checked from three sides: the HRESULT with
// its error text, the returned boolean, and what the sink or the scripted peer received. Headers
// are read by a separate Python process, independent of the code that composed them.
std::string LibraryPath() {
  char resolved[PATH_MAX];
  // realpath yields an absolute path without symlinks. The registration test compares this string
  // with InprocServer32, so registering and comparing must use the same form. If the library does
  // not exist, realpath fails and the empty result stops SetUp at its first assertion.
  if (realpath(merrowtide::testing::BinaryPath("automation/sendmail/libZintWeb.so").c_str(),
               resolved) == nullptr)
    return "";
  return resolved;
}

using merrowtide::com::test::Outcome;

// The header fields, envelope-free, as Python's email package reads the message file.
struct Parsed {
  // Filled by position, both here and in the expected values of the cases, so the order of the
  // fields matters. dateOk holds the word "date-ok" or "date-bad" instead of the date, because the
  // date of a composed message changes with every run.
  std::string from, to, subject, dateOk, body;
};

// Splits the script's output at the 0x1F separators: four header results, each ended by one, then
// the payload as everything that is left, so a body may itself contain 0x1F. If Python fails, that
// is recorded as a test failure without stopping here, and output with fewer than four separators
// gives an empty Parsed.
Parsed ParseWithPython(const std::string& path) {
  // The tzinfo check must come first: a date without a zone has no utcoffset, and calling
  // total_seconds on it would raise. Python's byte parser reads through a text layer that turns
  // CRLF into LF, which is why the expected bodies end their lines in "\n" although CRLF was sent.
  const char* script =
      "import email, email.policy, email.utils, sys\n"
      "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.compat32)\n"
      "d = email.utils.parsedate_to_datetime(m['Date'])\n"
      "ok = d.tzinfo is not None and d.utcoffset().total_seconds() == 0\n"
      "for v in (m['From'], m['To'], m['Subject'], 'date-ok' if ok else 'date-bad'):\n"
      "    sys.stdout.write(str(v) + '\\x1f')\n"
      "sys.stdout.write(m.get_payload())\n";
  merrowtide::base::RunResult run = merrowtide::base::RunProgram({"/usr/bin/python3", "-c", script, path}, {}, false);
  EXPECT_TRUE(run.started && run.exitCode == 0) << run.output << run.error;
  Parsed p;
  std::vector<std::string> parts;
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    size_t end = run.output.find('\x1f', start);
    if (end == std::string::npos) return p;
    parts.push_back(run.output.substr(start, end - start));
    start = end + 1;
  }
  return {parts[0], parts[1], parts[2], parts[3], run.output.substr(start)};
}

class SendMailTest : public ::testing::Test {
 protected:
  // Registration has to precede the ProgID lookup, which depends on the entries it writes. A
  // failed assertion in SetUp keeps the test body from running, so the tests can use obj without
  // checking it.
  void SetUp() override {
    ASSERT_FALSE(LibraryPath().empty());
    ASSERT_EQ(merrowtide::com::RegisterServerLibrary(LibraryPath()), S_OK);
    CLSID clsid;
    ASSERT_EQ(merrowtide::com::CLSIDFromProgID(kSendMailProgId, &clsid), S_OK);
    ASSERT_EQ(merrowtide::com::CreateInstance(clsid, CLSCTX_INPROC_SERVER, &obj), S_OK);
  }

  // The arguments are taken by value and moved on, so a vector shared between calls, such as plain
  // or a case's args, stays intact for the next one.
  Outcome Invoke(const std::string& member, std::vector<Variant> args) {
    return merrowtide::com::test::InvokeByName(obj.get(), DISPATCH_METHOD, member, std::move(args));
  }

  // Stores the server value under the component's key with the given type.
  static void SetServer(const std::string& value, DWORD type = REG_SZ) {
    merrowtide::registry::Key key;
    // A failed assertion in this helper returns from the helper only; the calling test carries on
    // and fails later on the missing value.
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kSendMailKey), ERROR_SUCCESS);
    // The terminator is stored too, so a text of 127 characters takes 128 bytes. The size limits
    // tested further down depend on this.
    ASSERT_EQ(RegSetValueEx(key.get(), kSendMailServerValue, 0, type,
                            reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>(value.size() + 1)),
              ERROR_SUCCESS);
  }
  // VARIANT_TRUE is -1, not 1. The type is checked as well, so a result that is not a boolean
  // counts as neither true nor false.
  static bool IsTrue(const Variant& v) { return v.vt() == VT_BOOL && v.AsInt64() == -1; }
  static bool IsFalse(const Variant& v) { return v.vt() == VT_BOOL && v.AsInt64() == 0; }

  // Members are destroyed in reverse order, so obj is released while the root it was registered
  // under still exists.
  TempRoot root;
  ComPtr<IDispatch> obj;
};

TEST_F(SendMailTest, RegistrationAndInterfaces) {
  const std::string clsid = merrowtide::com::GuidToString(CLSID_SendMail);
  auto read = [](const std::string& key, const std::string& name = "") {
    std::string data;
    if (merrowtide::registry::ReadString(HKEY_CLASSES_ROOT, key, name, &data) != ERROR_SUCCESS)
      return std::string("<none>");
    return data;
  };
  EXPECT_EQ(read("ZintWeb.SendMail.1\\CLSID"), clsid);
  EXPECT_EQ(read("ZintWeb.SendMail\\CurVer"), "ZintWeb.SendMail.1");
  EXPECT_EQ(read("CLSID\\" + clsid), "SendMail Class");
  EXPECT_EQ(read("CLSID\\" + clsid + "\\InprocServer32"), LibraryPath());
  EXPECT_EQ(read("CLSID\\" + clsid + "\\InprocServer32", "ThreadingModel"), "Apartment");
  const std::string typeLib = "TypeLib\\" + merrowtide::com::GuidToString(LIBID_ZINTWEBLib) + "\\1.0";
  EXPECT_EQ(read(typeLib), "ZintWeb 1.0 Type Library");

  ComPtr<ISendMail> first;
  ComPtr<ISendMail2> second;
  ASSERT_EQ(merrowtide::com::QueryInto(obj.get(), &first), S_OK);
  ASSERT_EQ(merrowtide::com::QueryInto(obj.get(), &second), S_OK);
  ComPtr<ISupportErrorInfo> sei;
  ASSERT_EQ(merrowtide::com::QueryInto(obj.get(), &sei), S_OK);
  // The class compares the id with ISendMail alone, so the answer for ISendMail2 is S_FALSE,
  // although SendMailEx reports its errors in the same way.
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(ISendMail::kIID), S_OK);
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(ISendMail2::kIID), S_FALSE);
  // A null result pointer is refused before any other work. For SendMail that shows in the code
  // returned: no server value is set in this test, so reading the registry first would have given
  // DISP_E_EXCEPTION.
  EXPECT_EQ(second->SendMailEx("a@x", "b@y", "body", "127.0.0.1:1", nullptr), E_POINTER);
  EXPECT_EQ(first->SendMail("a@x", "b@y", "s", "body", nullptr), E_POINTER);

  // All references are dropped before unregistering, so no object of the library is still held
  // when its entries are removed.
  first = nullptr;
  second = nullptr;
  sei = nullptr;
  obj = nullptr;
  ASSERT_EQ(merrowtide::com::UnregisterServerLibrary(LibraryPath()), S_OK);
  EXPECT_EQ(read("ZintWeb.SendMail"), "<none>");
  EXPECT_EQ(read("CLSID\\" + clsid), "<none>");
  EXPECT_EQ(read(typeLib), "<none>");  // unlike the configuration component's, it goes too
}

// What arrives at a real server, read with Python's email package, for each method.
TEST_F(SendMailTest, MessagesArriveAsComposed) {
  // Names in the environment's locale must not reach the Date header.
  merrowtide::testing::ScopedEnv lang("LC_ALL", "de_DE.UTF-8");
  (void)setlocale(LC_ALL, "");
  SmtpSink sink;
  std::string error;
  ASSERT_TRUE(sink.Start({}, &error)) << error;
  SetServer(sink.Server());

  struct Case {
    const char* name;
    const char* member;
    std::vector<Variant> args;
    std::vector<std::string> envelope;  // sender, then recipients
    Parsed expect;
  };
  const std::vector<Case> cases = {
      {"two recipients, one To header", "SendMail",
       {Variant("ann@example.org"), Variant("b1@example.org;b2@example.org"), Variant("Hello"), Variant("Line one\r\nLine two\r\n")},
       {"ann@example.org", "b1@example.org", "b2@example.org"},
       {"ann@example.org", "b1@example.org;b2@example.org", "Hello", "date-ok", "Line one\nLine two\n"}},
      {"display names stay in the headers only", "SendMail",
       {Variant("Ann Example <ann@example.org>"), Variant("Bob <bob@example.org>"), Variant("Hi"), Variant("x\r\n")},
       {"ann@example.org", "bob@example.org"},
       {"Ann Example <ann@example.org>", "Bob <bob@example.org>", "Hi", "date-ok", "x\n"}},
      {"empty subject", "SendMail",
       {Variant("ann@example.org"), Variant("bob@example.org"), Variant(""), Variant(".dot first\r\n")},
       {"ann@example.org", "bob@example.org"},
       {"ann@example.org", "bob@example.org", "", "date-ok", ".dot first\n"}},
      {"raw: the body is the whole message", "SendMailRaw",
       {Variant("ann@example.org"), Variant("bob@example.org"), Variant("From: raw@x\r\nTo: r@y\r\nSubject: Raw\r\nDate: Mon, 05 Jan 1998 10:20:30 GMT\r\n\r\nRaw body\r\n")},
       {"ann@example.org", "bob@example.org"},
       {"raw@x", "r@y", "Raw", "date-ok", "Raw body\n"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Invoke(c.member, c.args);
    ASSERT_EQ(o.hr, S_OK) << o.description;
    EXPECT_TRUE(IsTrue(o.value));
    // The sink numbers its messages from 1, so n is raised before it is used. Checking the exact
    // count ties message n to this case; a lost or doubled message would otherwise shift every
    // later comparison.
    ++n;
    ASSERT_EQ(sink.MessageCount(), n);
    EXPECT_EQ(sink.Envelope(n), c.envelope);
    Parsed p = ParseWithPython(sink.Folder() + "/" + std::to_string(n) + ".msg");
    EXPECT_EQ(p.from, c.expect.from);
    EXPECT_EQ(p.to, c.expect.to);
    EXPECT_EQ(p.subject, c.expect.subject);
    EXPECT_EQ(p.dateOk, c.expect.dateOk);
    EXPECT_EQ(p.body, c.expect.body);
  }
  // The empty subject is the header line "Subject: " with nothing after the blank.
  const std::string third = sink.Message(3);
  // Message 3 belongs to the third case, so adding a case ahead of it would point this check at
  // another message. The raw bytes are searched because the parsed subject would be empty without
  // the trailing blank too.
  EXPECT_NE(third.find("\r\nSubject: \r\n"), std::string::npos) << third;
  (void)setlocale(LC_ALL, "C");
}

// SendMailRaw sends what it was given: trailing blanks (format=flowed, signed text), a bare CR
// and a lone "." line arrive byte for byte.
TEST_F(SendMailTest, SendMailRawSendsItsBytesUnchanged) {
  SmtpSink sink;
  std::string error;
  ASSERT_TRUE(sink.Start({}, &error)) << error;
  SetServer(sink.Server());
  // The dot lines test the stuffing from both ends. Sent as it stands, the lone "." would end the
  // message there; the ".." line must travel as "..." or the receiver, which strips one dot, would
  // store ".".
  const std::string raw = "From: raw@x\r\nTo: r@y\r\nSubject: \r\nDate: Mon, 05 Jan 1998 10:20:30 GMT\r\n\r\n"
                          "flowed \r\nsigned  \r\nbare\rCR\r\n.\r\n..\r\nend \r\n";
  Outcome o = Invoke("SendMailRaw", {Variant("ann@example.org"), Variant("bob@example.org"), Variant(raw)});
  ASSERT_EQ(o.hr, S_OK) << o.description;
  EXPECT_TRUE(IsTrue(o.value));
  ASSERT_EQ(sink.MessageCount(), 1);
  // The whole message is compared, so an added header would fail the test just as a changed body
  // byte would.
  EXPECT_EQ(sink.Message(1), raw);
}

// SendMailEx takes its server as an argument and needs no key; a leading "." is doubled on the wire.
TEST_F(SendMailTest, SendMailExNeedsNoKeyAndStuffsDots) {
  // The script follows one SMTP session: greeting, the client's introduction, MAIL FROM, RCPT TO,
  // DATA, the message and QUIT. Until stops at the first "\r\n.\r\n", so a body line "." sent
  // without its extra dot would end the message step early and the rest of the text would be taken
  // for commands.
  ScriptedPeer peer({ScriptedPeer::Send("220 peer\r\n"), ScriptedPeer::Line(), ScriptedPeer::Send("250 hi\r\n"),
                     ScriptedPeer::Line(), ScriptedPeer::Send("250 ok\r\n"), ScriptedPeer::Line(),
                     ScriptedPeer::Send("250 ok\r\n"), ScriptedPeer::Line(), ScriptedPeer::Send("354 go\r\n"),
                     ScriptedPeer::Until("\r\n.\r\n"), ScriptedPeer::Send("250 ok\r\n"), ScriptedPeer::Line(),
                     ScriptedPeer::Send("221 bye\r\n")});
  Outcome o = Invoke("SendMailEx", {Variant("Ann <ann@example.org>"), Variant("bob@example.org"),
                                    Variant(".first\r\nmiddle\r\n.\r\nlast\r\n"), Variant(peer.Server())});
  ASSERT_EQ(o.hr, S_OK) << o.description;
  EXPECT_TRUE(IsTrue(o.value));
  // The script must have run to its end before Received is read, or the wire text could still be
  // incomplete.
  ASSERT_TRUE(peer.WaitDone());
  const std::string wire = peer.Received();
  EXPECT_NE(wire.find("MAIL FROM:<ann@example.org>\r\n"), std::string::npos) << wire;
  EXPECT_NE(wire.find("RCPT TO:<bob@example.org>\r\n"), std::string::npos) << wire;
  // Only lines that begin with a dot change: ".first" becomes "..first" and "." becomes "..",
  // while the final "." is the end marker and not part of the body.
  EXPECT_NE(wire.find("DATA\r\n..first\r\nmiddle\r\n..\r\nlast\r\n.\r\n"), std::string::npos) << wire;
}

// Failures: what is reported, and that nothing goes out.
TEST_F(SendMailTest, FailuresAndRefusals) {
  SmtpSink sink;
  std::string error;
  // The rule makes the sink answer 550 to this one recipient and is used by the refused-recipient
  // check below.
  ASSERT_TRUE(sink.Start({"rcpt:refused@example.org:550 No such user"}, &error)) << error;
  const std::string kRegistry = "Unable to read mail server from registry.";
  const std::string kConnect = "Unable to connect to mail server";
  const std::vector<Variant> plain = {Variant("ann@example.org"), Variant("bob@example.org"),
                                      Variant("Subject"), Variant("body\r\n")};

  // The key is missing, then the value has the wrong type, then it does not fit the buffer.
  Outcome missing = Invoke("SendMail", plain);
  EXPECT_EQ(missing.hr, DISP_E_EXCEPTION);
  EXPECT_EQ(missing.description, kRegistry);
  EXPECT_EQ(missing.source, kSendMailProgId1);
  EXPECT_EQ(Invoke("SendMailRaw", {Variant("a@x"), Variant("b@y"), Variant("body")}).description, kRegistry);
  // The address itself works, so the wrong type is the only thing that can cause the refusal.
  SetServer(sink.Server(), REG_EXPAND_SZ);
  EXPECT_EQ(Invoke("SendMail", plain).description, kRegistry);
  // 128 characters and the terminator make 129 bytes, one more than the component's 128-byte
  // buffer. The next value, with 127 characters, fills the buffer exactly.
  SetServer(std::string(128, 'h'));
  EXPECT_EQ(Invoke("SendMail", plain).description, kRegistry);
  SetServer(std::string(127, 'h'));  // fits: read, and then not reachable
  EXPECT_EQ(Invoke("SendMail", plain).description, kConnect);

  // Unreachable servers: refused connection and a refusing greeting.
  uint16_t closed = merrowtide::testing::FreePort();
  // SendMailEx takes its server from the argument, so the unreachable name still stored in the
  // registry plays no part here.
  Outcome refused = Invoke("SendMailEx", {Variant("a@x"), Variant("b@y"), Variant("body"),
                                          Variant("127.0.0.1:" + std::to_string(closed))});
  EXPECT_EQ(refused.hr, DISP_E_EXCEPTION);
  EXPECT_EQ(refused.description, kConnect);
  {
    // This server accepts the connection but greets with 554. The caller gets the same text as for
    // a closed port and cannot tell the two apart.
    ScriptedPeer peer({ScriptedPeer::Send("554 go away\r\n"), ScriptedPeer::Line(), ScriptedPeer::Send("221 bye\r\n")});
    Outcome greeting = Invoke("SendMailEx", {Variant("a@x"), Variant("b@y"), Variant("body"), Variant(peer.Server())});
    EXPECT_EQ(greeting.description, kConnect);
  }
  ComPtr<ISendMail2> direct;
  ASSERT_EQ(merrowtide::com::QueryInto(obj.get(), &direct), S_OK);
  // Starts as true so that the check below proves the method wrote false itself, even though it
  // returns an error.
  VARIANT_BOOL sent = VARIANT_TRUE;
  EXPECT_EQ(direct->SendMailEx("a@x", "b@y", "body", "127.0.0.1:" + std::to_string(closed), &sent), DISP_E_EXCEPTION);
  EXPECT_EQ(sent, VARIANT_FALSE);

  // A refused recipient is an answer, not an exception.
  SetServer(sink.Server());
  // Once Connect has succeeded, Deliver returns S_OK and puts the outcome of Send into the
  // boolean, so the 550 answer appears as false.
  Outcome rcpt = Invoke("SendMail", {Variant("ann@example.org"), Variant("refused@example.org"), Variant("s"), Variant("b\r\n")});
  EXPECT_EQ(rcpt.hr, S_OK);
  EXPECT_TRUE(IsFalse(rcpt.value));

  // Line breaks in header values or addresses are refused before anything is sent.
  struct Injection {
    const char* member;
    std::vector<Variant> args;
  };
  const std::vector<Injection> injections = {
      {"SendMail", {Variant("ann@example.org"), Variant("bob@example.org"), Variant("Hi\r\nBcc: evil@example.org"), Variant("b")}},
      {"SendMail", {Variant("ann@example.org\nBcc: evil@example.org"), Variant("bob@example.org"), Variant("Hi"), Variant("b")}},
      {"SendMail", {Variant("ann@example.org"), Variant("bob@example.org\r"), Variant("Hi"), Variant("b")}},
      {"SendMailRaw", {Variant("ann@example.org>\r\nRCPT TO:<evil@example.org"), Variant("bob@example.org"), Variant("b")}},
      {"SendMailEx", {Variant("ann@example.org"), Variant("bob@example.org\r\nRSET"), Variant("b"), Variant(sink.Server())}},
      // Not addresses: what follows a ">" or a blank would become an SMTP parameter.
      {"SendMailEx", {Variant("ann@example.org> SIZE=1"), Variant("bob@example.org"), Variant("b"), Variant(sink.Server())}},
      {"SendMailEx", {Variant("ann@example.org"), Variant("bob@example.org NOTIFY=NEVER"), Variant("b"), Variant(sink.Server())}},
      {"SendMailEx", {Variant("ann@example.org"), Variant("ok@example.org;bob smith@example.org"), Variant("b"), Variant(sink.Server())}},
      {"SendMailEx", {Variant("ann@example.org\x01"), Variant("bob@example.org"), Variant("b"), Variant(sink.Server())}},
      {"SendMail", {Variant("ann@example.org"), Variant("bob@example.org>"), Variant("Hi"), Variant("b")}},
  };
  for (const Injection& c : injections) {
    SCOPED_TRACE(c.member);
    Outcome o = Invoke(c.member, c.args);
    EXPECT_EQ(o.hr, DISP_E_EXCEPTION);
    // The texts differ with the check that refuses, so only their presence is tested.
    EXPECT_FALSE(o.description.empty());
  }
  // The count covers the whole test, so it also shows that the refused recipient and the failed
  // registry reads left no message behind.
  EXPECT_EQ(sink.MessageCount(), 0);
}

}  // namespace
