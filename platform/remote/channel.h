// Gateway messages (protocol.h) over a TLS stream, each operation bounded by a deadline.
//
// A frame's buffer grows with the bytes that actually arrived, never ahead of them on the word
// of the announced length, and is given back once the frame is read. Each channel keeps up to
// 64 KiB of its own; a gateway hands every channel one MemoryBudget for what goes beyond, so
// that all its peers together cannot make it hold more than that budget in large unfinished
// frames: a frame that would pass it ends its connection.
// Nothing here logs; failures come back as a reason.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/remote/protocol.h"
#include "platform/remote/tls.h"

namespace merrowtide::remote {

// Bytes that the frame buffers of many connections may hold together. Thread-safe.
class MemoryBudget {
 public:
  explicit MemoryBudget(size_t limit) : limit_(limit) {}
  // False, taking nothing, when n more bytes would pass the limit.
  [[nodiscard]] bool Take(size_t n);
  // Gives n bytes back; after a large release, unused heap goes back to the system.
  void Give(size_t n);
  size_t used() const { return used_.load(); }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

namespace gw {

class Channel {
 public:
  // budget may be null (a client's own connection).
  Channel(std::unique_ptr<TlsStream> stream, size_t maxFrame, MemoryBudget* budget = nullptr);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  [[nodiscard]] bool Send(const Message& m, Deadline deadline, std::string* why);
  [[nodiscard]] bool Receive(Message* m, Deadline deadline, std::string* why);
  void set_max_frame(size_t max) { maxFrame_ = max; }
  // Bytes read past the last message (a peer that spoke before it was answered).
  [[nodiscard]] bool HasBuffered() const { return end_ > start_; }

  TlsStream& stream() { return *stream_; }
  // Ends the message layer: the stream goes on carrying whatever follows (the object protocol).
  [[nodiscard]] std::unique_ptr<TlsStream> TakeStream();

 private:
  // Room for one more read after the buffered bytes, where frameEnd is what the frame being
  // read needs in all; within the budget, or false with a reason.
  [[nodiscard]] bool Reserve(size_t frameEnd, std::string* why);
  // Moves the unread bytes into a buffer of cap bytes.
  void Resize(size_t cap);

  std::unique_ptr<TlsStream> stream_;
  size_t maxFrame_;
  MemoryBudget* budget_;
  std::unique_ptr<char[]> buf_;  // [start_, end_) unread; cap_ counted in the budget
  size_t cap_ = 0;
  size_t start_ = 0, end_ = 0;
};

}  // namespace gw
}  // namespace merrowtide::remote
