// The members' mail server of the fan-out tests (list_send_peer.py: aiosmtpd, answering on cue)
// and what it received, read back by Python's email package: the envelope, the fields the tests
// look at (every value of each), the content type and the decoded body.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "listserver/tests/listserver_test_support.h"
#include "platform/base/process.h"
#include "testing/child_process.h"
#include "testing/support.h"
#include "testing/temp_root.h"

namespace merrowtide::listserver::test {

// One delivered message as Python's email package reads it.
struct Delivered {
  std::string envelopeSender;
  std::vector<std::string> recipients;
  std::map<std::string, std::vector<std::string>> fields;  // every value of each name read
  std::string contentType;
  bool multipart = true;
  std::string body;
  int defects = -1;

  std::vector<std::string> All(const std::string& name) const {
    auto it = fields.find(name);
    return it == fields.end() ? std::vector<std::string>() : it->second;
  }
  // The only value of the name; a text naming the count when there is not exactly one.
  std::string One(const std::string& name) const {
    std::vector<std::string> v = All(name);
    return v.size() == 1 ? v[0] : "<" + std::to_string(v.size()) + " values>";
  }
  // The first value of the name, as a mail program shows it; "<absent>" without one.
  std::string Field(const std::string& name) const {
    std::vector<std::string> v = All(name);
    return v.empty() ? "<absent>" : v.front();
  }
  bool IsDigest() const { return Field("Subject").find(" Digest, Volume ") != std::string::npos; }
};

inline constexpr char kReadDeliveredPy[] = R"PY(
import email, os, sys
from email import policy
folder = sys.argv[1]
n = 1
while os.path.exists(os.path.join(folder, '%d.msg' % n)):
    with open(os.path.join(folder, '%d.env' % n)) as f:
        env = f.read().split('\n')
    print('sender ' + env[0].encode().hex())
    for r in env[1:]:
        if r:
            print('rcpt ' + r.encode().hex())
    with open(os.path.join(folder, '%d.msg' % n), 'rb') as f:
        m = email.message_from_binary_file(f, policy=policy.compat32)
    for name in ('From', 'To', 'Reply-To', 'Sender', 'Return-Path', 'Precedence', 'X-Loop', 'Errors-To',
                 'Return-Receipt-To', 'Subject', 'MIME-Version', 'Content-Transfer-Encoding', 'Date'):
        for v in m.get_all(name) or []:
            print('field ' + name + ' ' + str(v).encode('latin-1').hex())
    print('type ' + m.get_content_type() + ' ' + m.get_content_charset('none'))
    print('multipart %d' % (1 if m.is_multipart() else 0))
    body = m.get_payload(decode=True) or b''
    print('body ' + body.replace(b'\r\n', b'\n').hex())
    print('defects %d' % len(m.defects))
    print('end')
    n += 1
)PY";

// The members' server (list_send_peer.py), in a folder of its own.
class MemberServer {
 public:
  bool Start(std::string* error) {
    server_ = StartMembersPeer(&process_, dir_.path(), error);
    return !server_.empty();
  }
  const std::string& Server() const { return server_; }
  const std::string& Folder() const { return dir_.path(); }
  void Cue(const std::string& text) { merrowtide::testing::WriteFile(dir_.path() + "/cue", text); }
  int Count() const {
    int n = 0;
    while (std::filesystem::exists(dir_.path() + "/" + std::to_string(n + 1) + ".msg")) ++n;
    return n;
  }
  std::vector<Delivered> Read() const {
    merrowtide::base::RunResult run =
        merrowtide::base::RunProgram({"/usr/bin/python3", "-c", kReadDeliveredPy, dir_.path()}, {}, true);
    EXPECT_TRUE(run.started && run.exitCode == 0) << run.output << run.error;
    std::vector<Delivered> out;
    Delivered current;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
      const size_t blank = line.find(' ');
      const std::string kind = line.substr(0, blank);
      const std::string rest = blank == std::string::npos ? "" : line.substr(blank + 1);
      if (kind == "sender") {
        current.envelopeSender = FromHex(rest);
      } else if (kind == "rcpt") {
        current.recipients.push_back(FromHex(rest));
      } else if (kind == "field") {
        const size_t b = rest.find(' ');
        current.fields[rest.substr(0, b)].push_back(FromHex(rest.substr(b + 1)));
      } else if (kind == "type") {
        current.contentType = rest;
      } else if (kind == "multipart") {
        current.multipart = rest == "1";
      } else if (kind == "body") {
        current.body = FromHex(rest);
      } else if (kind == "defects") {
        current.defects = std::stoi(rest);
      } else if (kind == "end") {
        out.push_back(current);
        current = Delivered();
      }
    }
    return out;
  }
  // Copies each address received, over all messages.
  std::map<std::string, int> Copies() const {
    std::map<std::string, int> copies;
    for (const Delivered& d : Read())
      for (const std::string& r : d.recipients) ++copies[r];
    return copies;
  }
  std::vector<Delivered> Digests() const {
    std::vector<Delivered> digests;
    for (const Delivered& d : Read())
      if (d.IsDigest()) digests.push_back(d);
    return digests;
  }

 private:
  merrowtide::testing::TempDir dir_{"members"};
  merrowtide::testing::ChildProcess process_;
  std::string server_;
};

}  // namespace merrowtide::listserver::test
