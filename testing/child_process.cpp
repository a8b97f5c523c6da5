#include "testing/child_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>

namespace merrowtide::testing {

ChildProcess::~ChildProcess() { Stop(); }

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         bool mergeStderr, std::string* error) {
  base::UniqueFd outRead, outWrite, inRead, inWrite;
  if (!base::MakePipe(&outRead, &outWrite) || !base::MakePipe(&inRead, &inWrite)) {
    if (error) *error = "pipe failed";
    return false;
  }
  base::SpawnOptions options;
  options.env = env;
  options.stdinFd = inRead.get();
  options.stdoutFd = outWrite.get();
  if (mergeStderr) options.stderrFd = outWrite.get();
  options.searchPath = !argv.empty() && argv[0].find('/') == std::string::npos;
  std::string why;
  if (!process_.Spawn(argv, options, &why)) {
    if (error) *error = why;
    return false;
  }
  out_ = std::move(outRead);
  in_ = std::move(inWrite);
  buf_.clear();
  eof_ = false;
  lines_.clear();
  return true;
}

bool ChildProcess::Fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_ || !out_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() < 0) return false;
  pollfd pfd{out_.get(), POLLIN, 0};
  int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
  if (r < 0 && errno == EINTR) return true;
  if (r <= 0) return false;
  char tmp[4096];
  ssize_t n = ::read(out_.get(), tmp, sizeof tmp);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

bool ChildProcess::ReadLine(std::string* line, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      *line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      lines_.push_back(*line);
      return true;
    }
    if (!Fill(deadline)) return false;
  }
}

std::string ChildProcess::WaitLine(const std::string& prefix, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0 || !ReadLine(&line, left)) return "";
    if (line.rfind(prefix, 0) == 0) return line;
  }
}

std::string ChildProcess::ReadAll(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (Fill(deadline)) {
  }
  std::string all;
  for (const std::string& l : lines_) all += l + "\n";
  all += buf_;
  return all;
}

void ChildProcess::Signal(int sig) { process_.Signal(sig); }

void ChildProcess::CloseInput() { in_.reset(); }

int ChildProcess::Wait(std::chrono::milliseconds limit) { return process_.WaitFor(limit); }

bool ChildProcess::HasExited() {
  if (!process_.running()) return true;
  return process_.WaitFor(std::chrono::milliseconds(0)) != -1 || !process_.running();
}

void ChildProcess::Stop() {
  in_.reset();
  if (process_.running()) {
    process_.Signal(SIGTERM);
    if (process_.WaitFor(std::chrono::seconds(5)) == -1 && process_.running()) {
      process_.Signal(SIGKILL);
      (void)process_.Wait();  // reaped; the status of a killed peer tells nothing
    }
  }
  out_.reset();
}

ForkedChild::ForkedChild(const std::function<int()>& body) {
  int up[2], down[2];
  if (::pipe2(up, O_CLOEXEC) != 0) return;
  // A socket pair, not a pipe: Finish writes with MSG_NOSIGNAL, so a child that has already died
  // (killed, or ended by a signal the test sent) cannot take the test down with SIGPIPE.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, down) != 0) {
    ::close(up[0]);
    ::close(up[1]);
    return;
  }
  up_.reset(up[0]);
  down_.reset(down[1]);
  base::UniqueFd childUp(up[1]), childDown(down[0]);
  pid_ = ::fork();
  if (pid_ == 0) {
    up_.reset();
    down_.reset();
    unsigned char result = static_cast<unsigned char>(body());
    (void)!::write(childUp.get(), &result, 1);
    char c;
    (void)!::read(childDown.get(), &c, 1);  // until the parent writes or goes away
    ::_exit(0);
  }
}

int ForkedChild::Result() {
  if (result_ != -2) return result_;
  unsigned char r = 0;
  ssize_t n;
  while ((n = ::read(up_.get(), &r, 1)) < 0 && errno == EINTR) {
  }
  result_ = n == 1 ? r : -1;
  return result_;
}

int ForkedChild::Finish() {
  if (pid_ <= 0) return -1;
  if (down_) (void)!::send(down_.get(), "x", 1, MSG_NOSIGNAL);  // a dead child needs no word
  down_.reset();
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return base::ExitStatusOf(st);
}

void ForkedChild::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  (void)Finish();  // reaped; a killed child has no status worth keeping
}

}  // namespace merrowtide::testing
