#include "platform/remote/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/unique_fd.h"
#include "platform/paths/paths.h"
#include "platform/registry/reg_key.h"
#include "platform/remote/tls.h"

namespace merrowtide::remote {

namespace {

// A secret longer than this is not a secret file.
constexpr size_t kMaxSecretBytes = 4096;

// A REG_SZ setting; "" when missing or of another type (a REG_EXPAND_SZ included, as always).
std::string ReadSetting(const char* keyPath, const std::string& name) {
  std::string text;
  DWORD type = REG_NONE;
  if (registry::ReadString(HKEY_LOCAL_MACHINE, keyPath, name, &text, &type) != ERROR_SUCCESS ||
      type != REG_SZ)
    return "";
  return text;
}

}  // namespace

std::string ListenSetting() { return ReadSetting(MERROWTIDE_GATEWAY_KEY, "Listen"); }

std::string SecretFileSetting() {
  std::string p = ReadSetting(MERROWTIDE_GATEWAY_KEY, "SecretFile");
  return p.empty() ? RootedPath("/etc/merrowtide/gateway.secret") : p;
}

bool LoadSecret(const std::string& path, std::string* secret, std::string* why) {
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    *why = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = path + ": not a regular file";
    return false;
  }
  if (st.st_mode & 077) {
    *why = path + ": group or others may access it (it must be mode 0600)";
    return false;
  }
  std::string data;
  char buf[1024];
  ssize_t n;
  while ((n = read(fd.get(), buf, sizeof buf)) > 0 && data.size() <= kMaxSecretBytes)
    data.append(buf, static_cast<size_t>(n));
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
  if (data.size() < kMinSecretBytes) {
    *why = path + ": the secret has " + std::to_string(data.size()) + " bytes; it must have at least " +
           std::to_string(kMinSecretBytes) + " (random ones, such as 64 hex digits)";
    return false;
  }
  *secret = std::move(data);
  return true;
}

bool ResolveComputer(const std::string& rawName, std::string* hostPort) {
  std::string name = rawName;
  while (!name.empty() && name[0] == '\\') name.erase(0, 1);
  if (name.empty()) return false;
  std::string configured = ReadSetting(MERROWTIDE_GATEWAY_COMPUTERS_KEY, name);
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
