/*
 * Starts and stops the servers, sockets, scratch folders and environment settings that mail client
 * tests rely on. ChildProcess does the process work: it forks, execs, reads the child's stdout by
 * lines and reaps it. SmtpSink and DovecotServer each own a TempDir and a ChildProcess, and add a
 * command line or configuration and a readiness check. Their m_port is filled only after the peer
 * has reported or greeted, so Start must succeed before a port means anything. Messages pass
 * between tests and servers as files in the temporary folder.
 */
#include "foundation/tests/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace peers {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // An empty TMPDIR counts as unset; taken literally it would put the folder in the file system
  // root.
  std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/mt-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place. On failure m_path stays empty and the
  // destructor removes nothing.
  if (mkdtemp(templ.data()) != nullptr) m_path = templ;
}

TempDir::~TempDir() {
  // With an error_code, a file that cannot be removed does not throw out of the destructor.
  std::error_code ec;
  if (!m_path.empty()) fs::remove_all(m_path, ec);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : m_name(name) {
  const char* old = getenv(name);
  // Unset and empty are different states, so the destructor needs this flag to choose between
  // setenv and unsetenv.
  m_had = old != nullptr;
  // The value is copied because setenv may invalidate what getenv returned.
  if (m_had) m_old = old;
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (m_had)
    setenv(m_name.c_str(), m_old.c_str(), 1);
  else
    unsetenv(m_name.c_str());
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces former contents. The stream closes on return, so a server started afterwards finds the
// data written.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::string SourceDir() {
  const char* dir = getenv("MERROWTIDE_SOURCE_DIR");
  return dir != nullptr ? dir : ".";
}

// Binds to port 0 so the kernel picks a port, reads the number back and closes the socket. The
// port is not reserved afterwards: another process may take it before the caller does. Returns 0
// when binding fails.
uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

// Unlike FreePort, this keeps the socket open, so the port stays taken for as long as the caller
// holds the descriptor. On failure *port is left as it was.
int ListenOnLoopback(int backlog, uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, backlog) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

SilentListener::~SilentListener() {
  if (m_fd >= 0) close(m_fd);
}

// ---- ChildProcess ----

ChildProcess::~ChildProcess() { Stop(); }

// argv[0] must be a path, as execv does not search PATH. A failed exec still returns true here:
// the child ends with status 127, which shows up as end of file in ReadLine or through HasExited.
bool ChildProcess::Start(const std::vector<std::string>& argv, std::string* error) {
  int in[2], out[2];
  // Close-on-exec drops the child's spare pipe ends. Otherwise it would hold the write end of its
  // own stdin and not see end of file.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  // Built before the fork, since allocating memory in the child is not async-signal-safe. The
  // pointers refer to the caller's strings.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + strerror(errno);
    return false;
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec. The peer goes with the test if the test dies.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The copies made by dup2 lack the close-on-exec flag, so they survive the exec.
    dup2(in[0], 0);
    dup2(out[1], 1);
    execv(args[0], args.data());
    // _exit skips exit handlers and does not flush stdio buffers copied from the parent.
    _exit(127);
  }
  close(in[0]);
  // With this write end left open, reading would not report end of file after the child's death.
  close(out[1]);
  m_pid = pid;
  m_stdin = in[1];
  m_stdout = out[0];
  return true;
}

bool ChildProcess::ReadLine(std::string* line, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Buffered text comes first: one read may bring several lines, and the surplus waits in
    // m_pending for later calls.
    size_t nl = m_pending.find('\n');
    if (nl != std::string::npos) {
      *line = m_pending.substr(0, nl);
      m_pending.erase(0, nl + 1);
      return true;
    }
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    pollfd p{m_stdout, POLLIN, 0};
    // A time-out or an interrupted poll goes round again, and the deadline check above ends the
    // loop.
    if (poll(&p, 1, left) <= 0) continue;
    char buf[512];
    ssize_t n = read(m_stdout, buf, sizeof buf);
    if (n <= 0) return false;
    m_pending.append(buf, static_cast<size_t>(n));
  }
}

bool ChildProcess::HasExited() {
  if (m_pid <= 0) return true;
  if (waitpid(m_pid, nullptr, WNOHANG) != m_pid) return false;
  // A reaped pid may be given to another process, so it must not be signalled or waited for again.
  m_pid = -1;
  return true;
}

