#include "mailserver/mailbox.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>

#include "mailserver/mail_common.h"
#include "platform/base/atomic_file.h"

namespace merrowtide::mail {

namespace {

constexpr std::string_view kTerminator("\r\n.\r\n", 5);
constexpr uint64_t kMaxOffset = 0xFFFFFFFFull;

// Calls found(end) for each CR LF "." CR LF that ends a message in [from, to) of fd, in order,
// end being the offset after it; a terminator is looked for only after the one before it. Stops
// early when found returns false. False with errno on a read error.
bool ForEachTerminator(int fd, uint64_t from, uint64_t to, const std::function<bool(uint64_t)>& found) {
  std::string window, block;
  uint64_t windowStart = from;
  uint64_t searchFrom = from;  // no terminator may begin before the end of the last one
  for (uint64_t at = from; at < to;) {
    const size_t n = static_cast<size_t>(to - at < 65536 ? to - at : 65536);
    if (!ReadAt(fd, at, n, &block)) return false;
    at += n;
    // The last bytes of the window before, where a terminator may have begun.
    if (window.size() > kTerminator.size() - 1) {
      const size_t drop = window.size() - (kTerminator.size() - 1);
      window.erase(0, drop);
      windowStart += drop;
    }
    window += block;
    size_t pos = searchFrom > windowStart ? static_cast<size_t>(searchFrom - windowStart) : 0;
    while ((pos = window.find(kTerminator, pos)) != std::string::npos) {
      const uint64_t end = windowStart + pos + kTerminator.size();
      if (!found(end)) return true;
      searchFrom = end;
      pos += kTerminator.size();
    }
  }
  return true;
}

uint64_t FileSize(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::string EncodeOffsets(const std::vector<uint64_t>& offsets) {
  std::string out;
  out.reserve(offsets.size() * 4);
  for (uint64_t o : offsets)
    for (int i = 0; i < 4; ++i) out += static_cast<char>((o >> (8 * i)) & 0xFF);
  return out;
}

bool SyncData(int fd) {
  while (::fdatasync(fd) != 0)
    if (errno != EINTR) return false;
  return true;
}

}  // namespace

bool Mailbox::Fail(const std::string& what) {
  int err = errno;
  error_ = what + " " + msgPath_ + ": " + std::strerror(err);
  errno = err;
  return false;
}

Mailbox::OpenResult Mailbox::Open(const std::string& msgPath, bool create) {
  Close();
  msgPath_ = msgPath;
  bool busy = false;
  msg_ = OpenLocked(msgPath, O_RDWR | (create ? O_CREAT : 0), 0600, &busy);
  if (!msg_) {
    if (busy) return OpenResult::Busy;
    if (errno == ENOENT && !create) return OpenResult::Missing;
    (void)Fail("open");
    return OpenResult::Error;
  }
  // The index is guarded by the mailbox file's lock: every opener takes that one first.
  idx_.reset(::open((msgPath + ".idx").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!idx_) {
    (void)Fail("open index of");
    msg_.reset();
    return OpenResult::Error;
  }
  return OpenResult::Ok;
}

void Mailbox::Close() {
  unsynced_ = false;
  tailKnown_ = false;
  idx_.reset();
  msg_.reset();
}

bool Mailbox::ReadIndex(std::vector<uint64_t>* offsets, uint64_t* msgSize) {
  offsets->clear();
  std::string bytes;
  uint64_t size = FileSize(idx_.get());
  if (size > 0 && !ReadAt(idx_.get(), 0, static_cast<size_t>(size), &bytes))
    return Fail("read index of");
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {  // a torn last entry is ignored
    uint64_t o = 0;
    for (int b = 0; b < 4; ++b) o |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i + b])) << (8 * b);
    offsets->push_back(o);
  }
  *msgSize = FileSize(msg_.get());
  return true;
}

bool Mailbox::WriteIndex(const std::vector<uint64_t>& offsets) {
  std::string bytes = EncodeOffsets(offsets);
  if (::ftruncate(idx_.get(), 0) != 0) return Fail("truncate index of");
  if (::lseek(idx_.get(), 0, SEEK_SET) != 0 || !WriteAll(idx_.get(), bytes) || !SyncData(idx_.get()))
    return Fail("write index of");
  return true;
}

