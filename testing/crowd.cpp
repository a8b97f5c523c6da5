#include "testing/crowd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace merrowtide::testing {

namespace {
using Clock = std::chrono::steady_clock;
// Bounds on waits for the server, only there to stop a hang.
constexpr auto kAnswerLimit = std::chrono::seconds(60);
}  // namespace

std::vector<std::string> LoopbackSources(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i)
    out.push_back("127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
  return out;
}

bool RaiseOpenFileLimit(rlim_t n) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= n) return true;
  if (lim.rlim_max < n) return false;
  lim.rlim_cur = n;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

Crowd::~Crowd() {
  if (stopWrite_) (void)!::write(stopWrite_.get(), "x", 1);
  if (watcher_.joinable()) watcher_.join();
}

bool Crowd::Open(Member* m) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The crowd's many ports must not keep a server of another test from binding its port on
  // every address: a listener that reuses addresses may share a port with connections that do.
  int one = 1;
  if (fd) (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // a failure shows at bind
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (!fd || ::inet_pton(AF_INET, options_.sources[m->source].c_str(), &a.sin_addr) != 1 ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return false;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port_);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  if (!options_.hello.empty())
    (void)::send(fd.get(), options_.hello.data(), options_.hello.size(), MSG_NOSIGNAL);  // a refusal shows as a close
  m->fd = std::move(fd);
  m->answered = false;
  return true;
}

bool Crowd::Drain(Member* m) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(m->fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      m->answered = true;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

bool Crowd::Start(std::string* error) {
  if (options_.sources.empty() || !base::MakePipe(&stopRead_, &stopWrite_)) {
    *error = "no sources, or no pipe";
    return false;
  }
  members_.resize(static_cast<size_t>(options_.connections));
  for (size_t i = 0; i < members_.size(); ++i) {
    members_[i].source = i % options_.sources.size();
    if (!Open(&members_[i])) {
      *error = "connection " + std::to_string(i) + " from " + options_.sources[members_[i].source] + ": " +
               std::strerror(errno);
      return false;
    }
  }
  if (options_.greeted) {
    // Every connection answered or closed: the server has taken them all in.
    const auto deadline = Clock::now() + kAnswerLimit;
    size_t settled = 0;
    std::vector<bool> done(members_.size(), false);
    while (settled < members_.size()) {
      std::vector<pollfd> fds;
      std::vector<size_t> which;
      for (size_t i = 0; i < members_.size(); ++i)
        if (!done[i]) {
          fds.push_back({members_[i].fd.get(), POLLIN, 0});
          which.push_back(i);
        }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || ::poll(fds.data(), fds.size(), static_cast<int>(left)) < 0) {
        *error = std::to_string(members_.size() - settled) + " connections never answered";
        return false;
      }
      for (size_t k = 0; k < fds.size(); ++k) {
        if (fds[k].revents == 0) continue;
        Member& m = members_[which[k]];
        if (!Drain(&m)) {
          ++closed_;
          m.fd.reset();
        }
        if (m.answered || !m.fd) {
          if (m.answered) ++answered_;
          done[which[k]] = true;
          ++settled;
        }
      }
    }
  }
  watcher_ = std::thread([this] { Watch(); });
  return true;
}

void Crowd::Watch() {
  auto trickleAt = Clock::now() + options_.trickleEvery;
  for (;;) {
    if (!options_.trickle.empty() && Clock::now() >= trickleAt) {
      trickleAt += options_.trickleEvery;
      for (Member& m : members_) {
        if (!m.fd) continue;
        const char c = options_.trickle[m.trickled++ % options_.trickle.size()];
        (void)::send(m.fd.get(), &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);  // a closed one shows as a close
      }
    }
    std::vector<pollfd> fds{{stopRead_.get(), POLLIN, 0}};
    std::vector<size_t> which;
    auto wake = Clock::now() + std::chrono::milliseconds(100);
    if (!options_.trickle.empty() && trickleAt < wake) wake = trickleAt;
    for (size_t i = 0; i < members_.size(); ++i) {
      Member& m = members_[i];
      if (m.fd) {
        fds.push_back({m.fd.get(), POLLIN, 0});
        which.push_back(i);
      } else if (options_.comeBack && m.reopenAt < wake) {
        wake = m.reopenAt;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
    if (::poll(fds.data(), fds.size(), left > 0 ? static_cast<int>(left) : 0) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;
    for (size_t k = 1; k < fds.size(); ++k) {
      Member& m = members_[which[k - 1]];
      if (fds[k].revents == 0 || Drain(&m)) continue;
      ++closed_;
      m.fd.reset();
      if (options_.comeBack) m.reopenAt = Clock::now() + *options_.comeBack;
    }
    if (!options_.comeBack) continue;
    const auto now = Clock::now();
    for (Member& m : members_)
      if (!m.fd && m.reopenAt <= now && !Open(&m)) m.reopenAt = now + *options_.comeBack;
  }
}

}  // namespace merrowtide::testing
