// The posting rules the list POP processor applies once a message has passed its intake checks:
// the posting decision, moderation (holding a posting in the list's moderator area and mailing it
// to the moderator, and recognising the moderator's approval), and the duplicate ring.
//
// Approvals: the moderator message's Subject is "Moderator Message <id> <token>", where the token
// is a random secret kept with the held posting. An approval counts only when it comes from one
// of the list's moderator addresses and its Subject (after at most one prefix such as "Re:")
// carries the held posting's id and that token, with a line "OK" in the body. A plain reply keeps
// the Subject, so the moderator's habit is unchanged; a forged approval that only knows the id
// releases nothing. An approval refused (from the owner or administrator rather than the
// moderator, without the code or with a wrong one) is answered to its sender with "Error
// processing message" and the reason, as one for a posting no longer held is, so the moderator
// learns why the posting stays held. The approved posting leaves the moderator area only after it
// has been stored in the list (the caller deletes it then, DeleteHeldPosting).
//
// The duplicate ring: one ring of the last 2000 hashes (CRC-32 register over the list's area id,
// From, To, Subject and body) for all lists, in memory only. The area id is in the hash, so
// duplicates are per list: a posting sent to two lists at once reaches both. "AllowDupes" (a
// REG_DWORD under the product key) turns it off while nonzero. A hash recorded for a posting that could not be stored is taken back
// (ForgetDuplicate), so the retry of that posting is not dropped.
//
// Threads: only the list POP processor calls these; the ring's writes are under its own lock.
#pragma once

#include <cstdint>
#include <string>

#include "datastore/listrecords.h"
#include "datastore/userrecords.h"
#include "mailformat/header.h"
#include "platform/base/windows_types.h"

enum PostingOutcome {
  POSTING_ACCEPT = 0,
  POSTING_DENY_MEMBER = 1,
  POSTING_DENY_NONMEMBER = 2,
  POSTING_MODERATE = 3,
  POSTING_IGNORE = 4,
  // Not a decision: the database did not answer, the message stays in the mailbox.
  POSTING_STORE_FAILED = 5,
};

constexpr int kDuplicateRingSize = 2000;

// The header field of a held posting that keeps its approval token; removed on release.
inline constexpr char kApprovalTokenField[] = "X-Merrowtide-Approval";
// What that field adds to a held posting's stored form: name, ": ", 32 hex digits, line end.
constexpr size_t kApprovalFieldRoom = sizeof(kApprovalTokenField) - 1 + 2 + 32 + 1;

PostingOutcome DecidePosting(char listType, BOOL isMember, BOOL subscribersMayPost, BOOL nonMembersMayPost);

// The held posting an approval released: where it still lies in the moderator area.
struct ApprovedPosting {
  int32_t areaId = 0;
  int32_t messageId = 0;
};

// For a message from the list's moderator, owner or the server's list administrator. An approval
// replaces message by the held posting (without its token field), fills *approved and gives
// POSTING_ACCEPT; the held posting is still in the moderator area. POSTING_STORE_FAILED when the
// held posting was not found and the database does not answer (nobody is told anything).
PostingOutcome HandleModeratorMessage(merrowtide::mail::MailMessage& message, const CListRecord& list,
                                      const std::string& sender, ApprovedPosting* approved);

// Removes a released posting from the moderator area; FALSE when that fails.
BOOL DeleteHeldPosting(const ApprovedPosting& approved);

// Holds the posting in the moderator area, mails it to the moderator, acknowledges the sender.
// FALSE when the posting could not be stored: nothing was mailed, the caller keeps the message.
BOOL ModeratePosting(merrowtide::mail::MailMessage& message, const CListRecord& list, const std::string& sender);

// The list's moderator area name: NAME + "[Moderator]".
std::string ModeratorAreaName(const CListRecord& list);

// TRUE when sender is one of the list's MODERATOR addresses (';'-separated, each trimmed, compared
// ignoring case; empty pieces match nothing).
bool IsModeratorAddress(const CListRecord& list, const std::string& sender);

// A reply to one address whose body is the template text expanded for it (with both switches on);
// a failed send is logged by SendReply.
void SendTemplateReply(const std::string& to, const std::string& subject, const std::string& text,
                       const CSubscriberRecord* subscription, const CListRecord& list);

// The ring's hash of a posting to the list of areaId: the CRC-32 register (preset all ones, no
// final complement).
DWORD DuplicateHash(const merrowtide::mail::MailMessage& message, int32_t areaId);
DWORD Crc32Register(const void* data, size_t size, DWORD start = 0xFFFFFFFF);

// "AllowDupes" is a nonzero REG_DWORD (a value of any other type does not count).
bool DuplicatesAllowed();
// TRUE when the posting is a duplicate of one to the same list (areaId); a new posting is
// recorded, and *recorded (when given) says whether and which hash was stored. This form reads
// "AllowDupes" at each call.
BOOL IsDuplicateMessage(const merrowtide::mail::MailMessage& message, int32_t areaId, DWORD* recordedHash = nullptr,
                        bool* recorded = nullptr);
// The same with "AllowDupes" as read by the caller (once per mailbox pass).
BOOL IsDuplicateMessage(const merrowtide::mail::MailMessage& message, int32_t areaId, bool duplicatesAllowed,
                        DWORD* recordedHash, bool* recorded);
// Takes a recorded hash back out of the ring.
void ForgetDuplicate(DWORD hash);
// Empties the ring (tests; a restart does the same).
void ResetDuplicateRing();
