#include "listserver/loop_guard.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "listserver/runtime.h"
#include "platform/base/ascii.h"

namespace {

using Clock = std::chrono::steady_clock;

struct RecentPosting {
  int32_t messageId;
  std::string subject;  // as LoopSubject gives it
  std::string sender;   // lower case
  Clock::time_point at;  // stored, then when its distribution ended
};

std::mutex g_mutex;
std::map<int32_t, std::deque<RecentPosting>> g_recent;
// (list, member in lower case) -> when his last quick answer was stored.
std::map<std::pair<int32_t, std::string>, Clock::time_point> g_lastAnswer;

void PruneLocked(Clock::time_point now, std::chrono::milliseconds window) {
  for (auto it = g_recent.begin(); it != g_recent.end();) {
    std::deque<RecentPosting>& postings = it->second;
    std::erase_if(postings, [&](const RecentPosting& p) { return now - p.at > window; });
    it = postings.empty() ? g_recent.erase(it) : std::next(it);
  }
  std::erase_if(g_lastAnswer, [&](const auto& entry) { return now - entry.second > window; });
}

}  // namespace

std::chrono::milliseconds LoopWindow() {
  const uint64_t passes = static_cast<uint64_t>(g_dwPopWaitFactor) + g_dwSendWaitFactor;
  return std::chrono::milliseconds(passes) + kLoopSlack;
}

std::string LoopSubject(const std::string& subject) {
  std::string out;
  out.reserve(subject.size());
  bool blank = false;
  for (char c : subject) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += merrowtide::base::AsciiLowerChar(c);
  }
  return out;
}

bool AnswersSubject(const std::string& answer, const std::string& subject) {
  if (answer.size() <= subject.size() ||
      answer.compare(answer.size() - subject.size(), subject.size(), subject) != 0)
    return false;
  std::string_view prefix(answer.data(), answer.size() - subject.size());
  while (!prefix.empty() && prefix.back() == ' ') prefix.remove_suffix(1);
  return !prefix.empty() && prefix.back() == ':' && prefix.size() <= kMaxAnswerPrefix;
}

LoopCheck CheckMemberPosting(int32_t areaId, const std::string& subject, const std::string& member,
                             const CSubscriberRecord& subscription) {
  LoopCheck check;
  // A member who gets no single copies answers none.
  if (subscription.m_Banned || subscription.m_NoMail || subscription.m_Digest) return check;
  const std::string answer = LoopSubject(subject);
  const std::string me = merrowtide::base::AsciiLower(member);
  const Clock::time_point now = Clock::now();
  const std::chrono::milliseconds window = LoopWindow();
  std::lock_guard<std::mutex> lock(g_mutex);
  PruneLocked(now, window);
  bool fresh = true;
  if (auto it = g_recent.find(areaId); it != g_recent.end()) {
    for (const RecentPosting& p : it->second) {
      if (p.subject == answer) fresh = false;
      // Without repro the member never got a copy of his own posting.
      const bool received = p.sender != me || subscription.m_Repro;
      if (received && AnswersSubject(answer, p.subject)) check.quickAnswer = true;
    }
  }
  if (!check.quickAnswer) return check;
  check.loop = fresh && g_lastAnswer.count({areaId, me}) != 0;
  return check;
}

void NotePosting(int32_t areaId, int32_t messageId, const std::string& subject, const std::string& sender,
                 bool quickAnswer) {
  const Clock::time_point now = Clock::now();
  const std::string me = merrowtide::base::AsciiLower(sender);
  std::lock_guard<std::mutex> lock(g_mutex);
  PruneLocked(now, LoopWindow());
  std::deque<RecentPosting>& postings = g_recent[areaId];
  postings.push_back({messageId, LoopSubject(subject), me, now});
  if (postings.size() > kMostRecentPostings) postings.pop_front();
  if (!quickAnswer) return;
  g_lastAnswer[{areaId, me}] = now;
  if (g_lastAnswer.size() > kMostAnsweringMembers) {
    auto oldest = std::min_element(g_lastAnswer.begin(), g_lastAnswer.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    g_lastAnswer.erase(oldest);
  }
}

void NoteDistributed(int32_t areaId, int32_t messageId) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_recent.find(areaId);
  if (it == g_recent.end()) return;
  for (RecentPosting& p : it->second)
    if (p.messageId == messageId) p.at = Clock::now();
}

void ResetLoopGuard() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_recent.clear();
  g_lastAnswer.clear();
}
