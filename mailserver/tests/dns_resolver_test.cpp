// The MX resolver: the name codec and answer reader on crafted bytes, and the resolver against a
// real DNS server (send_peers.py on 127.0.0.2) answering MX and A records, truncated answers over
// UDP, forged answers and hostile names on cue.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/runtime/log.h"
#include "mailserver/dns_message.h"
#include "mailserver/dns_resolver.h"
#include "mailserver/tests/send_peers.h"
#include "testing/support.h"
#include "testing/temp_root.h"

namespace merrowtide::mail {
namespace {

using Bytes = std::vector<uint8_t>;

// DNS header fields go out high byte first. The two counts are written to their low byte only, so
// qd and an must stay below 256; the authority and additional counts are zero.
Bytes Header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an) {
  return {uint8_t(id >> 8), uint8_t(id), uint8_t(flags >> 8), uint8_t(flags), 0, uint8_t(qd), 0, uint8_t(an), 0, 0, 0, 0};
}

// Takes ints so that callers can mix characters, shifts and masks in one list; each value is cut
// to its low 8 bits.
void Append(Bytes* b, std::initializer_list<int> bytes) {
  for (int v : bytes) b->push_back(static_cast<uint8_t>(v));
}

// The ASSERT needs a function that returns void. When it fails it leaves just this helper, so the
// caller goes on with a message that lacks the name, and the test is already marked as failed.
void AppendName(Bytes* b, const std::string& domain) {
  std::string encoded;
  ASSERT_TRUE(dns::EncodeDomainName(domain, &encoded)) << domain;
  b->insert(b->end(), encoded.begin(), encoded.end());
}

TEST(DnsNames, EncodeRefusesWhatIsNoDomain) {
  struct Case {
    std::string domain;
    bool ok;
    std::string encoded;
  };
  // 63 bytes is the longest label DNS allows, so these two sit on either side of the limit.
  const std::string l63(63, 'a'), l64(64, 'a');
  // The encoded texts hold zero bytes, so their lengths are given: 1+7 for example, 1+3 for org
  // and the closing zero make 13. In the last case each label is short enough (60, 59, 59, 59 and
  // 13 bytes), but with five length bytes and the final zero the name takes 256 bytes, one over
  // the limit of 255.
  const std::vector<Case> cases = {
      {"example.org", true, std::string("\7example\3org\0", 13)},
      {"example.org.", true, std::string("\7example\3org\0", 13)},  // one final dot allowed
      {l63 + ".org", true, std::string(1, 63) + l63 + std::string("\3org\0", 5)},
      {l64 + ".org", false, ""},  // its length byte would read as a pointer
      {"a..b", false, ""},
      {".a", false, ""},
      {"", false, ""},
      {"a b.org", false, ""},
      {"a\r\n.org", false, ""},
      {std::string(250, 'a').insert(60, ".").insert(120, ".").insert(180, ".").insert(240, "."), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    std::string out;
    EXPECT_EQ(dns::EncodeDomainName(c.domain, &out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.encoded);
    }
  }
}

TEST(DnsNames, DecodeFollowsPointersAndRefusesLoopsAndOverruns) {
  // A message: 12 header bytes, then "mail.example.org" at 12, then names that point into it.
  Bytes base = Header(1, 0, 0, 0);
  // The length byte of "mail" is at 12, and that of "example" at 17. The cases below point at
  // these two offsets.
  AppendName(&base, "mail.example.org");  // 12..29
  const size_t after = base.size();         // 30
  struct Case {
    const char* name;
    Bytes tail;           // appended at offset 30
    bool ok;
    std::string decoded;
    // After a pointer this is the position behind its two bytes, not behind the name it leads to:
    // a record's type field follows there.
    size_t next;          // position after the name, relative to offset 30
  };
  // The tail starts at offset 30, so {0xC0, 30} points at the tail's own first byte and {0xC0, 32}
  // at its third. In the first case "mx" takes three bytes and the pointer to 17 two, which gives
  // "mx.example.org" and a next of 5. The label loop differs from the bare pointer loops in that
  // each turn adds to the name.
  const std::vector<Case> cases = {
      {"label then pointer", {2, 'm', 'x', 0xC0, 17}, true, "mx.example.org", 5},
      {"pointer only", {0xC0, 12}, true, "mail.example.org", 2},
      {"empty name", {0}, true, "", 1},
      {"pointer to itself", {0xC0, 30}, false, "", 0},
      {"two pointers in a cycle", {0xC0, 32, 0xC0, 30}, false, "", 0},
      {"label loop through a pointer", {1, 'a', 0xC0, 30}, false, "", 0},
      {"pointer past the end", {0xC0, 0xFF}, false, "", 0},
      {"pointer cut in half", {0xC0}, false, "", 0},
      {"label past the end", {5, 'a', 'b'}, false, "", 0},
      {"missing zero byte", {1, 'a'}, false, "", 0},
      {"control character in a label", {2, 'a', '\n', 0}, false, "", 0},
      {"dot inside a label", {3, 'a', '.', 'b', 0}, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes m = base;
    m.insert(m.end(), c.tail.begin(), c.tail.end());
    std::string out;
    // Goes in as the offset where the name starts and, on success, comes back as the offset after
    // it.
    size_t pos = after;
    EXPECT_EQ(dns::DecodeDomainName(m.data(), m.size(), &out, &pos), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.decoded);
      EXPECT_EQ(pos, after + c.next);
    }
  }
  // A name of 64 labels of 10 bytes through a chain of pointers does not fit the name buffer.
  Bytes chain = Header(1, 0, 0, 0);
  for (int i = 0; i < 64; ++i) {
    size_t here = chain.size();
    Append(&chain, {10, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'});
    // Each link is 13 bytes, 11 of label and 2 of pointer, so here + 13 is the start of the next
    // one. The first link, at 12, points to 25; the last, at 831, points to 844 (0xC3, 0x4C),
    // where the closing zero goes. No offset comes up twice, so this is no loop: written out, the
    // name would have 703 characters.
    Append(&chain, {0xC0 | int((here + 13) >> 8), int((here + 13) & 0xff)});
  }
  chain.push_back(0);
  std::string out;
  size_t pos = 12;
  EXPECT_FALSE(dns::DecodeDomainName(chain.data(), chain.size(), &out, &pos));
}

// An answer to query (id 0x1234, MX example.org) with the given header flags and records.
Bytes MxAnswer(uint16_t id, uint16_t flags, const std::string& question, const std::vector<std::pair<int, std::string>>& mx) {
  Bytes m = Header(id, flags, 1, static_cast<uint16_t>(mx.size()));
  AppendName(&m, question);
  // Type 15 is MX and class 1 is the Internet; the records below repeat the pair.
  Append(&m, {0, 15, 0, 1});
  for (const auto& [pref, name] : mx) {
    std::string encoded;
    EXPECT_TRUE(dns::EncodeDomainName(name, &encoded));
    // After the owner come type, class, a time to live of 60, the data length and the preference.
    // The length counts the two preference bytes as well: "mx.example.org" encodes to 16 bytes, so
    // it says 18. Its high byte is fixed at zero, so an encoded name may have at most 253 bytes.
    Append(&m, {0xC0, 12, 0, 15, 0, 1, 0, 0, 0, 60, 0, int(2 + encoded.size()), pref >> 8, pref & 0xff});
    m.insert(m.end(), encoded.begin(), encoded.end());
  }
  return m;
}

TEST(DnsAnswers, OnlyTheAnswerToOurQueryCounts) {
  using S = dns::AnswerStatus;
  struct Case {
    const char* name;
    Bytes message;
    S status;
    size_t records;
  };
  // 0x8180 is a plain response without an error. The others vary it: 0x0100 lacks the response
  // bit, 0x9180 carries opcode 2, 0x8380 adds the truncation bit, and the last digit is the
  // response code. An answer with the wrong id or question is Ignored rather than an error, so
  // that a resolver can go on waiting for the real one.
  const std::vector<Case> cases = {
      {"ours", MxAnswer(0x1234, 0x8180, "example.org", {{10, "mx.example.org"}}), S::Ok, 1},
      {"ours, question in other case", MxAnswer(0x1234, 0x8180, "EXAMPLE.org", {{10, "mx"}}), S::Ok, 1},
      {"another id", MxAnswer(0x1235, 0x8180, "example.org", {{10, "evil"}}), S::Ignored, 0},
      {"another question", MxAnswer(0x1234, 0x8180, "example.net", {{10, "evil"}}), S::Ignored, 0},
      {"no question", Header(0x1234, 0x8180, 0, 0), S::Ignored, 0},
      {"short", Bytes{0x12, 0x34, 0x81}, S::Corrupt, 0},
      {"not a response", MxAnswer(0x1234, 0x0100, "example.org", {}), S::NotResponse, 0},
      {"opcode 2", MxAnswer(0x1234, 0x9180, "example.org", {}), S::BadOpcode, 0},
      {"truncated", MxAnswer(0x1234, 0x8380, "example.org", {}), S::Truncated, 0},
      {"format error", MxAnswer(0x1234, 0x8181, "example.org", {}), S::FormatError, 0},
      {"server failure", MxAnswer(0x1234, 0x8182, "example.org", {}), S::ServerFailure, 0},
      {"no such name", MxAnswer(0x1234, 0x8183, "example.org", {}), S::NameError, 0},
      {"not implemented", MxAnswer(0x1234, 0x8184, "example.org", {}), S::NotImplemented, 0},
      {"refused", MxAnswer(0x1234, 0x8185, "example.org", {}), S::Refused, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dns::Answer a = dns::ParseAnswer(c.message.data(), c.message.size(), 0x1234, "example.org", dns::kTypeMX);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.mx.size(), c.records);
  }
  // Records are kept up to the first one that runs past the end.
  Bytes cut = MxAnswer(0x1234, 0x8180, "example.org", {{10, "one.example.org"}, {20, "two.example.org"}});
  // Takes the closing zero and the last two letters of "two.example.org". That record announces 19
  // bytes of data and 16 are left, yet the status stays Ok and the first record counts.
  cut.resize(cut.size() - 3);
  dns::Answer a = dns::ParseAnswer(cut.data(), cut.size(), 0x1234, "example.org", dns::kTypeMX);
  ASSERT_EQ(a.status, S::Ok);
  ASSERT_EQ(a.mx.size(), 1u);
  EXPECT_EQ(a.mx[0].exchange, "one.example.org");
}

TEST(DnsSettings, NameServerTexts) {
  struct Case {
    const char* text;
    bool ok;
    const char* server;
    uint16_t port;
  };
  // Of several addresses, parted by a space or a comma, the first one counts. The port is 53
  // unless the text names one, and a host name is refused.
  for (const Case& c : std::vector<Case>{{"10.0.0.1", true, "10.0.0.1", 53},
                                         {"10.0.0.1 10.0.0.2", true, "10.0.0.1", 53},
                                         {"10.0.0.1,10.0.0.2", true, "10.0.0.1", 53},
                                         {"127.0.0.2:5353", true, "127.0.0.2", 5353},
                                         {"ns.example.org", false, "", 0},
                                         {"", false, "", 0}}) {
    SCOPED_TRACE(c.text);
    ResolverConfig config;
    EXPECT_EQ(ParseNameServer(c.text, &config), c.ok);
    if (c.ok) {
      EXPECT_EQ(config.server, c.server);
      EXPECT_EQ(config.port, c.port);
    }
  }
  // The IPv6 server is passed over although it comes first; the first IPv4 one is taken.
  EXPECT_EQ(FirstResolvConfNameServer("# local\nsearch x\nnameserver ::1\nnameserver 192.0.2.7\nnameserver 192.0.2.8\n"),
            "192.0.2.7");
  EXPECT_EQ(FirstResolvConfNameServer("options ndots:1\n"), "");
}

// A new record goes behind those of the same preference, so b10 stays ahead of c10. The domain
// goes in first with the highest possible preference, 65535, and still ends up last.
TEST(DnsSettings, InsertByPreferenceKeepsTheOrderOfEqualPreferences) {
  CMxRecordArray list;
  list.InsertByPreference({65535, "domain"});
  list.InsertByPreference({20, "a20"});
  list.InsertByPreference({10, "b10"});
  list.InsertByPreference({10, "c10"});
  std::vector<std::string> order;
  for (const CMxRecord& r : list) order.push_back(r.szExchange);
  EXPECT_EQ(order, (std::vector<std::string>{"b10", "c10", "a20", "domain"}));
}

// Runs the resolver against one DNS server shared by the whole suite, while each test gets its own
// settings and log folder. Tests that look at the server's query log must clear it first, since
// earlier tests have added to it.
class ResolverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    peers_ = new test::SendPeers();
    if (!peers_->Start({"127.0.0.3"}, &error)) {
      // Kept for SetUp, which then skips each test with this reason instead of failing it.
      startError_ = error;
      return;
    }
    // A name with an empty entry exists but has no records; rcode 3 means no such name and rcode 2
    // a server failure. The modes make the server misbehave for that one name.
    peers_->SetZone(R"({
      "ordered.test": {"mx": [[20, "mx20.ordered.test"], [10, "first10.ordered.test"], [10, "second10.ordered.test"]]},
      "nomx.test": {},
      "gone.test": {"rcode": 3},
      "broken.test": {"rcode": 2},
      "big.test": {"mode": "truncate", "mx": [[5, "tcp-mx.big.test"], [1, "tcp-first.big.test"]]},
      "forged.test": {"mode": "forge", "mx": [[5, "real.forged.test"]]},
      "loop.test": {"mode": "loop"},
      "oob.test": {"mode": "oob"},
      "silent.test": {"mode": "silent"},
      "babble.test": {"mode": "babble"},
      "host.test": {"a": ["127.0.0.3", "127.0.0.4"]}
    })");
  }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }
  void SetUp() override {
    if (!startError_.empty()) GTEST_SKIP() << startError_;
    // The folder belongs to this test's fixture object, so LogText finds no lines from other
    // tests.
    SetLogDirectory(logDir_.path());
    config_.server = test::kDnsAddress;
    config_.port = peers_->DnsPort();
    config_.timeoutMs = 5000;
  }
  // Runs before logDir_ is destroyed, so the log does not keep pointing into a removed folder.
  void TearDown() override { UseDefaultLogDirectory(); }

