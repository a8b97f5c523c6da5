#include "mailserver/protocol_session.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/base/ascii.h"

namespace merrowtide::mail {

namespace {
constexpr unsigned char kIac = 255, kWill = 251, kWont = 252, kDo = 253, kDont = 254;
}

CProtocolSession::CProtocolSession(base::UniqueFd socket, const CommandEntry* table)
    : socket_(std::move(socket)), table_(table) {}

CProtocolSession::~CProtocolSession() = default;

bool CProtocolSession::Start(std::unique_ptr<CProtocolSession> session) {
  try {
    std::thread([s = std::move(session)]() mutable {
      s->Run();
      s.reset();
    }).detach();
  } catch (const std::system_error&) {
    // The lambda (and the session in it) is gone with the failed thread: the connection closed.
    return false;
  }
  return true;
}

void CProtocolSession::SetPlace(admission::Place place) {
  place_ = std::move(place);
  if (place_) firstCommandBy_ = std::chrono::steady_clock::now() + place_.admission()->limits().pendingTimeout;
}

void CProtocolSession::EstablishPlace() {
  // The mail listeners have as many established places as places, so only an eviction that
  // came first refuses, and the session then ends at its next read anyway.
  (void)place_.Establish();
}

void CProtocolSession::Run() {
  OnConnect();
  std::string line;
  while (!quit_) {
    if (ShouldStop()) break;
    ReadResult r = ReadLine(line);
    if (r == ReadResult::Gone) break;
    if (r == ReadResult::Line && !line.empty()) {
      place_.Heard();
      if (!commandSeen_) {
        commandSeen_ = true;
        if (EstablishedByFirstCommand()) EstablishPlace();
      }
    }
    if (r != ReadResult::Line) {
      OnBadLine(r);
      CountBadLine();
      continue;
    }
    Dispatch(line);
  }
  OnDisconnect();
}

void CProtocolSession::CountBadLine() {
  if (++badLines_ >= kMaxBadLines) quit_ = true;
}

bool CProtocolSession::SendReply(std::string_view text) { return SendRaw(text); }

bool CProtocolSession::SendRaw(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(socket_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A peer that takes a long answer (RETR) as it comes is not silent.
    place_.Received(static_cast<size_t>(n));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int CProtocolSession::LineWaitMs() const {
  if (commandSeen_ || !place_) return kIdleTimeoutMs;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(firstCommandBy_ -
                                                                    std::chrono::steady_clock::now())
                  .count();
  return left <= 0 ? 0 : left < kIdleTimeoutMs ? static_cast<int>(left) : kIdleTimeoutMs;
}

int CProtocolSession::DataWaitMs(int fallbackMs) const {
  if (!place_) return fallbackMs;
  const auto left = place_.admission()->limits().dataStallTimeout -
                    std::chrono::duration_cast<std::chrono::milliseconds>(place_.Silence());
  if (left.count() <= 0) return 0;
  return left.count() < fallbackMs ? static_cast<int>(left.count()) : fallbackMs;
}

bool CProtocolSession::WaitUntil(std::chrono::steady_clock::time_point until) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return true;
    // No events asked of the socket: only its shutdown or an error is reported.
    pollfd fds[2] = {{socket_.get(), 0, 0}, {StopFd(), POLLIN, 0}};
    int r = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, left < 60000 ? static_cast<int>(left) : 60000);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // poll itself failed: still a delay, if no longer one the stop or an eviction can cut short.
      std::this_thread::sleep_for(std::chrono::milliseconds(left));
      return true;
    }
    if (r > 0) return false;
  }
}

bool CProtocolSession::Fill(int timeoutMs) {
  pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {StopFd(), POLLIN, 0}};
  nfds_t count = fds[1].fd >= 0 ? 2 : 1;
  int r;
  while ((r = ::poll(fds, count, timeoutMs)) < 0 && errno == EINTR) {
  }
  if (r <= 0) return false;
  if (count == 2 && (fds[1].revents & POLLIN) != 0) return false;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(socket_.get(), buffer, sizeof buffer, 0)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return false;
  pending_.append(buffer, static_cast<size_t>(n));
  return true;
}

CProtocolSession::ReadResult CProtocolSession::ReadLine(std::string& line) {
  line.clear();
  bool tooLong = false, nul = false;
  const size_t max = MaxLineLength();
  for (;;) {
    for (size_t i = 0; i < pending_.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(pending_[i]);
      expectLf_ = false;
      if (telnetCommand_ != 0) {
        // WILL/WONT are refused with DONT, DO/DONT with WONT.
        unsigned char answer[3] = {kIac, telnetCommand_ <= kWont ? kDont : kWont, c};
        (void)SendRaw(std::string_view(reinterpret_cast<char*>(answer), 3));  // a lost answer shows at the next read
        telnetCommand_ = 0;
        continue;
      }
      if (afterIac_) {
        afterIac_ = false;
        if (c >= kWill && c <= kDont) telnetCommand_ = c;
        continue;
      }
      if (c == kIac && AnswersTelnet()) {
        afterIac_ = true;
        continue;
      }
      if (c == '\n') continue;
      if (c == '\r') {
        // The LF of this CR LF is dropped here when it came with it, else by the next read.
        pending_.erase(0, i + 1 < pending_.size() && pending_[i + 1] == '\n' ? i + 2 : i + 1);
        expectLf_ = true;
        if (tooLong) return ReadResult::TooLong;
        if (nul) return ReadResult::Nul;
        return ReadResult::Line;
      }
      if (c == 0) nul = true;
      // The limit counts the CR LF that ends the line.
      if (line.size() + 1 + 2 > max)
        tooLong = true;
      else
        line += static_cast<char>(c);
    }
    pending_.clear();
    if (!Fill(LineWaitMs())) return ReadResult::Gone;
  }
}

size_t CProtocolSession::ReadRaw(char* buffer, size_t max, int timeoutMs) {
  if (pending_.empty() && !Fill(timeoutMs)) return 0;
  if (expectLf_) {
    // The LF of the last command line's CR LF, split from it by the network.
    expectLf_ = false;
    if (pending_[0] == '\n') {
      pending_.erase(0, 1);
      if (pending_.empty() && !Fill(timeoutMs)) return 0;
    }
  }
  size_t n = pending_.size() < max ? pending_.size() : max;
  std::memcpy(buffer, pending_.data(), n);
  pending_.erase(0, n);
  return n;
}

void CProtocolSession::Dispatch(const std::string& line) {
  if (line.empty()) return;
  size_t blank = line.find(' ');
  std::string word = line.substr(0, blank);
  std::string argument = blank == std::string::npos ? "" : line.substr(blank + 1);
  for (const CommandEntry* e = table_; e->verb != nullptr; ++e) {
    if (!base::EqualsNoCase(word, e->verb)) continue;
    const StateSet state = CurrentState();
    if ((e->states & state) != 0) {
      if (e->handler(this, argument)) return;
    } else if (const char* refusal = (e->refusalIn.states & state) != 0 ? e->refusalIn.text : e->refusal) {
      (void)SendReply(refusal);  // a dead peer ends the next read
      return;
    }
    break;
  }
  OnUnknownCommand(line);
  CountBadLine();
}

void CProtocolSession::OnUnknownCommand(const std::string& line) {
  (void)SendReply("500 '" + line + "': command not understood\r\n");  // a dead peer ends the next read
}

}  // namespace merrowtide::mail
