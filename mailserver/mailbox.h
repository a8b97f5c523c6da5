// A local mailbox: "<key>.msg" holds the messages back to back in transmission form (CR LF line
// ends, leading dots doubled, each ending with CR LF "." CR LF); "<key>.msg.idx" holds one 32-bit
// little-endian start offset per message. The mailbox file is held under an exclusive flock by
// whoever uses it (the router for one append, a POP3 session for its login); a held mailbox is
// busy, and callers try later.
//
// Reading and repairing go through the mailbox in blocks: memory does not depend on its size.
//
// Crash safety: an append writes the index entry first and the message after it, each synced,
// so a crash leaves at most a last entry whose message is missing or cut short; the next opener
// drops it (the router's spool file still holds that copy). Appends may also share one sync
// (Append without sync, then Sync): a crash before that sync may leave any of their entries or
// messages missing or cut short, which the next opener drops or rebuilds from the terminators;
// the caller keeps the sources until Sync() returned true. A rewrite (POP3 commit) publishes a
// new mailbox file, locked before it is renamed into place, and then a new index file by rename,
// so other openers find the old pair or the new one. Every load checks that the index names
// exactly the messages the terminators end; an index that does not (a crash between the two
// renames, a damaged file) is rebuilt from the terminators. Either way no acknowledged message is
// lost. A rewrite first removes the temporary copies of this mailbox that an earlier one cut off
// left behind.
//
// Failures: false with errno and a text in error(); nothing is logged here.
// Threads: one object per thread; the flock excludes other openers, in this process or another.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/unique_fd.h"

namespace merrowtide::mail {

struct MailboxEntry {
  uint64_t offset = 0;
  uint64_t size = 0;
  bool deleted = false;
};

class Mailbox {
 public:
  enum class OpenResult { Ok, Busy, Missing, Error };
  // create: make missing files (the router); otherwise a missing mailbox file gives Missing.
  OpenResult Open(const std::string& msgPath, bool create);
  // The message table, after repairing the index where it does not fit the mailbox (reads the
  // whole mailbox).
  [[nodiscard]] bool Load(std::vector<MailboxEntry>* table);
  // Appends one message in transmission form.
  [[nodiscard]] bool Append(std::string_view message);
  // The same with the message written in pieces by produce, through the writer it is given
  // (which returns false with errno when a write fails); memory does not grow with its size.
  using Writer = std::function<bool(std::string_view)>;
  // sync false leaves the appended bytes unsynced until Sync(), so that several appends share
  // one sync (the caller keeps its source of the message until Sync() returned true).
  [[nodiscard]] bool Append(const std::function<bool(const Writer&)>& produce, bool sync = true);
  // Makes the unsynced appends durable (index, then mailbox). When that fails the mailbox is cut
  // back to what it held before them, as far as the system lets it; false with errno.
  [[nodiscard]] bool Sync();
  // Keeps the entries without a deletion mark: new files, synced and renamed over the old ones;
  // the mailbox stays held (the new file). When none remains both files are removed.
  [[nodiscard]] bool Rewrite(const std::vector<MailboxEntry>& table);
  void Close();

  int MessageFd() const { return msg_.get(); }
  const std::string& error() const { return error_; }
  const std::string& path() const { return msgPath_; }

 private:
  bool Fail(const std::string& what);
  bool ReadIndex(std::vector<uint64_t>* offsets, uint64_t* msgSize);
  bool WriteIndex(const std::vector<uint64_t>& offsets);
  // Rebuilds offsets from the terminators; a trailing partial message is cut off.
  bool Rebuild(std::vector<uint64_t>* offsets, uint64_t* msgSize);
  // Drops a last entry whose message is missing or incomplete; rebuilds when anything else is off.
  bool Repair(std::vector<uint64_t>* offsets, uint64_t* msgSize, bool full);

  std::string msgPath_;
  // Sizes of the index and mailbox files before the first append not yet synced.
  bool unsynced_ = false;
  uint64_t syncedIndexEnd_ = 0, syncedSize_ = 0;
  // After an append, while the lock is held: the index entries and the mailbox size it left, so
  // the next append need not read and check the index again (nobody else writes meanwhile).
  bool tailKnown_ = false;
  uint64_t knownEntries_ = 0, knownSize_ = 0;
  base::UniqueFd msg_;
  base::UniqueFd idx_;
  std::string error_;
};

}  // namespace merrowtide::mail
