#include "listserver/loop_guard.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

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
// A member's quick answer: when it was stored, and its subject.
struct Answer {
  Clock::time_point at;
  std::string subject;
};
// (list, member in lower case) -> his quick answers within the window, the latest last.
std::map<std::pair<int32_t, std::string>, std::deque<Answer>> g_answers;

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

void PruneLocked(Clock::time_point now, std::chrono::milliseconds window) {
  for (auto it = g_recent.begin(); it != g_recent.end();) {
    std::deque<RecentPosting>& postings = it->second;
    std::erase_if(postings, [&](const RecentPosting& p) { return now - p.at > window; });
    it = postings.empty() ? g_recent.erase(it) : std::next(it);
  }
  for (auto it = g_answers.begin(); it != g_answers.end();) {
    std::erase_if(it->second, [&](const Answer& a) { return now - a.at > window; });
    it = it->second.empty() ? g_answers.erase(it) : std::next(it);
  }
}

}  // namespace

std::chrono::milliseconds LoopWindow(const WorkerIntervals& intervals) {
  const uint64_t passes = static_cast<uint64_t>(intervals.popWaitFactor) + intervals.sendWaitFactor;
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
                             const CSubscriberRecord& subscription, std::chrono::milliseconds window) {
  LoopCheck check;
  // A member who gets no single copies answers none.
  if (subscription.m_Banned || subscription.m_NoMail || subscription.m_Digest) return check;
  const std::string answer = LoopSubject(subject);
  const std::string me = merrowtide::base::AsciiLower(member);
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(g_mutex);
  PruneLocked(now, window);
  const auto mine = g_answers.find({areaId, me});
  bool fresh = true;
  bool chained = false;  // it answers a posting of the chain one of his quick answers is in
  if (auto it = g_recent.find(areaId); it != g_recent.end()) {
    for (const RecentPosting& p : it->second) {
      if (p.subject == answer) fresh = false;
      // Without repro the member never got a copy of his own posting.
      const bool received = p.sender != me || subscription.m_Repro;
      if (!received || !AnswersSubject(answer, p.subject)) continue;
      check.quickAnswer = true;
      if (mine == g_answers.end()) continue;
      for (const Answer& a : mine->second)
        if (EndsWith(p.subject, a.subject)) chained = true;
    }
  }
  check.loop = check.quickAnswer && fresh && chained;
  return check;
}

void NotePosting(int32_t areaId, int32_t messageId, const std::string& subject, const std::string& sender,
                 bool quickAnswer, std::chrono::milliseconds window) {
  const Clock::time_point now = Clock::now();
  const std::string me = merrowtide::base::AsciiLower(sender);
  std::lock_guard<std::mutex> lock(g_mutex);
  PruneLocked(now, window);
  std::deque<RecentPosting>& postings = g_recent[areaId];
  postings.push_back({messageId, LoopSubject(subject), me, now});
  if (postings.size() > kMostRecentPostings) postings.pop_front();
  if (!quickAnswer) return;
  std::deque<Answer>& answers = g_answers[{areaId, me}];
  answers.push_back({now, postings.back().subject});
  if (answers.size() > kMostAnswersPerMember) answers.pop_front();
  if (g_answers.size() > kMostAnsweringMembers) {
    auto oldest = std::min_element(g_answers.begin(), g_answers.end(), [](const auto& a, const auto& b) {
      return a.second.back().at < b.second.back().at;
    });
    g_answers.erase(oldest);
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
  g_answers.clear();
}
