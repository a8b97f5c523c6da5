#include "platform/admission/admission.h"

#include <sys/socket.h>

#include <limits>
#include <unordered_map>

namespace merrowtide::admission {

namespace {
using TickSpan = std::chrono::steady_clock::duration;
// quietSince of a connection whose input the server is still working on: never silent.
constexpr int64_t kWorking = std::numeric_limits<int64_t>::max();
}  // namespace

Place& Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    Release();
    admission_ = std::move(other.admission_);
    activity_ = std::move(other.activity_);
    id_ = other.id_;
    address_ = other.address_;
    other.id_ = 0;
  }
  return *this;
}

bool Place::Establish() { return admission_ && admission_->Establish(id_); }

bool Place::Evicted() const { return admission_ && !admission_->Holds(id_); }

void Place::Release() {
  if (!admission_) return;
  admission_->Release(id_);
  admission_.reset();
  activity_.reset();
  id_ = 0;
}

void Place::Heard() {
  if (!admission_) return;
  activity_->receiving.store(false);
  activity_->quietSince.store(admission_->Ticks());
}

void Place::Receiving() {
  if (admission_) activity_->receiving.store(true);
}

void Place::Working() {
  if (!admission_) return;
  activity_->receiving.store(false);
  activity_->quietSince.store(kWorking);
}

void Place::Received(size_t bytes) {
  if (!admission_ || bytes == 0) return;
  const uint32_t rate = admission_->limits().minDataRate;
  if (rate == 0) return Heard();
  const int64_t now = admission_->Ticks();
  const int64_t credit = std::chrono::duration_cast<TickSpan>(std::chrono::duration<double>(double(bytes) / rate)).count();
  const int64_t since = activity_->quietSince.load();
  activity_->quietSince.store(since == kWorking || since > now - credit ? now : since + credit);
}

std::chrono::steady_clock::duration Place::Silence() const {
  if (!admission_) return {};
  const int64_t quiet = admission_->Ticks() - activity_->quietSince.load();
  return TickSpan(quiet > 0 ? quiet : 0);
}

const char* Admission::VerdictText(Verdict v) {
  switch (v) {
    case Verdict::kAdmitted:
      return "admitted";
    case Verdict::kAddressFull:
      return "too many connections from its address";
    case Verdict::kFull:
      return "too many connections";
  }
  return "?";
}

std::shared_ptr<Admission> Admission::Create(Limits limits, BackoffLimits backoff, Now now) {
  return std::shared_ptr<Admission>(new Admission(limits, backoff, std::move(now)));
}

int64_t Admission::Ticks() const {
  return (now_ ? now_() : std::chrono::steady_clock::now()).time_since_epoch().count();
}

void Admission::Remove(Entries::iterator it) {
  const Entry& e = it->second;
  auto count = perAddress_.find(e.address);
  if (count != perAddress_.end()) {
    --count->second.all;
    if (e.pending) --count->second.pending;
    if (count->second.all == 0) perAddress_.erase(count);
  }
  if (e.pending)
    pending_.erase(it->first);
  else
    --established_;
  entries_.erase(it);
}

Admission::Entries::iterator Admission::QuietestPending() {
  Entries::iterator quietest = entries_.end();
  for (uint64_t id : pending_) {
    auto it = entries_.find(id);
    if (it->second.privileged) continue;
    if (quietest == entries_.end() ||
        it->second.activity->quietSince.load() < quietest->second.activity->quietSince.load())
      quietest = it;
  }
  return quietest;
}

Admission::Entries::iterator Admission::MakingWay(uint32_t address, int64_t now) {
  const int64_t quietEnough = now - std::chrono::duration_cast<TickSpan>(limits_.quietBeforeGivingWay).count();
  Entries::iterator quietest = entries_.end();
  int64_t quietestSince = kWorking;
  // Per address: its places, and the one of them silent longest that is not at work.
  struct Holder {
    size_t places = 0;
    Entries::iterator quietest;
    int64_t quietestSince = kWorking;
  };
  std::unordered_map<uint32_t, Holder> holders;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const Entry& e = it->second;
    if (e.privileged) continue;
    // kWorking is never below a time, so a connection being worked on is never chosen.
    const int64_t since = e.activity->quietSince.load();
    if (limits_.establishedGiveWay) {
      Holder& h = holders[e.address];
      ++h.places;
      if (!e.activity->receiving.load() && since < h.quietestSince) {
        h.quietest = it;
        h.quietestSince = since;
      }
    }
    const bool mayGo = e.pending || (limits_.establishedGiveWay && since <= quietEnough);
    if (mayGo && since < quietestSince) {
      quietest = it;
      quietestSince = since;
    }
  }
  if (quietest != entries_.end() || !limits_.establishedGiveWay) return quietest;
  // Everyone is busy: the address with the most places gives up one that is not at work, if it
  // has more than one more than the newcomer's (so that two addresses do not take turns taking
  // each other's).
  auto mine = holders.find(address);
  const size_t own = mine == holders.end() ? 0 : mine->second.places;
  const Holder* richest = nullptr;
  for (const auto& [who, h] : holders)
    if (h.quietestSince != kWorking && (richest == nullptr || h.places > richest->places)) richest = &h;
  if (richest != nullptr && richest->places > own + 1) return richest->quietest;
  return entries_.end();
}

Admission::Verdict Admission::Admit(uint32_t address, int fd, Place* place, bool privileged) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto count = perAddress_.find(address);
  if (!privileged && count != perAddress_.end() &&
      (count->second.all >= limits_.maxPerAddress || count->second.pending >= limits_.maxPendingPerAddress))
    return Verdict::kAddressFull;
  const int64_t now = Ticks();
  Entries::iterator making = entries_.end();
  const bool pendingFull = pending_.size() >= limits_.maxPending;
  const bool placesFull = entries_.size() >= limits_.maxPlaces;
  if (pendingFull) making = QuietestPending();
  // Privileged ones let in beyond the places may fill the pending ones too.
  if (making == entries_.end() && placesFull) making = MakingWay(address, now);
  // Nobody makes way: a privileged newcomer is let in beyond the places all the same (the
  // listener's bound on live sessions still holds), anyone else is refused.
  if ((pendingFull || placesFull) && making == entries_.end() && !privileged) return Verdict::kFull;
  if (making != entries_.end()) {
    // Its session holds its socket until it has given up the place, which it has not yet (it is
    // still in entries_), so the number is still its.
    (void)::shutdown(making->second.fd, SHUT_RDWR);  // a socket already shut down says no more
    Remove(making);
  }
  const uint64_t id = nextId_++;
  auto activity = std::make_shared<Activity>();
  activity->quietSince.store(now);
  entries_.emplace(id, Entry{address, fd, true, privileged, activity});
  pending_.insert(id);
  AddressCount& mine = perAddress_[address];
  ++mine.all;
  ++mine.pending;
  *place = Place();
  place->admission_ = shared_from_this();
  place->activity_ = std::move(activity);
  place->id_ = id;
  place->address_ = address;
  return Verdict::kAdmitted;
}

bool Admission::Establish(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  if (!it->second.pending) return true;
  if (established_ >= limits_.maxEstablished) return false;
  it->second.pending = false;
  pending_.erase(id);
  ++established_;
  --perAddress_[it->second.address].pending;
  return true;
}

bool Admission::Holds(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.count(id) != 0;
}

void Admission::Release(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it != entries_.end()) Remove(it);
}

size_t Admission::Pending() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

size_t Admission::Established() {
  std::lock_guard<std::mutex> lock(mutex_);
  return established_;
}

}  // namespace merrowtide::admission
