#include "platform/remote/channel.h"

#include <malloc.h>

#include <algorithm>
#include <cstring>

namespace merrowtide::remote {

namespace {

// One read takes at most a TLS record's plaintext.
constexpr size_t kReadChunk = 16 * 1024;
// A buffer up to this size stays between frames, so small messages allocate nothing; it is each
// connection's own and not taken from the budget, so that peers with large messages in flight
// cannot keep others from small ones.
constexpr size_t kKeptBuffer = 64 * 1024;

size_t Counted(size_t cap) { return cap > kKeptBuffer ? cap - kKeptBuffer : 0; }
// Freeing this much at once is worth handing the heap's unused pages back (a peer that sent a
// large frame and left must not leave the gateway that much bigger).
constexpr size_t kTrimAfter = 1u << 20;

}  // namespace

bool MemoryBudget::Take(size_t n) {
  size_t used = used_.load();
  do {
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

void MemoryBudget::Give(size_t n) {
  used_.fetch_sub(n);
#if !defined(__SANITIZE_ADDRESS__)
  // (Under the address sanitizer the heap is the sanitizer's, not the one malloc_trim trims, and
  // trimming the unused one from several threads at once crashes.)
  if (n >= kTrimAfter) (void)malloc_trim(0);  // only says whether anything was given back
#endif
}

namespace gw {

Channel::Channel(std::unique_ptr<TlsStream> stream, size_t maxFrame, MemoryBudget* budget)
    : stream_(std::move(stream)), maxFrame_(maxFrame), budget_(budget) {}

Channel::~Channel() { Resize(0); }

std::unique_ptr<TlsStream> Channel::TakeStream() { return std::move(stream_); }

void Channel::Resize(size_t cap) {
  const size_t unread = end_ - start_;
  std::unique_ptr<char[]> next;
  if (cap > 0) {
    next = std::make_unique_for_overwrite<char[]>(cap);
    if (unread) std::memcpy(next.get(), buf_.get() + start_, unread);
  }
  const size_t old = cap_;
  buf_ = std::move(next);
  cap_ = cap;
  start_ = 0;
  end_ = unread;
  if (budget_ && Counted(old) > Counted(cap)) budget_->Give(Counted(old) - Counted(cap));
}

bool Channel::Reserve(size_t frameEnd, std::string* why) {
  if (start_ > 0 && cap_ - end_ < kReadChunk) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (cap_ - end_ >= kReadChunk) return true;
  // Doubling keeps copies few; the frame's own end (and one read past it) bounds the growth, so
  // a length announced but never sent costs nothing.
  const size_t cap = std::max(end_ + kReadChunk, std::min(2 * cap_, frameEnd + kReadChunk));
  if (budget_ && !budget_->Take(Counted(cap) - Counted(cap_))) {
    *why = "no memory left for unfinished messages";
    return false;
  }
  Resize(cap);
  return true;
}

bool Channel::Receive(Message* m, Deadline deadline, std::string* why) {
  if (!stream_) {
    *why = "no stream";
    return false;
  }
  for (;;) {
    const size_t avail = end_ - start_;
    size_t frameEnd = com::wire::kFrameHeaderBytes;
    if (avail >= com::wire::kFrameHeaderBytes) {
      const auto* p = reinterpret_cast<const unsigned char*>(buf_.get() + start_);
      const size_t len = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
      if (len == 0 || len > maxFrame_) {
        *why = len == 0 ? "empty frame" : "frame length over the limit";
        return false;
      }
      frameEnd += len;
      if (avail >= frameEnd) {
        bool ok = Decode(std::string_view(buf_.get() + start_ + com::wire::kFrameHeaderBytes, len),
                         m, why);
        start_ += frameEnd;
        if (start_ == end_) start_ = end_ = 0;
        if (cap_ > kKeptBuffer) Resize(std::max(end_ - start_, 2 * kReadChunk));
        return ok;
      }
    }
    if (!Reserve(frameEnd, why)) return false;
    size_t got = 0;
    if (!stream_->Read(buf_.get() + end_, std::min(kReadChunk, cap_ - end_), &got, deadline, why))
      return false;
    end_ += got;
  }
}

bool Channel::Send(const Message& m, Deadline deadline, std::string* why) {
  std::string frame;
  if (!Encode(m, &frame)) {
    *why = "message too large";
    return false;
  }
  if (!stream_) {
    *why = "no stream";
    return false;
  }
  return stream_->Write(frame, deadline, why);
}

}  // namespace gw
}  // namespace merrowtide::remote