bool Mailbox::Rebuild(std::vector<uint64_t>* offsets, uint64_t* msgSize) {
  offsets->clear();
  uint64_t start = 0;
  if (!ForEachTerminator(msg_.get(), 0, *msgSize, [&](uint64_t end) {
        offsets->push_back(start);
        start = end;
        return true;
      }))
    return Fail("read");
  if (start < *msgSize) {
    // Bytes after the last whole message: an append that never completed.
    if (::ftruncate(msg_.get(), static_cast<off_t>(start)) != 0 || !SyncData(msg_.get()))
      return Fail("truncate");
    *msgSize = start;
  }
  return WriteIndex(*offsets);
}

bool Mailbox::Repair(std::vector<uint64_t>* offsets, uint64_t* msgSize, bool full) {
  bool changed = false;
  for (;;) {
    if (offsets->empty()) {
      if (*msgSize == 0) break;
      return Rebuild(offsets, msgSize);
    }
    uint64_t last = offsets->back();
    if (last > *msgSize) return Rebuild(offsets, msgSize);
    // The last message is whole when its first terminator is the end of the file.
    uint64_t end = 0;
    if (!ForEachTerminator(msg_.get(), last, *msgSize, [&end](uint64_t at) {
          end = at;
          return false;
        }))
      return Fail("read");
    if (end == *msgSize && end > last) break;
    if (end != 0) return Rebuild(offsets, msgSize);
    // The last append stopped before its message was whole: drop it.
    if (::ftruncate(msg_.get(), static_cast<off_t>(last)) != 0 || !SyncData(msg_.get()))
      return Fail("truncate");
    *msgSize = last;
    offsets->pop_back();
    changed = true;
  }
  if (full && !offsets->empty()) {
    // Every entry must begin a message and every message must have its entry: an index that
    // misses a boundary would hand out several messages as one (and delete them as one).
    if ((*offsets)[0] != 0) return Rebuild(offsets, msgSize);
    size_t next = 1;
    bool agrees = true;
    if (!ForEachTerminator(msg_.get(), 0, *msgSize, [&](uint64_t end) {
          if (end == *msgSize) return true;  // the last message's
          agrees = next < offsets->size() && (*offsets)[next] == end;
          ++next;
          return agrees;
        }))
      return Fail("read");
    if (!agrees || next != offsets->size()) return Rebuild(offsets, msgSize);
  }
  return changed ? WriteIndex(*offsets) : true;
}

bool Mailbox::Load(std::vector<MailboxEntry>* table) {
  table->clear();
  tailKnown_ = false;  // a repair may change the files
  std::vector<uint64_t> offsets;
  uint64_t size = 0;
  if (!ReadIndex(&offsets, &size) || !Repair(&offsets, &size, true)) return false;
  for (size_t i = 0; i < offsets.size(); ++i) {
    uint64_t next = i + 1 < offsets.size() ? offsets[i + 1] : size;
    table->push_back({offsets[i], next - offsets[i], false});
  }
  return true;
}

bool Mailbox::Append(std::string_view message) {
  return Append([message](const Writer& write) { return write(message); });
}

bool Mailbox::Append(const std::function<bool(const Writer&)>& produce, bool sync) {
  uint64_t entries = knownEntries_, size = knownSize_;
  const bool known = tailKnown_;
  tailKnown_ = false;  // until this append has succeeded
  if (!known) {
    std::vector<uint64_t> offsets;
    if (!ReadIndex(&offsets, &size) || !Repair(&offsets, &size, false)) return false;
    entries = offsets.size();
  }
  if (size > kMaxOffset) {
    errno = EFBIG;
    return Fail("append to");
  }
  std::string entry = EncodeOffsets({size});
  const off_t indexEnd = static_cast<off_t>(entries * 4);
  // The index entry goes first: a crash then leaves an entry without its message, which the
  // next opener drops, never a message that no entry names.
  if (!sync && !unsynced_) {
    unsynced_ = true;
    syncedIndexEnd_ = static_cast<uint64_t>(indexEnd);
    syncedSize_ = size;
  }
  // A torn entry after the last whole one is cut off first (the index is exact after an append).
  if ((!known && ::ftruncate(idx_.get(), indexEnd) != 0) || ::lseek(idx_.get(), indexEnd, SEEK_SET) < 0 ||
      !WriteAll(idx_.get(), entry) || (sync && !SyncData(idx_.get())))
    return Fail("append index entry to");
  const int fd = msg_.get();
  uint64_t written = 0;
  if (::lseek(fd, static_cast<off_t>(size), SEEK_SET) < 0 || !produce([fd, &written](std::string_view bytes) {
        written += bytes.size();
        return WriteAll(fd, bytes);
      }) || (sync && !SyncData(fd))) {
    int err = errno;
    // Undo, so the mailbox holds exactly what it held before.
    (void)::ftruncate(fd, static_cast<off_t>(size));  // the next opener repairs a failure here
    (void)::ftruncate(idx_.get(), indexEnd);
    errno = err;
    return Fail("append to");
  }
  tailKnown_ = true;
  knownEntries_ = entries + 1;
  knownSize_ = size + written;
  return true;
}

