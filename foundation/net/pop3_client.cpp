#include "foundation/net/pop3_client.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "foundation/net/command_text.h"
#include "foundation/runtime/log.h"
#include "platform/base/ascii.h"
#include "platform/base/host_port.h"

namespace {

constexpr int kStatusSize = 1024;
constexpr int kRetrStatusSize = 2048;

enum class LineState { Start, Dot, Middle };

// Where the undoing of the transfer form stands between two blocks.
struct FilterState {
  LineState line = LineState::Start;
  bool cr = false;  // the last byte was a CR, held until the next one says whether it ends a line
};

// One byte of the message after the line ends: a leading ".." loses one dot, and the line holding
// a single "." ends the message. True once that line was seen.
bool FilterByte(char c, LineState& state, std::string& out) {
  switch (state) {
    case LineState::Start:
      if (c == '.') {
        state = LineState::Dot;
      } else {
        out += c;
        state = c == '\n' ? LineState::Start : LineState::Middle;
      }
      break;
    case LineState::Dot:
      if (c == '\n') return true;
      if (c != '.') out += '.';
      out += c;
      state = LineState::Middle;
      break;
    case LineState::Middle:
      out += c;
      if (c == '\n') state = LineState::Start;
      break;
  }
  return false;
}

// Undoes the transfer form of a message, block by block: the CR of each CR LF goes (a bare CR
// inside a line is the message's own and stays), a leading ".." loses one dot, and the line
// holding a single "." ends the message. Returns true once that line was seen; the state carries
// a line start, a leading dot or a CR across block borders.
bool FilterBlock(const char* data, int length, FilterState& state, std::string& out) {
  for (int i = 0; i < length; ++i) {
    const char c = data[i];
    if (state.cr) {
      state.cr = false;
      if (c != '\n' && FilterByte('\r', state.line, out)) return true;
    }
    if (c == '\r') {
      state.cr = true;
      continue;
    }
    if (FilterByte(c, state.line, out)) return true;
  }
  return false;
}

// True when the -ERR line status carries a response code (RFC 2449 section 8:
// "-ERR [LEVEL/LEVEL...] text") whose leading levels are those of wanted.
bool HasResponseCode(std::string_view status, std::string_view wanted) {
  constexpr std::string_view kErr = "-ERR [";
  if (!merrowtide::base::StartsWithNoCase(status, kErr)) return false;
  std::string_view code = status.substr(kErr.size());
  code = code.substr(0, code.find(']'));
  return merrowtide::base::StartsWithNoCase(code, wanted) &&
         (code.size() == wanted.size() || code[wanted.size()] == '/');
}

// A refused login that may succeed later: the mailbox is locked by another session (IN-USE,
// RFC 2449) or the server has a passing problem (SYS/TEMP, RFC 3206).
bool IsTemporaryLoginRefusal(const std::string& status) {
  return HasResponseCode(status, "IN-USE") || HasResponseCode(status, "SYS/TEMP");
}

}  // namespace

CPop3Client::CPop3Client(bool verbose) : m_bVerbose(verbose) {}

CPop3Client::~CPop3Client() {
  if (m_bConnected) Quit();
}

void CPop3Client::Log(const char* format, ...) {}

void CPop3Client::OnMessageRetrieved() {}

bool CPop3Client::SendFormatted(const char* display, const char* format, va_list args) {
  char command[kMaxCommand + 1];
  int n = vsnprintf(command, sizeof command, format, args);
  std::string shown = display != nullptr ? std::string(display) : ForTranscript(command);
  if (n < 0 || n > kMaxCommand) {
    Log("POP3 Server \"%s\": command \"%s\" too long, not sent for account \"%s\"",
        m_szServer.c_str(), shown.c_str(), m_szAccount.c_str());
    return false;
  }
  if (m_bVerbose) Log("SND: %s", shown.c_str());
  if (m_socket.Send(command, static_cast<size_t>(n))) return true;
  Log("POP3 Server \"%s\": Got Error sending string \"%s\".  Error %d for account \"%s\"",
      m_szServer.c_str(), shown.c_str(), m_socket.GetLastError(), m_szAccount.c_str());
  return false;
}

bool CPop3Client::SendCommand(const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = SendFormatted(nullptr, format, args);
  va_end(args);
  return ok;
}

bool CPop3Client::SendCommandMasked(const char* display, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = SendFormatted(display, format, args);
  va_end(args);
  return ok;
}

bool CPop3Client::ReadLine(char* buffer, int size, DWORD timeoutSec) {
  bool ok = m_socket.ReadLine(buffer, size, timeoutSec);
  if (ok && m_bVerbose) Log("RCV: %s", buffer);
  return ok;
}

bool CPop3Client::ReadStatus() {
  m_szReply.clear();
  char line[kStatusSize];
  m_bNoStatus = !ReadLine(line, sizeof line, kStatusTimeoutSec);
  if (m_bNoStatus) return false;
  m_szReply = line;
  return line[0] == '+';
}

void CPop3Client::Begin() {
  m_szReply.clear();
  m_bTemporary = false;
}

void CPop3Client::SetFailureFromStatus(bool loginStep) {
  m_bTemporary = m_bNoStatus || (loginStep && IsTemporaryLoginRefusal(m_szReply));
}

void CPop3Client::Drop() {
  m_socket.Close();
  m_bConnected = false;
}

void CPop3Client::DropForMissingStatus(const char* command) {
  if (m_socket.IsOpen())
    Log("POP3 Server \"%s\": Never received reply from \"%s\" command for account \"%s\"; "
        "session dropped",
        m_szServer.c_str(), command, m_szAccount.c_str());
  Drop();
}

