#include "platform/admission/admission.h"

#include <sys/socket.h>

namespace merrowtide::admission {

Place& Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    Release();
    admission_ = std::move(other.admission_);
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
  id_ = 0;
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

std::shared_ptr<Admission> Admission::Create(Limits limits, BackoffLimits backoff) {
  return std::shared_ptr<Admission>(new Admission(limits, backoff));
}

void Admission::Remove(std::map<uint64_t, Entry>::iterator it) {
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

Admission::Verdict Admission::Admit(uint32_t address, int fd, Place* place) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto count = perAddress_.find(address);
  if (count != perAddress_.end() && (count->second.all >= limits_.maxPerAddress ||
                                     count->second.pending >= limits_.maxPendingPerAddress))
    return Verdict::kAddressFull;
  if (pending_.size() >= limits_.maxPending || entries_.size() >= limits_.maxPlaces) {
    if (pending_.empty()) return Verdict::kFull;
    // The oldest pending connection makes way. Its session holds its socket until it has given
    // up the place, which it has not yet (it is still in entries_), so the number is still its.
    auto oldest = entries_.find(*pending_.begin());
    (void)::shutdown(oldest->second.fd, SHUT_RDWR);  // a socket already shut down says no more
    Remove(oldest);
  }
  const uint64_t id = nextId_++;
  entries_.emplace(id, Entry{address, fd, true});
  pending_.insert(id);
  AddressCount& mine = perAddress_[address];
  ++mine.all;
  ++mine.pending;
  *place = Place();
  place->admission_ = shared_from_this();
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
