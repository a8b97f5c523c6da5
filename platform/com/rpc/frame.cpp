#include "platform/com/rpc/frame.h"

namespace merrowtide::com::wire {

void FrameDecoder::Feed(const char* data, size_t n) {
  // Drop what earlier frames used before growing the buffer.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ > 65536)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(data, n);
}

FrameDecoder::Status FrameDecoder::Next(std::string_view* frame) {
  if (*error_) return Status::kError;
  size_t avail = buf_.size() - pos_;
  if (avail < kFrameHeaderBytes) return Status::kNeedMore;
  const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
  size_t len = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
  if (len == 0) {
    error_ = "empty frame";
    return Status::kError;
  }
  if (len > max_) {
    error_ = "frame length over the limit";
    return Status::kError;
  }
  if (avail - kFrameHeaderBytes < len) return Status::kNeedMore;
  *frame = std::string_view(buf_.data() + pos_ + kFrameHeaderBytes, len);
  pos_ += kFrameHeaderBytes + len;
  return Status::kFrame;
}

void PutFrameHeader(char* out, size_t n) {
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
}

}  // namespace merrowtide::com::wire
