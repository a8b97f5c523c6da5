#include "mailserver/tests/server_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "datastore/settings.h"
#include "datastore/tests/support/testenv.h"
#include "platform/base/process.h"
#include "testing/support.h"
#include "platform/registry/reg_key.h"
#include "platform/registry/registry.h"

namespace merrowtide::mail::test {

namespace {

std::string Program(const std::string& name) { return testing::BinaryPath("mailserver/" + name); }

int RunTo(const std::vector<std::string>& argv, std::string* output) {
  base::RunResult r = base::RunProgram(argv, {}, /*mergeStderr=*/true);
  if (output != nullptr) *output = r.started ? r.output : r.error;
  return r.started ? r.exitCode : -1;
}

// Whether the server greets on port. The probe then says QUIT and waits for the server to close
// its side, so its session (and its address's place) is over before a test connects: a test with
// one place per address would otherwise find 127.0.0.1's place still taken.
bool PortAnswers(uint16_t port) {
  base::UniqueFd fd = testing::ConnectToLoopback(port);
  if (!fd) return false;
  char buffer[512];
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1 || ::recv(fd.get(), buffer, sizeof buffer, 0) <= 0) return false;
  if (::send(fd.get(), "QUIT\r\n", 6, MSG_NOSIGNAL) != 6) return true;  // it did greet
  for (;;) {
    if (::poll(&p, 1, 5000) != 1) return true;
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return true;
  }
}

// The bytes of the file from offset on.
std::string ReadFileFrom(const std::string& path, size_t offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

bool IsReadyFile(const std::filesystem::directory_entry& e) {
  std::error_code sizeError;
  return e.path().filename().string()[0] == '.' && std::filesystem::file_size(e.path(), sizeError) == 0 && !sizeError;
}

}  // namespace

std::vector<std::string> FilesBesidesReadyOnes(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    if (!IsReadyFile(e)) out.push_back(e.path().filename().string());
  return out;
}

size_t ReadyFiles(const std::string& folder) {
  std::error_code ec;
  auto files = std::filesystem::directory_iterator(folder, ec);
  return static_cast<size_t>(std::count_if(begin(files), end(files), IsReadyFile));
}

ServerEnv* ServerEnv::Get(std::string* error) {
  static std::unique_ptr<ServerEnv> env;
  static std::string failure;
  if (!env && failure.empty()) {
    auto made = std::make_unique<ServerEnv>();
    if (made->Prepare(&failure))
      env = std::move(made);
    else if (failure.empty())
      failure = "cannot prepare the instance";
  }
  if (!env && error != nullptr) *error = failure;
  return env.get();
}

bool ServerEnv::Prepare(std::string* error) {
  testenv::Instance* instance = testenv::Instance::Get(error);
  if (instance == nullptr) return false;
  root = instance->Root();
  // The PostgreSQL ODBC driver loses a few bytes in every connect, inside the driver: the leak
  // checker of the sanitizer build must not fail our programs for it (ours are checked as before).
  testing::WriteFile(root + "/lsan.supp", "leak:psqlodbca.so\n");
  const char* old = std::getenv("LSAN_OPTIONS");
  std::string lsan = "suppressions=" + root + "/lsan.supp";
  if (old != nullptr && *old != '\0') lsan = std::string(old) + ":" + lsan;
  ::setenv("LSAN_OPTIONS", lsan.c_str(), 1);
  storage = root + "/var/spool/merrowtide";
  std::string out;
  if (RunTo({testing::BinaryPath("datastore/tools/merrowtide-dbinit")}, &out) != 0) {
    *error = "merrowtide-dbinit: " + out;
    return false;
  }
  // On loopback alone: on every address a port conflicts with a socket of any local address.
  smtpPort = testing::FreePort();
  pop3Port = testing::FreePort();
  if (!Setup({"--domain", kDomain, "--address", "127.0.0.1", "--smtp-port", std::to_string(smtpPort), "--pop3-port",
              std::to_string(pop3Port)},
             &out)) {
    *error = "merrowtide-smtp-setup: " + out;
    return false;
  }
  // Remote mail stays on loopback: a name server and an exchanger port where nobody answers (the
  // delivery tests name their own).
  {
    const std::string nameServer = "127.0.0.1:" + std::to_string(testing::FreePort());
    const DWORD outgoingPort = testing::FreePort();
    registry::Key key;
    if (key.Create(HKEY_LOCAL_MACHINE, MERROWTIDE_SMTP_KEY) != ERROR_SUCCESS ||
        RegSetValueEx(key.get(), "NameServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(nameServer.c_str()),
                      static_cast<DWORD>(nameServer.size() + 1)) != ERROR_SUCCESS ||
        RegSetValueEx(key.get(), "OutgoingPort", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&outgoingPort),
                      sizeof outgoingPort) != ERROR_SUCCESS) {
      *error = "cannot write the delivery settings";
      return false;
    }
  }
  if (RunTo({Program("smtp"), "/regserver"}, &out) != 0) {
    *error = "smtp /regserver: " + out;
    return false;
  }
  return true;
}

