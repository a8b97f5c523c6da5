// The guard against a mail loop through a member: an auto-responder (an old out-of-office or
// ticket system) that answers every mail it gets, list mail included, with "Re: <subject>" to the
// Reply-To, and marks its answers neither with Auto-Submitted nor with a Precedence. The list
// distributes the answer, the member gets a copy of it (or of another responder's answer) and
// answers that too: each turn puts one more prefix before the subject, so the duplicate ring
// never sees the same posting twice.
//
// The tell-tale: a member's posting is a quick answer when its subject is the subject of a
// posting the list sent that member within the loop window, with an answer prefix before it (a
// text of at most kMaxAnswerPrefix characters ending in ':' - "Re:", "AW:", "Automatic reply:").
// A person's mail program answers "Topic" with "Re: Topic" and keeps that subject for the answers
// that follow; a responder prefixes every time. So a member's quick answer is a loop when:
//   - the posting it answers is in the chain of one of the member's quick answers within the
//     window (its subject is that answer's subject, or ends with it), and
//   - its subject is new to the list within the window (nobody posted that longer chain).
// A responder's first answer to a person's posting goes through (one extra posting); its answer
// to that answer, or to another responder's, is held back with a log line naming the member, and
// so is every later one until the window has passed without one. People answering each other in
// a thread keep its subject, and an answer in another thread is in no chain of theirs: they are
// never held back.
//
// The window is the list's own pace: one pass of the POP processor and one of the send
// processor (the intervals in which a copy goes out and its answer is read), plus kLoopSlack for
// the member's mail system. A posting's time in the window is when its distribution ended.
//
// State: in memory only, bounded (the constants below); a restart empties it (a responder then
// gets one more extra posting through).
// Threads: the POP processor checks and notes postings, the send processor notes distributions;
// one lock keeps the state. Nothing here fails or logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "datastore/userrecords.h"
#include "listserver/runtime.h"

// A prefix longer than this is no answer prefix, but text of the subject.
constexpr size_t kMaxAnswerPrefix = 40;
// What a member's mail system may take to answer, on top of the list's passes.
constexpr std::chrono::minutes kLoopSlack{10};
// Postings remembered per list (the latest), quick answers per member (the latest), and members
// whose quick answers are remembered.
constexpr size_t kMostRecentPostings = 1000;
constexpr size_t kMostAnswersPerMember = 32;
constexpr size_t kMostAnsweringMembers = 10000;

// What the guard makes of a member's posting.
struct LoopCheck {
  bool quickAnswer = false;  // it answers a copy the list sent the member within the window
  bool loop = false;         // ... and is held back as a loop (see above)
};

// The posting with subject to the list of areaId from member (his subscription) now; window is
// LoopWindow of the runtime's intervals.
LoopCheck CheckMemberPosting(int32_t areaId, const std::string& subject, const std::string& member,
                             const CSubscriberRecord& subscription, std::chrono::milliseconds window);

// A posting stored in the list (messageId): its subject and sender join the window; a quick
// answer also joins the sender's quick answers (its time and subject).
void NotePosting(int32_t areaId, int32_t messageId, const std::string& subject, const std::string& sender,
                 bool quickAnswer, std::chrono::milliseconds window);
// The posting's distribution ended now: its copies are out.
void NoteDistributed(int32_t areaId, int32_t messageId);

// The subject as the guard compares it: folding undone, runs of blanks made one, no blanks at
// either end, ASCII lower case.
std::string LoopSubject(const std::string& subject);
// True when answer is subject with an answer prefix before it (both as LoopSubject gives them).
bool AnswersSubject(const std::string& answer, const std::string& subject);

// The window as the workers' intervals give it.
std::chrono::milliseconds LoopWindow(const WorkerIntervals& intervals);
// Forgets everything (tests; a restart does the same).
void ResetLoopGuard();