// Closing stdin first gives the child an end of file before the signal. A repeated call finds the
// fields at -1 and does nothing.
void ChildProcess::Stop() {
  if (m_stdin >= 0) close(m_stdin);
  if (m_stdout >= 0) close(m_stdout);
  m_stdin = m_stdout = -1;
  if (m_pid <= 0) return;
  kill(m_pid, SIGTERM);
  // 500 polls of 10 ms give the child about five seconds to end by itself.
  for (int i = 0; i < 500; ++i) {
    if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
      m_pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(m_pid, SIGKILL);
  waitpid(m_pid, nullptr, 0);
  m_pid = -1;
}

// ---- SmtpSink ----

bool SmtpSink::Start(const std::vector<std::string>& rules, std::string* error, bool keepMessages) {
  std::vector<std::string> argv = {"/usr/bin/python3", SourceDir() + "/foundation/tests/smtp_sink.py",
                                    "--dir", m_dir.Path()};
  for (const std::string& rule : rules) {
    argv.push_back("--rule");
    argv.push_back(rule);
  }
  if (!keepMessages) argv.push_back("--discard");
  if (!m_process.Start(argv, error)) return false;
  std::string line;
  // rfind from position 0 is a prefix test. "PORT 2525" passes, and substr(5) below leaves "2525".
  if (!m_process.ReadLine(&line, 20000) || line.rfind("PORT ", 0) != 0) {
    *error = "the aiosmtpd sink did not start (is python3-aiosmtpd installed?)";
    return false;
  }
  m_port = static_cast<uint16_t>(std::stoi(line.substr(5)));
  return true;
}

// Counts upwards from 1.msg and stops at the first gap: with 1, 2 and 4 present the result is 2.
int SmtpSink::MessageCount() const {
  int count = 0;
  while (fs::exists(m_dir.Path() + "/" + std::to_string(count + 1) + ".msg")) ++count;
  return count;
}

std::string SmtpSink::Message(int n) const {
  return ReadFile(m_dir.Path() + "/" + std::to_string(n) + ".msg");
}

std::vector<std::string> SmtpSink::Envelope(int n) const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(m_dir.Path() + "/" + std::to_string(n) + ".env"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---- DovecotServer ----

namespace {
constexpr const char* kDovecot = "/usr/sbin/dovecot";

// A completed connection is not enough, because the listener may accept before the service can
// answer. The first byte must be the '+' of a POP3 "+OK", within five seconds.
bool Greets(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    pollfd p{fd, POLLIN, 0};
    char buf[64];
    ok = poll(&p, 1, 5000) == 1 && recv(fd, buf, sizeof buf, 0) > 0 && buf[0] == '+';
  }
  close(fd);
  return ok;
}

// The root is changed separately because the iterator visits only what lies below it.
void ChownTree(const std::string& root, uid_t uid, gid_t gid) {
  std::error_code ec;
  (void)chown(root.c_str(), uid, gid);
  for (const auto& entry : fs::recursive_directory_iterator(root, ec))
    (void)chown(entry.path().c_str(), uid, gid);
}
}  // namespace

DovecotServer::~DovecotServer() { Stop(); }

bool DovecotServer::Available() {
  return access(kDovecot, X_OK) == 0 && access("/usr/lib/dovecot/pop3", X_OK) == 0;
}

void DovecotServer::Stop() { m_process.Stop(); }

bool DovecotServer::Start(const std::vector<std::string>& messages, std::string* error) {
  const std::string& dir = m_dir.Path();
  // Dovecot's own unprivileged users must reach the run folder.
  chmod(dir.c_str(), 0755);
  // Parents come before children, as mkdir makes one level at a time.
  for (const char* sub : {"/run", "/state", "/home", "/home/box", "/home/box/Maildir",
                          "/home/box/Maildir/cur", "/home/box/Maildir/new", "/home/box/Maildir/tmp"})
    mkdir((dir + sub).c_str(), 0755);
  // Dovecot numbers new messages in the order of their file names.
  for (size_t i = 0; i < messages.size(); ++i) {
    char name[96];
    // The first message becomes "1000000000.M1P1.merrowtide". The equal digit count makes name
    // order match index order.
    snprintf(name, sizeof name, "/home/box/Maildir/new/%010zu.M%zuP1.merrowtide", i + 1000000000, i + 1);
    WriteFile(dir + name, messages[i]);
  }
  uid_t uid = getuid();
  gid_t gid = getgid();
  std::string extra;
  // Root hands the mailbox to the mail user, or to id 8 if there is none. Any other user runs
  // dovecot's internal roles under its own name, since it cannot switch accounts.
  if (uid == 0) {
    const passwd* mail = getpwnam("mail");
    uid = mail != nullptr ? mail->pw_uid : 8;
    gid = mail != nullptr ? mail->pw_gid : 8;
  } else if (const passwd* me = getpwuid(uid)) {
    extra = std::string("default_internal_user = ") + me->pw_name + "\ndefault_login_user = " +
            me->pw_name + "\n";
  }
  // Must follow the writing of the messages, as only existing files change owner.
  ChownTree(dir + "/home", uid, gid);
  // One line serves as both passdb and userdb. Its home field is what "~/Maildir" in the
  // configuration resolves to.
  WriteFile(dir + "/passwd", std::string(kUser) + ":{PLAIN}" + kPassword + ":" + std::to_string(uid) +
                                 ":" + std::to_string(gid) + "::" + dir + "/home/box\n");
  // Another process may grab the port before dovecot binds it, so each attempt picks a new one and
  // rewrites the configuration.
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
        "passdb {\n  driver = passwd-file\n  args = " + dir + "/passwd\n}\n"
        "userdb {\n  driver = passwd-file\n  args = " + dir + "/passwd\n}\n"
        "service pop3-login {\n  inet_listener pop3 {\n    address = 127.0.0.1\n    port = " +
        std::to_string(port) + "\n  }\n}\n";
    WriteFile(dir + "/dovecot.conf", config);
    if (StartOnce(port, error)) return true;
  }
  return false;
}

bool DovecotServer::StartOnce(uint16_t port, std::string* error) {
  // -F keeps the master in the foreground, so m_pid is the server itself and HasExited and Stop
  // act on it.
  if (!m_process.Start({kDovecot, "-F", "-c", m_dir.Path() + "/dovecot.conf"}, error)) return false;
  // Ready once it greets; give up after a generous 20 s or when the master has exited.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline && !m_process.HasExited()) {
    if (Greets(port)) {
      m_port = port;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // After a time-out the master may still be running. It must go before the next attempt uses the
  // same folders and m_process.
  m_process.Stop();
  *error = "dovecot did not start; its log: " + ReadFile(m_dir.Path() + "/dovecot.log");
  return false;
}

}  // namespace peers
