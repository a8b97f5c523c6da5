#include "platform/eventlog/eventlog.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/base/unique_fd.h"
#include "platform/paths/paths.h"

namespace merrowtide::eventlog {

namespace {

// LOG_DAEMON | LOG_ERR: services report their failures on the daemon facility.
constexpr int kPriority = (3 << 3) | 3;

// RFC 3164 time stamps use English month names whatever the locale.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsSocket(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

std::string LogSocketPath() {
  std::string rooted = RootedPath("/dev/log");
  if (IsSocket(rooted)) return rooted;
  return "/dev/log";
}

bool EventSource::ReportError(uint32_t eventId, std::string_view text) const {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char head[128];
  snprintf(head, sizeof head, "<%d>%s %2d %02d:%02d:%02d ", kPriority, kMonths[tm.tm_mon],
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  char tail[40];
  snprintf(tail, sizeof tail, " (event 0x%08X)", eventId);
  std::string message = head;
  message += m_name;
  message += "[" + std::to_string(getpid()) + "]: ";
  for (char c : text) message += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? ' ' : c;
  message += tail;

  std::string path = LogSocketPath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  base::UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  ssize_t sent;
  do {
    sent = sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(message.size());
}

}  // namespace merrowtide::eventlog
