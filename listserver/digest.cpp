#include "listserver/digest.h"

#include <algorithm>
#include <string>

#include "datastore/settings.h"
#include "foundation/runtime/log.h"
#include "listserver/database_proxy.h"
#include "listserver/fan_out.h"
#include "listserver/list_mail.h"
#include "listserver/list_texts.h"
#include "listserver/runtime.h"
#include "listserver/server_status.h"
#include "mailformat/header.h"
#include "mailformat/lines.h"
#include "mailformat/mime.h"
#include "platform/base/ascii.h"

namespace {

using merrowtide::mail::MailMessage;

constexpr char kMessageHeading[] = "\r\n********** Message #%d **********\r\n";
constexpr char kContentsLine[] = "#%d  From: %-32s  Subject: %s\r\n";
constexpr char kCutLine[] = "\r\nOnly the first %d of the %d messages fit in %u characters; the rest was left out.\r\n";
// Most messages one "H" or "S" digest reads.
constexpr int kMostDigestIds = 1000;

// The progress file of the list's digests (see digest.h).
int32_t DigestProgressArea(const CListRecord& list) { return -list.m_AreaId; }

// A collected message as a message/rfc822 part of the MIME form: its own From, To, Cc, Subject,
// Date and MIME fields, and its body as it is.
merrowtide::mail::MimePart EnclosedMessage(const MailMessage& message) {
  std::string entity;
  for (const char* name : {"From", "To", "Cc", "Subject", "Date", "Message-ID"}) {
    const std::string value = message.Field(name);
    if (!value.empty()) entity += merrowtide::mail::FoldField(merrowtide::mail::MakeField(name, value));
  }
  for (const std::string& field : message.fields)
    if (IsMimeField(field)) entity += merrowtide::mail::FoldField(field);
  entity += "\n";
  entity += message.body;
  merrowtide::mail::MimePart part{{"Content-Type: message/rfc822"}, std::move(entity)};
  if (!merrowtide::mail::IsAscii(part.body)) part.fields.push_back("Content-Transfer-Encoding: 8bit");
  return part;
}

}  // namespace

BOOL BuildDigest(const std::vector<int32_t>& ids, CListRecord& list, MailMessage& digest, BOOL setSubject,
                 BOOL overrideThreshold, const ListServerRuntime& runtime, size_t mostText) {
  const char type = list.m_DigestType.empty() ? '\0' : list.m_DigestType[0];
  std::string contents;
  std::string collected;
  // The MIME form, needed once a message is not plain text: each message enclosed whole.
  std::vector<merrowtide::mail::MimePart> enclosed;
  bool allPlain = true;
  int n = 1;
  int32_t largest = 0;
  for (int32_t id : ids) {
    if (runtime.WaitForShutdown(0)) return FALSE;
    MailMessage message;
    if (!g_pDatabaseProxy->GetMessage(message, list.m_AreaId, id)) return FALSE;
    const std::string from = GetSenderAddress(message, FALSE);
    const std::string subject = message.Field("Subject");
    std::string text = Format(kMessageHeading, n);
    text += "From: " + from + "\r\n";
    text += "To: " + message.Field("To") + "\r\n";
    text += "Subject: " + subject + "\r\n";
    text += "Date: " + message.Field("Date") + "\r\n";
    text += "\r\n";
    text += message.body;
    if (mostText > 0 && n > 1 && collected.size() + text.size() > mostText) {
      contents += Format(kCutLine, n - 1, static_cast<int>(ids.size()), static_cast<unsigned>(mostText));
      break;
    }
    contents += Format(kContentsLine, n, from.c_str(), subject.c_str());
    collected += text;
    // 8-bit text pasted into the us-ascii digest would be unreadable: it keeps its own charset
    // in the MIME form.
    allPlain = allPlain && IsPlainTextMessage(message) && merrowtide::mail::IsAscii(message.body);
    enclosed.push_back(EnclosedMessage(message));
    ++n;
    largest = std::max(largest, id);
    if (!overrideThreshold) {
      if (type == 'M' && n - 1 > list.m_DThresh) break;
      if (type == 'S' && static_cast<int64_t>(collected.size()) >= list.m_DThresh) break;
    }
  }
  if (!overrideThreshold && type == 'S' && static_cast<int64_t>(collected.size()) < list.m_DThresh) return FALSE;
  if (collected.empty()) return FALSE;

  const std::string listAddress = list.m_Name + "@" + g_Settings.GetControlDomainName();
  // RFC 5322 wants a mailbox in the field: without one it is left out.
  const std::string errorsTo = merrowtide::base::TrimBlanks(list.m_ErrorsTo);
  if (!errorsTo.empty()) digest.AddField("Errors-To", errorsTo.c_str());
  digest.AddField("Reply-To", listAddress.c_str());
  digest.AddField("From", listAddress.c_str());
  digest.AddField("To", listAddress.c_str());
  digest.AddField("Date", CurrentDate().c_str());
  digest.AddField("Precedence", "bulk");
  digest.AddField("X-Loop", GetControlAddress().c_str());
  if (setSubject) {
    digest.AddField("Subject", Format("%s Digest, Volume %d", list.m_Name.c_str(), list.m_DigestVol).c_str());
    ++list.m_DigestVol;
  }
  digest.AddField("MIME-Version", "1.0");
  if (allPlain) {
    digest.AddField("Content-type", "text/plain; charset=us-ascii");
    digest.AddField("Content-Transfer-Encoding", "7bit");
    digest.AddLine(contents.c_str());
    digest.AddLine(collected.c_str());
  } else {
    // Pasted into one text, an encoded or multipart message would be unreadable: the table of
    // contents comes first as text, then each message whole in a multipart/digest (RFC 2046 5.1.5).
    merrowtide::mail::NormalizeLineEnds(&contents);
    std::string all = contents;
    for (const auto& part : enclosed) all += part.body;
    const std::string inner = NewBoundary(all);
    const std::string outer = NewBoundary(all + inner);
    const std::vector<merrowtide::mail::MimePart> parts = {
        {TextPartFields(contents), TextPartBody(contents)},
        {{"Content-Type: multipart/digest; boundary=\"" + inner + "\""},
         merrowtide::mail::BuildMultipartBody(enclosed, inner)}};
    digest.AddField("Content-type", ("multipart/mixed; boundary=\"" + outer + "\"").c_str());
    const bool eightBit = std::any_of(enclosed.begin(), enclosed.end(),
                                      [](const auto& part) { return part.fields.size() > 1; });
    digest.AddField("Content-Transfer-Encoding", eightBit ? "8bit" : "7bit");
    digest.body += merrowtide::mail::BuildMultipartBody(parts, outer);
  }
  list.m_Dhmp = largest;
  return TRUE;
}

