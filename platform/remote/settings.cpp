#include "platform/remote/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/paths/paths.h"
#include "platform/registry/registry.h"

namespace merrowtide::remote {

namespace {

// A secret longer than this is not a secret file.
constexpr size_t kMaxSecretBytes = 4096;

std::string ReadString(const char* keyPath, const std::string& name) {
  HKEY key;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return "";
  DWORD type = REG_NONE;
  std::string data;
  LONG rc = registry::QueryValue(key, name, &type, &data);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return "";
  while (!data.empty() && data.back() == '\0') data.pop_back();
  return data;
}

}  // namespace

std::string ListenSetting() { return ReadString(MERROWTIDE_GATEWAY_KEY, "Listen"); }

std::string SecretFileSetting() {
  std::string p = ReadString(MERROWTIDE_GATEWAY_KEY, "SecretFile");
  return p.empty() ? RootedPath("/etc/merrowtide/gateway.secret") : p;
}

bool LoadSecret(const std::string& path, std::string* secret, std::string* why) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *why = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *why = path + ": not a regular file";
    return false;
  }
  if (st.st_mode & 077) {
    close(fd);
    *why = path + ": group or others may access it (it must be mode 0600)";
    return false;
  }
  std::string data;
  char buf[1024];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 && data.size() <= kMaxSecretBytes)
    data.append(buf, static_cast<size_t>(n));
  close(fd);
  if (n < 0) {
    *why = path + ": " + std::strerror(errno);
    return false;
  }
  if (!data.empty() && data.back() == '\n') data.pop_back();
  if (!data.empty() && data.back() == '\r') data.pop_back();
  if (data.empty() || data.size() > kMaxSecretBytes) {
    *why = path + (data.empty() ? ": empty" : ": too long");
    return false;
  }
  *secret = std::move(data);
  return true;
}

bool ResolveComputer(const std::string& rawName, std::string* hostPort) {
  std::string name = rawName;
  while (!name.empty() && name[0] == '\\') name.erase(0, 1);
  if (name.empty()) return false;
  std::string configured = ReadString(MERROWTIDE_GATEWAY_COMPUTERS_KEY, name);
  if (!configured.empty()) {
    *hostPort = configured;
    return true;
  }
  if (name.find(':') != std::string::npos) {
    *hostPort = name;
    return true;
  }
  return false;
}

}  // namespace merrowtide::remote
