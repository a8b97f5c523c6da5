#include "mailserver/peer_names.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <system_error>
#include <thread>

namespace merrowtide::mail {

namespace {

// How long a client's greeting waits for its name: a name server that answers at all answers
// well within it, and one that is down or flooded costs each session no more.
constexpr std::chrono::milliseconds kPeerNameWait{2000};

std::string LookUp(uint32_t address) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = address;
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&peer), sizeof peer, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
    return "";
  return host;
}

}  // namespace

std::shared_ptr<PeerNames> PeerNames::Create(Limits limits, Resolve resolve) {
  return std::shared_ptr<PeerNames>(new PeerNames(limits, resolve ? std::move(resolve) : Resolve(LookUp)));
}

std::string PeerNames::NameOf(uint32_t address, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  const Clock::time_point now = Clock::now();
  auto it = answers_.find(address);
  if (it != answers_.end() && it->second.done && now - it->second.at < limits_.answerLife) return it->second.name;
  if (it == answers_.end() || it->second.done) {
    if (running_ >= limits_.maxLookups) return "";
    if (it == answers_.end()) {
      if (answers_.size() >= limits_.maxAnswers) Prune(now);
      it = answers_.emplace(address, Answer()).first;
    }
    it->second.done = false;
    ++running_;
    try {
      // Detached: a lookup cannot be cut short, and nobody need wait for its end.
      std::thread([self = shared_from_this(), address] { self->Run(address); }).detach();
    } catch (const std::system_error&) {
      --running_;
      answers_.erase(it);
      return "";
    }
  }
  const auto done = [&] {
    auto found = answers_.find(address);
    return found != answers_.end() && found->second.done;
  };
  if (!answered_.wait_for(lock, wait, done)) return "";
  return answers_.find(address)->second.name;
}

void PeerNames::Run(uint32_t address) {
  std::string name = resolve_(address);
  std::lock_guard<std::mutex> lock(mutex_);
  --running_;
  Answer& answer = answers_[address];
  answer.done = true;
  answer.name = std::move(name);
  answer.at = Clock::now();
  answered_.notify_all();
}

void PeerNames::Prune(Clock::time_point now) {
  for (auto it = answers_.begin(); it != answers_.end();)
    it = it->second.done && now - it->second.at >= limits_.answerLife ? answers_.erase(it) : std::next(it);
  if (answers_.size() < limits_.maxAnswers) return;
  // Lookups under way stay: there are at most maxLookups of them.
  for (auto it = answers_.begin(); it != answers_.end();) it = it->second.done ? answers_.erase(it) : std::next(it);
}

std::string PeerNameOf(uint32_t address) {
  // Never destroyed: a lookup's thread may outlive every session.
  static const auto* names = new std::shared_ptr<PeerNames>(PeerNames::Create({}));
  return (*names)->NameOf(address, kPeerNameWait);
}

}  // namespace merrowtide::mail