bool CPop3Client::Connect(const std::string& server, const std::string& user,
                          const std::string& password, bool useSecurity) {
  if (m_bConnected) Quit();
  Begin();
  if (m_bVerbose) Log("Opening POP3 connection with \"%s\"", server.c_str());
  if (!FitsCommandLine(user, kMaxCommand) || !FitsCommandLine(password, kMaxCommand)) {
    Log("POP3 Server \"%s\": refused the login of account \"%s\": the user name or password holds "
        "a line break or NUL, or is too long",
        server.c_str(), user.c_str());
    return false;
  }
  std::string host;
  uint16_t port = 0;
  if (!merrowtide::base::ParseHostPort(server, {kDefaultPort, false}, &host, &port) ||
      !m_socket.Connect(host, port)) {
    Log("Failed to connect to POP3 server \"%s\" for account \"%s\"", server.c_str(), user.c_str());
    // A server that cannot be named or reached now may be later (or once its setting is fixed).
    m_bTemporary = true;
    return false;
  }
  m_szServer = server.substr(0, 254);
  m_szAccount = user.substr(0, 254);

  if (!ReadStatus()) {
    Log("Did not receive banner from POP3 server \"%s\" for account \"%s\"", m_szServer.c_str(),
        m_szAccount.c_str());
    SetFailureFromStatus(false);
    m_socket.Close();
    return false;
  }
  (void)SendCommand("user %s\r\n", user.c_str());  // a failed send shows in the status read
  if (!ReadStatus()) {
    Log("Received \"%s\" after USER \"%s\" from POP3 server \"%s\"", m_szReply.c_str(),
        m_szAccount.c_str(), m_szServer.c_str());
    SetFailureFromStatus(true);
    m_socket.Close();
    return false;
  }
  (void)SendCommandMasked("pass <hidden>", "pass %s\r\n", password.c_str());  // as above
  if (!ReadStatus()) {
    Log("Received \"%s\" after PASS <hidden> for user \"%s\" from POP3 server \"%s\"",
        m_szReply.c_str(), m_szAccount.c_str(), m_szServer.c_str());
    SetFailureFromStatus(true);
    m_socket.Close();
    return false;
  }
  m_bConnected = true;
  return true;
}

int CPop3Client::Stat() {
  Begin();
  (void)SendCommand("stat\r\n");  // a failed send shows in the status read
  if (!ReadStatus()) {
    SetFailureFromStatus(false);
    if (m_bNoStatus) DropForMissingStatus("stat");
    return 0;
  }
  // "+OK count size": the count is the second word. The line is the server's: parse it
  // without trusting its length or form.
  const char* p = m_szReply.c_str();
  while (*p != '\0' && *p != ' ') ++p;
  while (*p == ' ') ++p;
  char* end = nullptr;
  errno = 0;
  long count = strtol(p, &end, 10);
  if (end == p || errno != 0 || count < 0 || count > 0x7FFFFFFF) return 0;
  return static_cast<int>(count);
}

bool CPop3Client::Retrieve(int n, CMessageText* text) {
  *text = CMessageText();
  Begin();
  if (!SendCommand("retr %d\r\n", n)) {
    m_bTemporary = true;  // the session is gone; a new one may fetch the message
    Drop();
    return false;
  }

  char status[kRetrStatusSize];
  if (!ReadLine(status, sizeof status, kStatusTimeoutSec)) {
    Log("POP3 Server \"%s\": Never received reply from \"retr %d\" command for account \"%s\"",
        m_szServer.c_str(), n, m_szAccount.c_str());
    m_bTemporary = true;
    Drop();
    return false;
  }
  m_szReply = status;
  if (status[0] != '+') {
    Log("POP3 Server \"%s\": Received \"%s\" from \"retr %d\" command for account \"%s\"",
        m_szServer.c_str(), status, n, m_szAccount.c_str());
    return false;
  }

  CMessageText message;
  bool kept = true;
  FilterState state;
  std::string filtered;
  char block[kBlockSize];
  for (;;) {
    int got = m_socket.Read(block, kBlockSize, kBlockTimeoutMs);
    if (got <= 0) {
      Log("POP client: Error during receive from remote (timeout or remote abort).");
      m_bTemporary = true;
      Drop();
      return false;
    }
    if (m_bVerbose) Log("RCV: %.*s", got, block);
    filtered.clear();
    bool end = FilterBlock(block, got, state, filtered);
    // After a temporary-file error the rest is still read, so the session stays in step.
    if (kept && !message.Append(filtered)) kept = false;
    if (end) break;
  }
  if (!kept) {
    Log("POP3 Server \"%s\": message %d of account \"%s\" could not be kept (temporary file error)",
        m_szServer.c_str(), n, m_szAccount.c_str());
    m_bTemporary = true;
    return false;
  }
  OnMessageRetrieved();
  *text = std::move(message);
  return true;
}

bool CPop3Client::Delete(int n) {
  Begin();
  (void)SendCommand("dele %d\r\n", n);  // a failed send shows in the status read
  if (ReadStatus()) return true;
  SetFailureFromStatus(false);
  if (m_bNoStatus) DropForMissingStatus(Format("dele %d", n).c_str());
  return false;
}

void CPop3Client::Quit() {
  if (m_socket.IsOpen()) {
    (void)SendCommand("quit\r\n");
    (void)ReadStatus();  // any answer, or none, ends the session
  }
  m_socket.Close();
  m_bConnected = false;
}