  std::string LogText() { return testing::ReadFile(LogFilePath()); }
  static std::vector<std::string> Names(const CMxRecordArray& list) {
    std::vector<std::string> out;
    for (const CMxRecord& r : list) out.push_back(r.szExchange);
    return out;
  }

  static inline test::SendPeers* peers_ = nullptr;
  static inline std::string startError_;
  testing::TempDir logDir_{"resolver-log"};
  ResolverConfig config_;
};

TEST_F(ResolverTest, AnswersGiveExchangersInPreferenceOrderThenTheDomain) {
  struct Case {
    const char* domain;
    int result;
    std::vector<std::string> names;
  };
  // The domain itself closes the list in every case, failures included. A name without MX records
  // is a success (1), a name that cannot be encoded gets the same -11 as an unknown one, a server
  // failure gives 0, and a truncated answer over UDP gives -12.
  const std::vector<Case> cases = {
      {"ordered.test", 1, {"first10.ordered.test", "second10.ordered.test", "mx20.ordered.test", "ordered.test"}},
      {"nomx.test", 1, {"nomx.test"}},
      {"gone.test", -11, {"gone.test"}},
      {"broken.test", 0, {"broken.test"}},
      {"big.test", -12, {"big.test"}},
      {"bad..name", -11, {"bad..name"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    CMxRecordArray list;
    EXPECT_EQ(GetMXRecords(config_, c.domain, list, false), c.result);
    EXPECT_EQ(Names(list), c.names);
  }
  EXPECT_NE(LogText().find("gone.test is unknown to DNS.  Message bounced."), std::string::npos);
  EXPECT_NE(LogText().find("DNS server reported failure!"), std::string::npos);
  EXPECT_NE(LogText().find("Received a truncated datagram from DNS."), std::string::npos);
  // Without a domain there is nothing to fall back on, so the list stays empty.
  CMxRecordArray none;
  EXPECT_EQ(GetMXRecords(config_, nullptr, none, false), -1);
  EXPECT_EQ(none.GetSize(), 0u);
}

TEST_F(ResolverTest, TruncatedAnswerIsReadWholeOverTcp) {
  peers_->ClearDnsLog();
  // Used for both calls on purpose: the first leaves "big.test" in it, and the exact comparison
  // below shows that the second call starts the list afresh.
  CMxRecordArray list;
  ASSERT_EQ(GetMXRecords(config_, "big.test", list, false), -12);
  // The server sends the TCP answer in two segments; its pointers count from after the prefix.
  ASSERT_EQ(GetMXRecords(config_, "big.test", list, true), 1);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"tcp-first.big.test", "tcp-mx.big.test", "big.test"}));
  // One query for each call: the resolver reports the truncation and leaves the second try over
  // TCP to its caller.
  EXPECT_EQ(peers_->DnsLog(), (std::vector<std::string>{"udp big.test MX", "tcp big.test MX"}));
}

