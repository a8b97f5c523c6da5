// Frames: every message between processes is a 4-byte big-endian length followed by that many
// bytes of msgpack. The decoder takes bytes as they arrive (in any pieces) and hands out whole
// frames; a length of 0 or over the limit is an error (the connection is then closed), so a peer
// cannot make us buffer more than one frame's worth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace merrowtide::com::wire {

// The largest frame either side accepts: room for a 2 MiB message text several times over, far
// below what would strain memory with many peers.
constexpr size_t kMaxFrameBytes = 16u << 20;
constexpr size_t kFrameHeaderBytes = 4;

class FrameDecoder {
 public:
  explicit FrameDecoder(size_t maxFrame = kMaxFrameBytes) : max_(maxFrame) {}

  enum class Status { kFrame, kNeedMore, kError };

  void Feed(const char* data, size_t n);
  // On kFrame, *frame is the body of the next frame (valid until the next Feed or Next).
  [[nodiscard]] Status Next(std::string_view* frame);
  // True while part of a frame is buffered (the peer owes us the rest).
  [[nodiscard]] bool InFrame() const { return buf_.size() > pos_; }
  const char* error() const { return error_; }

 private:
  size_t max_;
  std::string buf_;
  size_t pos_ = 0;
  const char* error_ = "";
};

// Writes the 4-byte header for a body of n bytes into out[0..3].
void PutFrameHeader(char* out, size_t n);

}  // namespace merrowtide::com::wire
