// A connected stream that the object layer speaks its protocol over when a plain socket will not
// do: a connection to another computer is encrypted, and the library that encrypts it lives above
// this one. The object layer watches fd() for readiness and moves bytes only through Read and
// Write.
//
// Threads: the object layer may read on one thread while it writes on another; an implementation
// serialises what must be serialised. Neither call waits.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace merrowtide::com {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // The socket underneath, for readiness; owned by the stream (closed with it).
  [[nodiscard]] virtual int fd() const = 0;
  // As recv/send with MSG_DONTWAIT: the bytes moved (Read: 0 at the end of the stream), or -1
  // with errno (EAGAIN: try again when fd() is ready). A Write that reported EAGAIN is tried
  // again with the same bytes first.
  [[nodiscard]] virtual ssize_t Read(char* buf, size_t n) = 0;
  [[nodiscard]] virtual ssize_t Write(const char* data, size_t n) = 0;
  // Input already taken from the socket and not yet returned by Read (a poll of fd() would not
  // show it).
  [[nodiscard]] virtual bool HasPending() const = 0;
};

}  // namespace merrowtide::com