bool SendDigest(CListRecord& list, const ListServerRuntime& runtime) {
  if (!list.m_DigestOk || g_pDatabaseProxy == nullptr || list.m_AreaId <= 0) return false;
  const CTime now = CTime::GetCurrentTime();

  // A digest whose fan-out began but whose marks are not in the list yet.
  int32_t savedLast = 0;
  int32_t savedUser = 0;
  const bool pending = CSendProgress::Read(DigestProgressArea(list), &savedLast, &savedUser) &&
                       savedLast > list.m_Dhmp;
  if (pending && savedUser == CSendProgress::kWholeMessage) {
    // It went out in full before a restart: only its marks are missing.
    list.m_Dhmp = savedLast;
    ++list.m_DigestVol;
    list.m_DigestSent = now;
    return false;
  }

  const char type = list.m_DigestType.empty() ? '\0' : list.m_DigestType[0];
  std::vector<int32_t> ids;
  const int32_t first = list.m_Dhmp + 1;
  switch (type) {
    case 'H':
      if (list.m_DigestSent.GetTime() + static_cast<int64_t>(list.m_DThresh) * 3600 >= now.GetTime()) return false;
      if (!g_pDatabaseProxy->GetMessageIds(ids, list.m_AreaId, first, kMostDigestIds)) return false;
      break;
    case 'M':
      if (list.m_DThresh <= 0) return false;
      if (!g_pDatabaseProxy->GetMessageIds(ids, list.m_AreaId, first, list.m_DThresh)) return false;
      if (static_cast<int64_t>(ids.size()) < list.m_DThresh) return false;
      break;
    case 'S':
      if (!g_pDatabaseProxy->GetMessageIds(ids, list.m_AreaId, first, kMostDigestIds)) return false;
      break;
    default:
      return false;
  }
  // The same digest again: the messages that arrived since it began wait for the next one.
  std::vector<int32_t> same = ids;
  if (pending)
    same.erase(std::remove_if(same.begin(), same.end(), [&](int32_t id) { return id > savedLast; }), same.end());

  CListRecord built = list;  // the marks move in the list only once the digest is out
  MailMessage digest;
  if (!BuildDigest(same, built, digest, TRUE, FALSE, runtime)) {
    // Messages of it are gone (archived): a new digest rather than none for ever.
    if (!pending || same.size() == ids.size()) return false;
    built = list;
    digest = MailMessage();
    if (!BuildDigest(ids, built, digest, TRUE, FALSE, runtime)) return false;
  }
  const CMessageText header(ListText(list, list.m_HeadId));
  const CMessageText footer(ListText(list, list.m_FootId));

  std::vector<std::string> refused;
  CSendProgress progress(DigestProgressArea(list), built.m_Dhmp);
  CMemberRows rows(list.m_AreaId, progress.ResumeAfter());
  FanOutResult result = FanOutResult::Delivered;
  int reply = 0;
  if (!rows.Open()) {
    // The members cannot be read now: the same digest goes out later.
    if (rows.Failed()) return false;
    if (!progress.ResumeAfter().Started()) {
      // Nobody to send to: the digest is used up, and the next one is due as before.
      list.m_Dhmp = built.m_Dhmp;
      list.m_DigestVol = built.m_DigestVol;
      return false;
    }
    // Every member had it before a restart: only its marks are missing.
  } else {
    result = SendToSubscribers(rows, std::string(), TRUE, digest, list, refused, header, footer, &progress, runtime,
                               &reply);
  }
  // A resumed fan-out does not see these members again.
  SetNoMail(list, refused);
  if (result == FanOutResult::Paused) return true;
  if (result == FanOutResult::RetryLater) return false;
  if (result == FanOutResult::Refused &&
      !RefusedOnceMore(DigestProgressArea(list), built.m_Dhmp, reply, "The digest of list " + list.m_Name))
    return false;
  (void)progress.Finish();
  ForgetRefusals(DigestProgressArea(list), built.m_Dhmp);

  if (result != FanOutResult::Refused) UpdateStatistics(list.m_Name.c_str(), STAT_TOTALOUTGOING);
  if (result == FanOutResult::Partial)
    Log("Sent digest from list %s to part of its subscribers only; the SMTP server refused the rest.",
        list.m_Name.c_str());
  else if (result == FanOutResult::Delivered)
    Log("Sent digest from list %s to subscribers.", list.m_Name.c_str());
  list.m_Dhmp = built.m_Dhmp;
  list.m_DigestVol = built.m_DigestVol;
  list.m_DigestSent = now;
  return false;
}
