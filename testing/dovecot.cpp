#include "testing/dovecot.h"

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "testing/support.h"

namespace merrowtide::testing {

namespace {

constexpr const char* kDovecot = "/usr/sbin/dovecot";

// True once the server at port sends a POP3 greeting.
bool Greets(uint16_t port) {
  base::UniqueFd fd = ConnectToLoopback(port);
  if (!fd) return false;
  pollfd p{fd.get(), POLLIN, 0};
  char buf[64];
  return ::poll(&p, 1, 5000) == 1 && ::recv(fd.get(), buf, sizeof buf, 0) > 0 && buf[0] == '+';
}

void ChownTree(const std::string& root, uid_t uid, gid_t gid) {
  std::error_code ec;
  // A file left to root shows up as an unreadable message, which the test then reports.
  (void)!::chown(root.c_str(), uid, gid);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec))
    (void)!::chown(entry.path().c_str(), uid, gid);
}

}  // namespace

bool DovecotServer::Available() {
  return ::access(kDovecot, X_OK) == 0 && ::access("/usr/lib/dovecot/pop3", X_OK) == 0;
}

void DovecotServer::Stop() { process_.Stop(); }

bool DovecotServer::Start(const std::vector<std::string>& messages, std::string* error) {
  const std::string& dir = dir_.path();
  std::error_code ec;
  // Dovecot's own unprivileged users must reach the run folder.
  std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
  for (const char* sub : {"/run", "/state", "/home/box/Maildir/cur", "/home/box/Maildir/new",
                          "/home/box/Maildir/tmp"})
    std::filesystem::create_directories(dir + sub, ec);
  // Dovecot numbers new messages in the order of their file names.
  for (size_t i = 0; i < messages.size(); ++i) {
    char name[96];
    snprintf(name, sizeof name, "/home/box/Maildir/new/%010zu.M%zuP1.merrowtide",
             i + 1000000000, i + 1);
    WriteFile(dir + name, messages[i]);
  }
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  std::string extra;
  if (uid == 0) {
    const passwd* mail = ::getpwnam("mail");
    uid = mail != nullptr ? mail->pw_uid : 8;
    gid = mail != nullptr ? mail->pw_gid : 8;
  } else if (const passwd* me = ::getpwuid(uid)) {
    extra = std::string("default_internal_user = ") + me->pw_name + "\ndefault_login_user = " +
            me->pw_name + "\n";
  }
  ChownTree(dir + "/home", uid, gid);
  const std::string passwdFile = dir + "/passwd";
  WriteFile(passwdFile, std::string(kUser) + ":{PLAIN}" + kPassword + ":" + std::to_string(uid) +
                            ":" + std::to_string(gid) + "::" + dir + "/home/box\n");
  // Read by dovecot's auth processes, which do not run as the test's user.
  std::filesystem::permissions(passwdFile, std::filesystem::perms(0644), ec);
  for (int attempt = 0; attempt < 5; ++attempt) {
    uint16_t port = FreePort();
    std::string config =
        "base_dir = " + dir + "/run\n"
        "state_dir = " + dir + "/state\n"
        "log_path = " + dir + "/dovecot.log\n"
        "protocols = pop3\n"
        "listen = 127.0.0.1\n"
        "ssl = no\n"
        "disable_plaintext_auth = no\n"
        "auth_failure_delay = 0\n"
        "first_valid_uid = 1\n"
        "first_valid_gid = 1\n"
        "mail_location = maildir:~/Maildir\n" + extra +
        "passdb {\n  driver = passwd-file\n  args = " + passwdFile + "\n}\n"
        "userdb {\n  driver = passwd-file\n  args = " + passwdFile + "\n}\n"
        "service pop3-login {\n  inet_listener pop3 {\n    address = 127.0.0.1\n    port = " +
        std::to_string(port) + "\n  }\n}\n";
    WriteFile(dir + "/dovecot.conf", config);
    if (StartOnce(port, error)) return true;
  }
  return false;
}

bool DovecotServer::StartOnce(uint16_t port, std::string* error) {
  if (!process_.Start({kDovecot, "-F", "-c", dir_.path() + "/dovecot.conf"}, {}, false, error))
    return false;
  // Ready once it greets; given up after a generous 20 s or when the master has exited (its port
  // was taken in the meantime, say).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline && !process_.HasExited()) {
    if (Greets(port)) {
      port_ = port;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  process_.Stop();
  if (error) *error = "dovecot did not start; its log: " + ReadFile(dir_.path() + "/dovecot.log");
  return false;
}

}  // namespace merrowtide::testing
