// A listening port that another program holds when the server starts: the server says once, with
// the port and the reason, that it cannot bind it, keeps trying every second, takes the port as
// soon as it is free and says so; the test harness fails at once with that line instead of
// waiting for the port to answer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "mailserver/tests/server_env.h"
#include "platform/base/unique_fd.h"
#include "testing/support.h"

namespace merrowtide::mail::test {
namespace {

// Another program's server on 127.0.0.1:port: it closes every connection it accepts, so a probe
// of the port gets no greeting.
class OtherServer {
 public:
  explicit OtherServer(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // Reusing addresses as servers do: earlier connections of ours to this port may still wait
    // out TIME_WAIT.
    if (!fd_ || ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_.get(), 16) != 0) {
      fd_.reset();
      return;
    }
    thread_ = std::thread([this] {
      for (int c; (c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(c);
    });
  }
  ~OtherServer() {
    if (!thread_.joinable()) return;
    (void)::shutdown(fd_.get(), SHUT_RDWR);  // ends the accept
    thread_.join();
  }
  bool Listening() const { return fd_.valid(); }

 private:
  base::UniqueFd fd_;
  std::thread thread_;
};

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Listen, APortHeldElsewhereIsLoggedOnceWithItsReasonAndTakenOnceFree) {
  std::string error;
  ServerEnv* env = ServerEnv::Get(&error);
  ASSERT_NE(env, nullptr) << error;
  if (env->Running()) {
    ASSERT_EQ(env->Stop(), 0);
  }
  struct Case {
    std::string protocol;  // as the log names it
    uint16_t port;
    std::string greeting;
  };
  for (const Case& c : {Case{"SMTP", env->smtpPort, "220 "}, Case{"pop3", env->pop3Port, "+OK"}}) {
    SCOPED_TRACE(c.protocol);
    const std::string logPath = env->storage + "/smtp.log";
    const size_t from = ReadFileBytes(logPath).size();
    const std::string port = c.protocol + " port " + std::to_string(c.port) + " on 127.0.0.1";
    const std::string cannot = "Cannot bind " + port + ": Address already in use.  Trying again every second.";
    {
      OtherServer other(c.port);
      ASSERT_TRUE(other.Listening());
      EXPECT_FALSE(env->Start(&error));
      EXPECT_NE(error.find(cannot), std::string::npos) << error;
      ASSERT_TRUE(env->Running()) << "the server gave up instead of trying again";
    }
    // Free now: a later try takes it, without a restart.
    EXPECT_TRUE(testing::Eventually([&] {
      Conversation probe(c.port);
      return probe.connected() && probe.Reply(5000).rfind(c.greeting, 0) == 0;
    })) << "the server never took its port";
    const std::string log = ReadFileBytes(logPath).substr(from);
    EXPECT_EQ(Occurrences(log, "Cannot bind "), 1u) << log;
    EXPECT_NE(log.find(cannot), std::string::npos) << log;
    EXPECT_EQ(Occurrences(log, "Bound " + port + " after "), 1u) << log;
    EXPECT_EQ(env->Stop(), 0);
  }
}

}  // namespace
}  // namespace merrowtide::mail::test
