// A scripted TCP peer on 127.0.0.1 for replies and failures no real server gives: it accepts one
// connection and plays its script (send bytes, read a line, read up to a marker, pause, close,
// or hold the connection silent). Everything it receives is recorded.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync/event.h"

class ScriptedPeer {
 public:
  struct Step {
    enum Kind { kSend, kLine, kUntil, kPause, kClose, kHold } kind;
    std::string text;
    int ms = 0;
  };
  static Step Send(std::string bytes) { return {Step::kSend, std::move(bytes)}; }
  // Reads one line (through its LF).
  static Step Line() { return {Step::kLine, ""}; }
  // Reads until the bytes received end with marker.
  static Step Until(std::string marker) { return {Step::kUntil, std::move(marker)}; }
  static Step Pause(int ms) { return {Step::kPause, "", ms}; }
  static Step Close() { return {Step::kClose, ""}; }
  // Keeps the connection open and silent until the client closes it or the peer is destroyed.
  static Step Hold() { return {Step::kHold, ""}; }

  explicit ScriptedPeer(std::vector<Step> script);
  ~ScriptedPeer();

  uint16_t Port() const { return m_port; }
  std::string Server() const { return "127.0.0.1:" + std::to_string(m_port); }
  // Waits for the script to end (or the client to go); true when it did within timeoutMs.
  bool WaitDone(int timeoutMs);
  std::string Received();

 private:
  void Serve();
  // Reads more bytes into m_received; false at end of file, error or shutdown.
  bool ReadMore(int fd);

  std::vector<Step> m_script;
  int m_listen = -1;
  uint16_t m_port = 0;
  std::mutex m_mutex;
  std::string m_received;
  size_t m_consumed = 0;
  merrowtide::Event m_shutdown{merrowtide::Event::Mode::Manual};
  merrowtide::Event m_done{merrowtide::Event::Mode::Manual};
  std::thread m_thread;
};