TEST_F(ResolverTest, ForgedAnswersAreIgnored) {
  // Before the real answer come: another id, another question, another type, and the right answer
  // sent from another port of the server's address. Each names 127.0.0.66.
  for (int i = 0; i < 3; ++i) {
    CMxRecordArray list;
    ASSERT_EQ(GetMXRecords(config_, "forged.test", list, false), 1);
    EXPECT_EQ(Names(list), (std::vector<std::string>{"real.forged.test", "forged.test"}));
  }
}

TEST_F(ResolverTest, HostileNamesAreRefusedWithoutHanging) {
  for (const char* domain : {"loop.test", "oob.test"}) {
    SCOPED_TRACE(domain);
    auto start = std::chrono::steady_clock::now();
    CMxRecordArray list;
    // The record that does not decode ends the parse; what was gathered (nothing) stays.
    EXPECT_EQ(GetMXRecords(config_, domain, list, false), 1);
    EXPECT_EQ(Names(list), std::vector<std::string>{domain});
    // Well under the 5 second timeout set in SetUp, so a pass means that the answer was read and
    // given up, not that the wait ran out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
}

TEST_F(ResolverTest, SilenceOrForeignAnswersEndAtTheDeadlineAndNoServerIsAFailure) {
  config_.timeoutMs = 300;
  auto start = std::chrono::steady_clock::now();
  CMxRecordArray list;
  EXPECT_EQ(GetMXRecords(config_, "silent.test", list, false), 0);
  auto took = std::chrono::steady_clock::now() - start;
  // A little less than the 300 ms timeout, to allow for coarse timers. The result 0 also stands
  // for a server failure, so the log line below is what tells the timeout apart.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_NE(LogText().find("Timed out waiting for response from DNS server!"), std::string::npos);
  // Foreign answers arriving all the time do not stretch the wait: one deadline for the query.
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(GetMXRecords(config_, "babble.test", list, false), 0);
  took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  // Nobody listens on this port: UDP learns it from the ICMP answer, TCP from the refusal.
  ResolverConfig closed = config_;
  closed.port = testing::FreePort();
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    // The refusal gives -1, where a timeout would give 0.
    EXPECT_EQ(GetMXRecords(closed, "nomx.test", list, tcp), -1);
    EXPECT_EQ(Names(list), std::vector<std::string>{"nomx.test"});
  }
}

TEST_F(ResolverTest, HostAddressesComeFromTheSameServer) {
  std::vector<in_addr> addresses;
  ASSERT_TRUE(GetHostAddresses(config_, "host.test", &addresses));
  ASSERT_EQ(addresses.size(), 2u);
  EXPECT_EQ(ntohl(addresses[0].s_addr), 0x7f000003u);
  EXPECT_EQ(ntohl(addresses[1].s_addr), 0x7f000004u);
  // An address as text comes back as itself, though the zone has no such name, and takes the place
  // of the earlier results.
  ASSERT_TRUE(GetHostAddresses(config_, "127.0.0.9", &addresses));
  EXPECT_EQ(ntohl(addresses[0].s_addr), 0x7f000009u);
  // A name without address records fails just like one that does not exist.
  EXPECT_FALSE(GetHostAddresses(config_, "nomx.test", &addresses));
  EXPECT_FALSE(GetHostAddresses(config_, "gone.test", &addresses));
}

}  // namespace
}  // namespace merrowtide::mail
