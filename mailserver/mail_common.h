// Small routines that the mail server's sessions, router and POP3 server share: the program's
// identity texts, the address splitters, the spool and mailbox paths,
// the exclusive file lock that stands for the unshared opens of spool and mailbox files, and the
// folder sync that concurrent writers share.
//
// Failures: path builders never fail (a folder that cannot be made shows up when a file in it is
// opened); OpenLocked returns an invalid descriptor and says whether the file was busy.
// Threads: everything here may be called from any thread.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/atomic_file.h"
#include "platform/base/unique_fd.h"

namespace merrowtide::mail {

inline constexpr char kVersion[] = "2.2";
// The program's build date as "Dec  1 1999" (month, day padded to two places, year).
const char* BuildDate();

// The text before the first "@" when that "@" is not the first character; else "".
std::string GetLocalPart(std::string_view address);
// The text after the first "@" under the same condition; else "".
std::string GetDomainPart(std::string_view address);
// Removes every trailing CR and LF; returns how many were removed.
int StripLineEnd(std::string& s);

// <storage>/<sub>/ (created when missing), with a trailing "/".
std::string GetSpoolDirectory(const std::string& sub);
std::string GetIncomingDirectory();
std::string GetOutgoingDirectory();
std::string GetUsersDirectory();
// A fresh spool file name "SMT<16 hex digits>.TMP" (random, so names never repeat across
// threads, processes or restarts). Only the name: writers publish the file by rename.
std::string NewSpoolFileName();
// Whether name has the form NewSpoolFileName makes (the router processes nothing else).
bool IsSpoolFileName(std::string_view name);
// A spool file name of the same form for a file made from another (seed names the source and
// the part): the same on every run, so that a run cut off by a crash and made again replaces
// what it left rather than adding to it.
std::string DerivedSpoolFileName(std::string_view seed);

// Whether name is a temporary file of the base layer's atomic file for target (".<target>.XXXXXX").
bool IsTemporaryNameOf(std::string_view name, std::string_view target);
// Removes the temporary files of these targets from folder (its path with a trailing "/"):
// copies that a writer cut off by a crash left behind. Only for a caller that holds the targets,
// so that no writer of them can be at work. Returns how many were removed.
int RemoveTemporaryFilesOf(const std::string& folder, const std::vector<std::string>& targets);
// At start: removes from the incoming, outgoing, undeliverable and users folders the temporary
// files of spool files, retry records, mailbox and index files last written before `before` (the
// moment the program started), which a server that was killed or crashed never finished.
// Logs and returns how many were removed.
int RemoveStaleTemporaryFiles(const struct timespec& before);

// The mailbox key of an address: lower-cased, and every byte outside [a-z0-9@._+-] (and a
// leading ".") written as %XX, so no address can name a file outside the users folder.
std::string MailboxKey(std::string_view address);
// <storage>/users/<key>.msg; the index file is this path + ".idx".
std::string GetMailboxPath(std::string_view address);
// The same in a users folder the caller already looked up (with its trailing '/').
std::string GetMailboxPath(const std::string& usersDir, std::string_view address);

// Opens path with flags and takes an exclusive flock without waiting. A file held by another
// opener gives an invalid descriptor with *busy true. When the file at path was replaced (by a
// rename) between the open and the lock, the open is retried, so the lock always guards the file
// that the path names. Other failures: invalid, *busy false, errno kept.
base::UniqueFd OpenLocked(const std::string& path, int flags, mode_t mode, bool* busy);

// Locks the temporary file a writer holds open (its descriptor), so the router's sweep of
// unfinished temporary files leaves it alone however long its writer waits; the lock goes with
// the descriptor, before the file is published.
void LockTemporary(int fd);

// fsync of folder shared among the threads that ask at the same time: returns once a sync of the
// folder that began after the call has succeeded, so whatever the caller renamed into the folder
// before it is durable. One sync covers every caller that arrived while the one before it ran,
// instead of each caller queueing its own. False with errno when the sync that covers the call
// failed.
[[nodiscard]] bool SyncFolderShared(const std::string& folder);
// Publishes written files of folder together (AtomicFile::CommitTogetherWithoutFolderSync), made
// durable by one shared sync of the folder. False with errno, and the file or folder that failed
// in *failed; a failed rename leaves those before it renamed (renamed() says which).
[[nodiscard]] bool CommitTogetherInFolder(const std::vector<base::AtomicFile*>& files, const std::string& folder,
                                          std::string* failed);

// Whether errno value err means the disk (or the owner's quota) is full: a state that passes.
inline bool IsNoSpace(int err) { return err == ENOSPC || err == EDQUOT; }

// Full write at the current position (EINTR and short writes continued); false with errno.
[[nodiscard]] bool WriteAll(int fd, std::string_view data);
// Full read of length bytes at offset; false with errno (EIO for a short file).
[[nodiscard]] bool ReadAt(int fd, uint64_t offset, size_t length, std::string* out);

// The text for a Windows Sockets error code (the numbers the log lines of the mail server carry),
// or "Unknown Error [code]".
std::string GetWinsockErrorText(int code);
// The Windows Sockets error number for a connect errno (the numbers the log lines carry).
int WinsockErrorFromErrno(int err);
// The code of a name that has no address ("Host not found!").
inline constexpr int kWinsockNoData = 11004;

}  // namespace merrowtide::mail