bool ServerEnv::Setup(const std::vector<std::string>& args, std::string* output) {
  std::vector<std::string> argv{Program("merrowtide-smtp-setup")};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunTo(argv, output) == 0;
}

int ServerEnv::Client(const std::vector<std::string>& args, std::string* output) {
  std::vector<std::string> argv{"/usr/bin/python3", testing::SourceDir() + "/mailserver/tests/mail_client.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunTo(argv, output);
}

bool ServerEnv::Start(std::string* error, const std::vector<std::string>& wrapper) {
  // What the log holds already is an earlier run's.
  const std::string log = storage + "/smtp.log";
  std::error_code ec;
  const uintmax_t logged = std::filesystem::file_size(log, ec);
  const size_t from = ec ? 0 : static_cast<size_t>(logged);
  server_ = std::make_unique<testing::ChildProcess>();
  exitStatus_ = -1;
  std::vector<std::string> argv = wrapper;
  argv.push_back(Program("smtp"));
  if (!server_->Start(argv, {}, /*mergeStderr=*/true, error)) return false;
  std::string failure;
  const bool answered = testing::Eventually(
      [&] {
        // The server retries a port it cannot bind for as long as it runs: its log line says why.
        const std::string since = ReadFileFrom(log, from);
        const size_t at = since.find("Cannot bind ");
        if (at != std::string::npos) {
          failure = "the server cannot listen: " + since.substr(at, since.find('\n', at) - at);
          return true;
        }
        if (HasExited()) {
          failure = "the server ended (status " + std::to_string(exitStatus_) + ")";
          return true;
        }
        return PortAnswers(smtpPort) && PortAnswers(pop3Port);
      },
      std::chrono::seconds(30));
  if (answered && failure.empty()) return true;
  *error = (failure.empty() ? "the server did not answer on its ports" : failure) + "; its output: " +
           server_->ReadAll(std::chrono::seconds(1));
  return false;
}

int ServerEnv::Stop() {
  if (!server_) return -1;
  int status = exitStatus_;
  if (status == -1) {
    server_->Signal(SIGTERM);
    status = server_->Wait(std::chrono::seconds(30));
  }
  server_.reset();
  exitStatus_ = -1;
  return status;
}

void ServerEnv::Kill() {
  if (!server_) return;
  server_->Signal(SIGKILL);
  (void)server_->Wait(std::chrono::seconds(30));  // a killed program's status tells nothing
  server_.reset();
  exitStatus_ = -1;
}

Conversation::Conversation(uint16_t port, const char* sourceAddress) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  if (sourceAddress != nullptr) {
    // A port of another source address is not one that FreePort avoids: reusing addresses keeps
    // it from stopping a server of a test running beside this one from binding it on every
    // address.
    int one = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // a failure shows at bind
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, sourceAddress, &src.sin_addr);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  fd_ = std::move(fd);
}

bool Conversation::Send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool Conversation::ReadLine(std::string* line, int timeoutMs) {
  for (;;) {
    size_t nl = buffer_.find("\r\n");
    if (nl != std::string::npos) {
      *line = buffer_.substr(0, nl + 2);
      buffer_.erase(0, nl + 2);
      return true;
    }
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::string Conversation::Reply(int timeoutMs) {
  std::string all, line;
  while (ReadLine(&line, timeoutMs)) {
    all += line;
    // SMTP continuation lines carry "-" after the code.
    if (!(line.size() > 3 && std::isdigit(static_cast<unsigned char>(line[0])) && line[3] == '-')) break;
  }
  return all;
}

std::string Conversation::ReadUntil(const std::string& last, int timeoutMs) {
  std::string all, line;
  while (ReadLine(&line, timeoutMs)) {
    all += line;
    if (line == last) break;
  }
  return all;
}

bool Conversation::Closed(int timeoutMs) {
  for (;;) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    char chunk[4096];
    ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

}  // namespace merrowtide::mail::test
