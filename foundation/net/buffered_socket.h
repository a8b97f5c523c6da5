// CBufferedSocket: the blocking TCP client connection under the SMTP and POP3 clients. It
// connects by host name or dotted IPv4 address, sends whole buffers, and reads bytes, blocks and
// lines through a 1024-byte receive buffer with time-outs.
//
// Every wait (connect, send, read) is made in slices of at most one second and also watches the
// stop events that concern it: the one given to SetStopEvent and the calling thread's stop event
// (platform/sync/event.h). When one of them is set the wait ends at once, as a time-out, so a
// worker blocked on a silent peer ends promptly when its service stops. Sends never raise SIGPIPE
// and are complete or a failure; a Send that cannot hand all its bytes to the network within the
// send time-out (SetSendTimeout, 5 minutes unless set) fails, so a peer that stops reading holds
// no thread for longer.
//
// Failures: operations return false (or a short count) and keep the error in GetLastError(): an
// errno value, or kWaitTimeout after a timed-out line read. A receive error, a closed peer, a send
// error and an aborted send close the socket; a read that merely timed out does not. After the
// socket is closed every read and send fails at once. Nothing logs or throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/unique_fd.h"
#include "platform/base/windows_types.h"
#include "platform/sync/event.h"

class CBufferedSocket {
 public:
  // WaitReadable results.
  static constexpr DWORD kWaitReady = 0;
  static constexpr DWORD kWaitNoSocket = 128;
  static constexpr DWORD kWaitTimeout = 258;
  static constexpr int kBufferSize = 1024;

  CBufferedSocket() = default;
  virtual ~CBufferedSocket();
  CBufferedSocket(const CBufferedSocket&) = delete;
  CBufferedSocket& operator=(const CBufferedSocket&) = delete;

  [[nodiscard]] bool Connect(const std::string& host, uint16_t port);
  virtual bool Close();
  virtual bool IsOpen() const;
  // Asked between the slices of every wait; true ends the wait as a time-out. True here when the
  // stop event given to SetStopEvent or the calling thread's stop event is set.
  virtual bool ShouldAbort();

  // Sends every byte within the send time-out or fails (and closes the socket).
  [[nodiscard]] bool Send(const char* data, size_t length);
  [[nodiscard]] bool Send(const std::string& data) { return Send(data.data(), data.size()); }
  [[nodiscard]] bool GetByte(char* c);
  // Copies up to count bytes: what is buffered, then what arrives. Only the first receive waits
  // (up to timeoutMs) and only when nothing was copied yet. 0 when nothing arrived in time.
  int Read(char* buffer, int count, DWORD timeoutMs);
  // One line without its LF and one trailing CR; NUL bytes are dropped; at most size - 1 bytes
  // (the rest of a longer line is read by the next call). timeoutSec applies to each byte;
  // 0xFFFFFFFF waits without limit.
  [[nodiscard]] bool ReadLine(char* buffer, int size, DWORD timeoutSec);
  // The same, but the whole line must come within timeoutMs (a peer that trickles its bytes
  // cannot stretch the wait); a time-out leaves kWaitTimeout in GetLastError().
  [[nodiscard]] bool ReadLineWithin(char* buffer, int size, DWORD timeoutMs);
  // kWaitReady, kWaitNoSocket or kWaitTimeout; timeoutMs kInfinite waits without limit.
  DWORD WaitReadable(DWORD timeoutMs);
  // One receive into the empty buffer, after waiting up to timeoutMs (0: just test).
  [[nodiscard]] bool Fill(DWORD timeoutMs);

  int GetLastError() const { return m_nLastError; }
  // The longest a single Send may take; kInfinite waits without limit.
  static constexpr DWORD kDefaultSendTimeoutMs = 5 * 60 * 1000;
  void SetSendTimeout(DWORD timeoutMs) { m_dwSendTimeoutMs = timeoutMs; }
  // An event that, once set, ends this socket's waits (in addition to the thread's stop event).
  void SetStopEvent(const merrowtide::Event* event) { m_pStopEvent = event; }

 protected:
  // Polls the socket for events together with the stop events, up to timeoutMs (-1: no limit).
  // 1 when the socket is ready, 0 otherwise (time-out or a stop event), -1 on a poll error.
  int PollSocket(short events, int timeoutMs);
  // Waits in slices of at most a second for the socket to become ready, up to timeoutMs
  // (kInfinite: no limit). kWaitReady, or kWaitTimeout when the time is up, the socket was closed
  // or ShouldAbort said so.
  DWORD WaitSocket(short events, DWORD timeoutMs);

  merrowtide::base::UniqueFd m_socket;
  int m_nLastError = 0;
  char m_buffer[kBufferSize];
  int m_nReadPos = 0;
  int m_nBufferLen = 0;
  const merrowtide::Event* m_pStopEvent = nullptr;
  DWORD m_dwSendTimeoutMs = kDefaultSendTimeoutMs;

 private:
  // ReadLine's loop: each byte waits up to timeoutMs, or (whole set) the line as a whole does.
  bool ReadLineUntil(char* buffer, int size, DWORD timeoutMs, bool whole);
};
