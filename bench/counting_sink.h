// A minimal SMTP exchanger for the benchmarks: takes any number of sessions at once (a thread
// each), answers every command at once and counts the completed transactions and their
// recipients, noting when the last one came. Nothing is kept.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"

namespace merrowtide::bench {

// Runs one accepting thread that hands each connection to Serve on a thread of its own, where the
// dialogue goes on until QUIT, a closed connection or a failed send. Start has to succeed before
// Port gives the real port. The counters only grow, so a caller measures a stretch of work by the
// difference of two readings. They are atomic and can be read while sessions run; mutex_ guards
// the lists of sockets and threads and the time of the last transaction.
class CountingSink {
 public:
  using Clock = std::chrono::steady_clock;

  // Listens on address:port (port 0: a free one).
  bool Start(const char* address, uint16_t port = 0) {
    listen_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listen_) return false;
    int one = 1;
    (void)setsockopt(listen_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    socklen_t length = sizeof a;
    if (::inet_pton(AF_INET, address, &a.sin_addr) != 1 ||
        ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_.get(), 256) != 0 ||
        ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0)
      return false;
    // With port 0 the kernel picks the number at bind, so it is read back through getsockname.
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
    return true;
  }
  ~CountingSink() {
    stop_ = true;
    ::shutdown(listen_.get(), SHUT_RDWR);
    // Once the acceptor has ended, nothing adds to open_ or sessions_ any more.
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    for (std::thread& t : sessions_) t.join();
    // Closed only after the joins, so that a descriptor number cannot be reused while a session
    // still holds it.
    for (int fd : open_) ::close(fd);
  }
  uint16_t Port() const { return port_; }
  long Counted() const { return counted_.load(); }
  long Transactions() const { return transactions_.load(); }
  long Sessions() const { return sessionCount_.load(); }
  Clock::time_point Last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }

 private:
  void Accept() {
    while (!stop_) {
      int fd = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      // The shutdown in the destructor makes a blocked accept4 fail, which ends the loop here.
      if (fd < 0) return;
      int one = 1;
      (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ++sessionCount_;
      std::lock_guard<std::mutex> lock(mutex_);
      open_.push_back(fd);  // closed when the sink goes, after its thread
      sessions_.emplace_back([this, fd] {
        Serve(fd);
        ::shutdown(fd, SHUT_RDWR);
      });
    }
  }
  static bool Say(int fd, const char* text) {
    size_t n = std::strlen(text);
    // MSG_NOSIGNAL turns a vanished peer into a failed send instead of a SIGPIPE that would kill
    // the process.
    return ::send(fd, text, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
  }
  void Serve(int fd) {
    if (!Say(fd, "220 sink\r\n")) return;
    std::string buffer;
    char chunk[65536];
    bool inData = false;
    long recipients = 0;
    for (;;) {
      size_t eol, from = 0;
      // Works through all complete lines received so far, so commands sent in one packet each get
      // their reply.
      while ((eol = buffer.find("\r\n", from)) != std::string::npos) {
        std::string_view line(buffer.data() + from, eol - from);
        from = eol + 2;
        // Text lines are dropped unread until the lone dot; a body line starting with QUIT is not
        // a command.
        if (inData) {
          if (line == ".") {
            inData = false;
            // Recipients count only once their message is complete: 50 RCPT and a final dot add
            // 50. The totals are raised before the 250 goes out, so a client holding that reply
            // already finds them in Counted.
            counted_ += recipients;
            ++transactions_;
            recipients = 0;
            {
              std::lock_guard<std::mutex> lock(mutex_);
              last_ = Clock::now();
            }
            if (!Say(fd, "250 OK\r\n")) return;
          }
          continue;
        }
        if (line.rfind("RCPT", 0) == 0) {
          ++recipients;
          if (!Say(fd, "250 OK\r\n")) return;
        } else if (line.rfind("DATA", 0) == 0) {
          inData = true;
          if (!Say(fd, "354 Go ahead\r\n")) return;
        } else if (line.rfind("QUIT", 0) == 0) {
          (void)Say(fd, "221 Bye\r\n");
          return;
        } else {
          if (line.rfind("RSET", 0) == 0 || line.rfind("MAIL", 0) == 0) recipients = 0;
          if (!Say(fd, "250 OK\r\n")) return;
        }
      }
      // Drops the handled lines and keeps a half-received one, even a CR whose LF is still to
      // come.
      buffer.erase(0, from);
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }

  base::UniqueFd listen_;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> sessions_;
  std::atomic<bool> stop_{false};
  std::atomic<long> counted_{0};
  std::atomic<long> transactions_{0};
  std::atomic<long> sessionCount_{0};
  Clock::time_point last_;
};

}  // namespace merrowtide::bench
