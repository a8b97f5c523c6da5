/*
 * Decides what happens to a posting once it has passed the mail intake checks, and keeps the state
 * those decisions need. A posting that needs a moderator is stored in the list's moderator area
 * under a fresh random token and mailed out with that token in the Subject; the returning approval
 * is matched against the stored copy, which then takes the place of the approval message. The
 * caller must store a released posting in the list before it deletes the held copy, so a failure
 * in between loses nothing. Separately, a fixed ring of hashes under one mutex recognises repeated
 * postings, and a caller whose store fails takes its hash out again.
 */
#include "listserver/moderation.h"

#include <array>
#include <cstdlib>
#include <mutex>

#include "datastore/settings.h"
#include "foundation/runtime/log.h"
#include "listserver/database_proxy.h"
#include "listserver/list_mail.h"
#include "listserver/list_texts.h"
#include "listserver/runtime.h"
#include "listserver/store_outage.h"
#include "listserver/templates.h"
#include "mailformat/lines.h"
#include "platform/base/ascii.h"
#include "platform/registry/registry.h"

namespace {

using merrowtide::base::AsciiLower;
using merrowtide::base::EqualsNoCase;
using merrowtide::base::TrimBlanks;
using merrowtide::mail::MailMessage;

constexpr char kModeratorMessage[] = "Moderator Message";
// Must stay the length of kModeratorMessage (9 + 1 + 7 letters): the approval parser compares this
// many characters and reads the id from one character further on.
constexpr size_t kModeratorMessageLength = 17;
constexpr char kMimePreamble[] = "If you can read this, your mail-reader is not MIME conformant.";

// Zero marks an empty slot. Ring and index are read and written only while g_csDuplicateRing is
// held.
DWORD g_DuplicateRing[kDuplicateRingSize] = {};
int g_nDuplicateRingIndex = 0;
std::mutex g_csDuplicateRing;

// 128 random bits as 32 lower-case hex digits; "" when the system has no random source.
std::string NewApprovalToken() {
  unsigned char bytes[16];
  if (!RandomBytes(bytes, sizeof bytes)) return "";
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    // High half first, so the byte 0x3f becomes "3f" and 16 bytes give exactly 32 digits, the
    // length kApprovalFieldRoom allows for.
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

// The "Error processing message" reply to an approval that released nothing, with its reason:
// To the list's moderator, sent to the approver (who may be its owner or the administrator).
void SendApprovalError(const CListRecord& list, const std::string& approver, const std::string& reason) {
  MailMessage reply = MakeReply(list.m_Moderator.c_str(), "Error processing message");
  reply.AddLine(reason.c_str());
  const std::string control = GetControlAddress();
  (void)SendSingleMessage(control.c_str(), approver.c_str(), reply.Text().c_str());  // logged there
}

// Looks at every character even after a difference, so the time taken does not tell how much of a
// token was right. Two empty tokens are not equal: a held posting without a token field cannot be
// released by an approval that carries none.
bool TokensEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// The right to post is checked before moderation, so a moderated list does not trouble its
// moderator with postings it would refuse: type 'M' with nonMembersMayPost off gives
// POSTING_DENY_NONMEMBER for a stranger, not POSTING_MODERATE. A type other than 'U' or 'M',
// including the '\0' passed for an empty type, gives POSTING_IGNORE.
PostingOutcome DecidePosting(char listType, BOOL isMember, BOOL subscribersMayPost, BOOL nonMembersMayPost) {
  if (listType != 'U' && listType != 'M') return POSTING_IGNORE;
  const bool allowed = isMember ? subscribersMayPost != FALSE : nonMembersMayPost != FALSE;
  if (!allowed) return isMember ? POSTING_DENY_MEMBER : POSTING_DENY_NONMEMBER;
  return listType == 'M' ? POSTING_MODERATE : POSTING_ACCEPT;
}

std::string ModeratorAreaName(const CListRecord& list) { return list.m_Name + "[Moderator]"; }

bool IsModeratorAddress(const CListRecord& list, const std::string& sender) {
  const std::string& all = list.m_Moderator;
  size_t start = 0;
  // The last piece has no ';' after it, so its end is the text's size and start then becomes size
  // + 1, which ends the loop. With "a@x; b@y" the pieces are "a@x" and, once trimmed, "b@y".
  while (start <= all.size()) {
    size_t end = all.find(';', start);
    if (end == std::string::npos) end = all.size();
    const std::string one = TrimBlanks(std::string_view(all).substr(start, end - start));
    if (!one.empty() && EqualsNoCase(one, sender)) return true;
    start = end + 1;
  }
  return false;
}

void SendTemplateReply(const std::string& to, const std::string& subject, const std::string& text,
                       const CSubscriberRecord* subscription, const CListRecord& list) {
  MailMessage reply = MakeReply(to.c_str(), subject.c_str());
  reply.body =
      ExpandTemplate(text.c_str(), subscription, &list, to.c_str(), nullptr, to.c_str(), TRUE, TRUE);
  (void)SendReply(reply);  // a failure is logged there
}

// Works in stages: is this an approval by its Subject, does the body say OK, may this sender
// approve, is the posting still held, does the token match. message is changed only when all of
// them pass; in every other case the caller keeps what it passed in.
PostingOutcome HandleModeratorMessage(MailMessage& message, const CListRecord& list, const std::string& sender,
                                      ApprovedPosting* approved) {
  const int lines = merrowtide::mail::CountLines(message.body);
  std::string subject = message.Field("Subject");
  // Only the text up to the first colon is dropped: "Re: Moderator Message 12 ab" is recognised,
  // while "Fwd: Re: Moderator Message 12 ab" still begins with "Re:" and counts as an ordinary
  // posting.
  const size_t colon = subject.find(':');
  if (colon != std::string::npos) subject.erase(0, colon + 1);
  subject = TrimBlanks(subject);
  // An ordinary posting from an approver. It does not go through DecidePosting, so the list's
  // posting switches do not apply to it; only type 'M' makes a difference, and there even the
  // moderator's own posting is held.
  if (subject.size() < kModeratorMessageLength ||
      !EqualsNoCase(std::string_view(subject).substr(0, kModeratorMessageLength), kModeratorMessage))
    return !list.m_ListType.empty() && list.m_ListType[0] == 'M' ? POSTING_MODERATE : POSTING_ACCEPT;

  // The id from character 18 on, read as a number; then the token, the next word.
  const std::string rest = subject.size() > kModeratorMessageLength + 1 ? subject.substr(kModeratorMessageLength + 1) : "";
  char* end = nullptr;
  // strtod leaves end at the first character that is not part of the number, so "12 9fa0" gives 12
  // and leaves " 9fa0" for the token. Without a number it gives 0 and end stays at the start of
  // rest.
  const double number = std::strtod(rest.c_str(), &end);
  // The range is checked before the cast because converting a double that does not fit an int32_t
  // is undefined. A value out of range, or a NaN, fails the comparison and becomes 0.
  const int32_t messageId =
      (number >= -2147483648.0 && number <= 2147483647.0) ? static_cast<int32_t>(number) : 0;
  const std::string token = TrimBlanks(end != nullptr ? std::string_view(end) : std::string_view());

  if (lines < 1) return POSTING_IGNORE;
  bool ok = false;
  // Lines count from 1. The OK must be alone on its line apart from blanks, so a quoted "> OK"
  // does not count. Without one the message is dropped and nobody is answered.
  for (int n = 1; n <= lines && !ok; ++n) {
    const std::string line = merrowtide::mail::LineAt(message.body, n);
    ok = EqualsNoCase(TrimBlanks(line), "OK");
  }
  if (!ok) return POSTING_IGNORE;

  // The caller also sends mail from the list's owner and the server's administrator down this
  // path, so being here does not yet give the right to approve.
  if (!IsModeratorAddress(list, sender)) {
    Log("Approval of message %d for list %s from %s refused: only the list's moderator can approve", messageId,
        list.m_Name.c_str(), sender.c_str());
    SendApprovalError(list, sender,
                      "The approval of message " + std::to_string(messageId) + " for list " + list.m_Name +
                          " was refused: only the list's moderator can approve held messages.");
    return POSTING_IGNORE;
  }

  CAreaRecord area(&g_DatabaseManager);
  MailMessage held;
  // The order matters: area.m_AreaId means something only after GetArea has succeeded, and the &&
  // chain stops before GetMessage otherwise.
  const bool found = g_pDatabaseProxy != nullptr && g_pDatabaseProxy->GetArea(area, ModeratorAreaName(list)) &&
                     g_pDatabaseProxy->GetMessage(held, area.m_AreaId, messageId);
  if (found) {
    // Without the held posting's own token the approval is a forgery (or meant for another one).
    if (!TokensEqual(TrimBlanks(held.Field(kApprovalTokenField)), token)) {
      const std::string why =
          token.empty() ? "its Subject carries no approval code" : "the approval code in its Subject does not match";
      Log("Approval of message %d for list %s from %s refused: %s", messageId, list.m_Name.c_str(), sender.c_str(),
          why.c_str());
      SendApprovalError(list, sender,
                        "The approval of message " + std::to_string(messageId) + " for list " + list.m_Name +
                            " was refused: " + why + ".  Reply to the moderator message itself, keeping its " +
                            "Subject (\"Moderator Message " + std::to_string(messageId) +
                            "\" and the code after it), with a line \"OK\".");
      return POSTING_IGNORE;
    }
    // From here message is the original posting with its own From, so the caller must work out the
    // sender anew. The token field is removed so that the list's members never see it.
    message = held;
    (void)message.DeleteField(kApprovalTokenField);
    // The caller takes a nonzero messageId as the sign that a held copy is waiting to be deleted.
    if (approved != nullptr) {
      approved->areaId = area.m_AreaId;
      approved->messageId = messageId;
    }
    Log("Moderator %s approved message %d", sender.c_str(), messageId);
    return POSTING_ACCEPT;
  }
  // Not found in a database that does not answer says nothing: the approval waits.
  if (!DatabaseAnswers()) return POSTING_STORE_FAILED;

  SendApprovalError(list, sender, "The message to be processed was not located in the moderator database!");
  Log("Moderator %s tried to approve non-existant message %d", sender.c_str(), messageId);
  return POSTING_IGNORE;
}

BOOL DeleteHeldPosting(const ApprovedPosting& approved) {
  if (g_pDatabaseProxy == nullptr) return FALSE;
  return g_pDatabaseProxy->DeleteMessage(approved.areaId, approved.messageId);
}

// Everything that can fail the call comes before the first mail: area, token, stored copy. Once
// the posting is held the result is TRUE, so the caller may delete it from the mailbox, and the
// notice and acknowledgement do not change that.
BOOL ModeratePosting(MailMessage& message, const CListRecord& list, const std::string& sender) {
  if (g_pDatabaseProxy == nullptr) return FALSE;
  const std::string areaName = ModeratorAreaName(list);
  CAreaRecord area(&g_DatabaseManager);
  // The moderator area is made when first needed. The second read both proves that it exists and
  // supplies the m_AreaId used below; the record passed to AddArea is not used for that.
  if (!g_pDatabaseProxy->GetArea(area, areaName)) {
    CAreaRecord fresh(&g_DatabaseManager);
    fresh.m_Descr = areaName;
    (void)g_pDatabaseProxy->AddArea(fresh);  // a failure shows in the read that follows
    if (!g_pDatabaseProxy->GetArea(area, areaName)) {
      Log("Unable to create the moderator area of list %s.  The message from %s stays in the mailbox.",
          list.m_Name.c_str(), sender.c_str());
      return FALSE;
    }
  }

  const std::string token = NewApprovalToken();
  if (token.empty()) {
    Log("No random source for the approval code of a posting to list %s.  The message from %s stays in the mailbox.",
        list.m_Name.c_str(), sender.c_str());
    return FALSE;
  }
  // A token field the sender wrote in is none of ours.
  (void)message.DeleteField(kApprovalTokenField);
  // The token goes into a copy, so message itself stays without it and can be quoted in the
  // notice.
  MailMessage held = message;
  held.AddField(kApprovalTokenField, token.c_str());
  int32_t heldId = 0;
  // An id of 0 counts as a failure: a Subject without a number also parses to 0, and the caller
  // reads 0 as no approval.
  if (!g_pDatabaseProxy->AddMessage(held, area.m_AreaId, &heldId) || heldId == 0) {
    Log("Unable to hold the message from %s for the moderator of list %s.  It stays in the mailbox.",
        sender.c_str(), list.m_Name.c_str());
    return FALSE;
  }

  // What the moderator sees is the posting as it came, without the token field.
  const std::string posting = message.Text();
  const std::string boundary = NewBoundary(posting);
  MailMessage notice;
  notice.AddField("From", message.Field("From").c_str());
  notice.AddField("To", list.m_Moderator.c_str());
  notice.AddField("Date", CurrentDate().c_str());
  // This layout is what HandleModeratorMessage parses, for example "Moderator Message 12 "
  // followed by the 32 digits. A change to the order or the blanks here needs the same change
  // there.
  const std::string subject = std::string(kModeratorMessage) + " " + std::to_string(heldId) + " " + token;
  notice.AddField("Subject", subject.c_str());
  const std::string control = GetControlAddress();
  notice.AddField("X-Loop", control.c_str());
  notice.AddField("MIME-Version", "1.0");
  notice.AddField("Content-Type", ("multipart/mixed; boundary=\"" + boundary + "\"").c_str());
  notice.AddLine(kMimePreamble);
  notice.AddLine("");
  notice.AddLine(("--" + boundary).c_str());
  notice.AddLine("Content-type: text/plain; charset=us-ascii");
  notice.AddLine("Content-Transfer-Encoding: 7bit");
  notice.AddLine("");
  std::string text;
  // Without a template the text part stays empty, but the notice still goes out with the posting
  // and the Subject needed to approve it.
  if (GetTemplateText(kModeratorTemplate, text)) {
    std::string expanded = ExpandTemplate(text.c_str(), nullptr, &list, list.m_Moderator.c_str(), nullptr,
                                          sender.c_str(), TRUE, TRUE);
    // The boundary must begin a line of its own.
    if (!expanded.empty() && expanded.back() != '\n') expanded += '\n';
    notice.body += expanded;
  }
  notice.AddLine(("--" + boundary).c_str());
  notice.AddLine("Content-Type: message/rfc822");
  notice.AddLine("");
  std::string& body = notice.body;
  // The posting goes in whole, header included, as the message/rfc822 part requires. It is
  // appended directly and gets a line end only if it lacks one, so the lines that follow start
  // cleanly.
  body += posting;
  if (!body.empty() && body.back() != '\n') body += '\n';
  notice.AddLine("");
  notice.AddLine(("--" + boundary + "--").c_str());

  Log("Redirected message from %s to moderator %s for list %s", sender.c_str(), list.m_Moderator.c_str(),
      list.m_Name.c_str());
  (void)SendSingleMessage(sender.c_str(), list.m_Moderator.c_str(), notice.Text().c_str());

  const std::string ackSubject = "Message was sent to moderator for list " + list.m_Name + ".";
  CSubscriberRecord subscription(&g_DatabaseManager);
  // A subscriber is acknowledged only if their own m_Ack switch is on. The other branch has no
  // switch to ask, so there the presence of the template decides.
  if (g_pDatabaseProxy->GetSubscriber(subscription, ListName(list.m_Name), EmailAddress(sender))) {
    std::string ack;
    if (subscription.m_Ack && GetTemplateText(kModeratedSubscriberPostAckTemplate, ack))
      SendTemplateReply(sender, ackSubject, ack, &subscription, list);
  } else {
    std::string ack;
    if (GetTemplateText(kModeratedNonSubscriberPostAckTemplate, ack))
      SendTemplateReply(sender, ackSubject, ack, nullptr, list);
  }
  return TRUE;
}

// Feeding a result back in as start continues the same run, so hashing "ab" equals hashing "b"
// with start set to the register after "a". A size of 0 returns start unchanged. The table is
// built once, at the first call, and C++ makes that initialisation thread-safe.
DWORD Crc32Register(const void* data, size_t size, DWORD start) {
  static const std::array<DWORD, 256> table = [] {
    std::array<DWORD, 256> t{};
    for (DWORD i = 0; i < 256; ++i) {
      DWORD c = i;
      // Eight shifts, one for each bit of the index, lowest bit first; the constant is the CRC-32
      // polynomial in the matching reversed bit order.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  DWORD reg = start;
  const auto* p = static_cast<const unsigned char*>(data);
  // For a single zero byte and the preset start the index is 0xFF, and table[0xFF] = 0x2D02EF8D
  // xor 0x00FFFFFF gives 0x2DFD1072.
  for (size_t i = 0; i < size; ++i) reg = table[(reg ^ p[i]) & 0xFF] ^ (reg >> 8);
  return reg;
}

DWORD DuplicateHash(const MailMessage& message, int32_t areaId) {
  // The area first, little-endian, so the same posting to two lists gives two hashes.
  const unsigned char area[4] = {static_cast<unsigned char>(areaId & 0xff),
                                 static_cast<unsigned char>((areaId >> 8) & 0xff),
                                 static_cast<unsigned char>((areaId >> 16) & 0xff),
                                 static_cast<unsigned char>((areaId >> 24) & 0xff)};
  DWORD h = Crc32Register(area, sizeof area);
  // Date and the other header fields are left out, so the same posting sent again with a new Date
  // still gives the same hash.
  for (const char* name : {"From", "To", "Subject"}) {
    const std::string value = message.Field(name);
    h = Crc32Register(value.data(), value.size(), h);
  }
  return Crc32Register(message.body.data(), message.body.size(), h);
}

bool DuplicatesAllowed() {
  DWORD allow = 0;
  // A value that cannot be read counts as off, so duplicates are dropped unless the setting is
  // there and nonzero.
  return g_Settings.GetRegistry("AllowDupes", REG_DWORD, &allow, sizeof allow, MERROWTIDE_PRODUCT_KEY) && allow != 0;
}

BOOL IsDuplicateMessage(const MailMessage& message, int32_t areaId, DWORD* recordedHash, bool* recorded) {
  return IsDuplicateMessage(message, areaId, DuplicatesAllowed(), recordedHash, recorded);
}

// Search and insertion happen under one hold of the lock, so two equal postings cannot both be
// found new. *recordedHash is written only when a hash was stored; a caller must look at *recorded
// before it passes the hash to ForgetDuplicate.
BOOL IsDuplicateMessage(const MailMessage& message, int32_t areaId, bool duplicatesAllowed, DWORD* recordedHash,
                        bool* recorded) {
  if (recorded != nullptr) *recorded = false;
  // Nothing is recorded while duplicates are allowed, so postings from that time are not
  // recognised once the setting is turned off.
  if (duplicatesAllowed) return FALSE;
  const DWORD h = DuplicateHash(message, areaId);
  std::lock_guard<std::mutex> lock(g_csDuplicateRing);
  for (DWORD slot : g_DuplicateRing)
    if (slot == h) return TRUE;
  // The index moves first and then names the slot just written, so each new hash replaces the
  // oldest: after slot 1999 comes slot 0.
  g_nDuplicateRingIndex = (g_nDuplicateRingIndex + 1) % kDuplicateRingSize;
  g_DuplicateRing[g_nDuplicateRingIndex] = h;
  if (recordedHash != nullptr) *recordedHash = h;
  if (recorded != nullptr) *recorded = true;
  return FALSE;
}

void ForgetDuplicate(DWORD hash) {
  std::lock_guard<std::mutex> lock(g_csDuplicateRing);
  // The latest slot first: that is where the hash just recorded lies.
  for (int k = 0; k < kDuplicateRingSize; ++k) {
    // Adding the ring size keeps the remainder from going negative: with the index at 3 and k at 5
    // this gives slot 1998.
    const int slot = (g_nDuplicateRingIndex - k + kDuplicateRingSize) % kDuplicateRingSize;
    if (g_DuplicateRing[slot] == hash) {
      // The slot is emptied but the index stays, so the gap remains until the ring comes round to
      // it and the order of the other hashes is untouched.
      g_DuplicateRing[slot] = 0;
      return;
    }
  }
}

void ResetDuplicateRing() {
  std::lock_guard<std::mutex> lock(g_csDuplicateRing);
  for (DWORD& slot : g_DuplicateRing) slot = 0;
  // As the index is advanced before a write, the first hash after a reset goes into slot 1.
  g_nDuplicateRingIndex = 0;
}