bool Mailbox::Sync() {
  if (!unsynced_) return true;
  unsynced_ = false;
  if (SyncData(idx_.get()) && SyncData(msg_.get())) return true;
  const int err = errno;
  tailKnown_ = false;
  // What the failed sync left on the disk is unknown: go back to the synced state, whose
  // messages' sources the caller still holds.
  if (::ftruncate(msg_.get(), static_cast<off_t>(syncedSize_)) == 0 &&
      ::ftruncate(idx_.get(), static_cast<off_t>(syncedIndexEnd_)) == 0) {
    (void)SyncData(msg_.get());  // the next opener repairs what this leaves
    (void)SyncData(idx_.get());
  }
  errno = err;
  return Fail("sync");
}

bool Mailbox::Rewrite(const std::vector<MailboxEntry>& table) {
  tailKnown_ = false;
  // Copies that a rewrite cut off by a crash left behind: no other rewrite can run while we hold
  // the mailbox.
  const size_t slash = msgPath_.rfind('/');
  const std::string folder = msgPath_.substr(0, slash + 1);
  const std::string name = msgPath_.substr(slash + 1);
  (void)RemoveTemporaryFilesOf(folder, {name, name + ".idx"});  // a copy that stays costs only space
  bool any = false;
  for (const MailboxEntry& e : table) any = any || !e.deleted;
  if (!any) {
    // The index first: while the mailbox is still there (and held), no opener can pair a new
    // mailbox with the old index.
    if (::unlink((msgPath_ + ".idx").c_str()) != 0 && errno != ENOENT) return Fail("remove index of");
    if (::unlink(msgPath_.c_str()) != 0 && errno != ENOENT) return Fail("remove");
    (void)base::SyncFolder(msgPath_.substr(0, slash == std::string::npos ? 0 : slash));  // removal only
    return true;
  }
  base::AtomicFile newMsg(msgPath_, 0600);
  if (!newMsg.Open()) return Fail("create new");
  std::vector<uint64_t> offsets;
  uint64_t written = 0;
  std::string block;
  for (const MailboxEntry& e : table) {
    if (e.deleted) continue;
    offsets.push_back(written);
    for (uint64_t done = 0; done < e.size;) {
      size_t n = static_cast<size_t>(e.size - done < 65535 ? e.size - done : 65535);
      if (!ReadAt(msg_.get(), e.offset + done, n, &block)) return Fail("read");
      if (!newMsg.Write(block)) return Fail("write new");
      done += n;
    }
    written += e.size;
  }
  // The new mailbox is held before it is published, and stays held until its index is there too:
  // another opener sees the old pair or the new one, never the new mailbox with the old index.
  base::UniqueFd held(::open(newMsg.tempPath().c_str(), O_RDWR | O_CLOEXEC));
  if (!held || ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) return Fail("lock new");
  // Mailbox first, index second: after a crash between the two, the index that no longer fits is
  // rebuilt at the next open.
  if (!newMsg.Commit()) {
    if (newMsg.renamed()) msg_ = std::move(held);  // published all the same (its folder not synced)
    errno = newMsg.errnum();
    return Fail("publish new");
  }
  msg_ = std::move(held);  // the old file's lock goes with it: nobody names that file any more
  base::AtomicFile newIdx(msgPath_ + ".idx", 0600);
  if (!newIdx.Open() || !newIdx.Write(EncodeOffsets(offsets)) || !newIdx.Commit()) {
    errno = newIdx.errnum();
    idx_.reset();
    return Fail("publish new index of");
  }
  idx_.reset(::open((msgPath_ + ".idx").c_str(), O_RDWR | O_CLOEXEC));
  if (!idx_) return Fail("open new index of");
  return true;
}

}  // namespace merrowtide::mail
