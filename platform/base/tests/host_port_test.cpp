#include "platform/base/host_port.h"

#include <gtest/gtest.h>

namespace merrowtide::base {
namespace {

struct Case {
  const char* text;
  HostPortRules rules;
  bool ok;
  const char* host;
  uint16_t port;
};

TEST(HostPort, ParsesAsServersAndListenersWriteIt) {
  const HostPortRules server{25, false};
  const HostPortRules required{0, false};
  const HostPortRules listen{0, true};
  const Case cases[] = {
      // a server name with and without its port
      {"mail.example.org", server, true, "mail.example.org", 25},
      {"mail.example.org:2525", server, true, "mail.example.org", 2525},
      {"127.0.0.1:65535", server, true, "127.0.0.1", 65535},
      {"host:00110", server, true, "host", 110},
      // port 0 is "any free port": only an address to listen on may say it
      {"127.0.0.1:0", server, false, "", 0},
      {"127.0.0.1:0", listen, true, "127.0.0.1", 0},
      // a required port
      {"mailhost", required, false, "", 0},
      {"mailhost:7000", required, true, "mailhost", 7000},
      // malformed
      {"", server, false, "", 0},
      {":25", server, false, "", 0},
      {"host:", server, false, "", 0},
      {"host:65536", server, false, "", 0},
      {"host:123456", server, false, "", 0},
      {"host:-1", server, false, "", 0},
      {"host:+25", server, false, "", 0},
      {"host:2 5", server, false, "", 0},
      {"host:25x", server, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string host = "untouched";
    uint16_t port = 9;
    EXPECT_EQ(ParseHostPort(c.text, c.rules, &host, &port), c.ok);
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    } else {
      EXPECT_EQ(host, "untouched");
      EXPECT_EQ(port, 9);
    }
  }
}

}  // namespace
}  // namespace merrowtide::base
