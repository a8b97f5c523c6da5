#include "mailserver/spool_file_pool.h"

#include <pthread.h>

#include "mailserver/mail_common.h"

namespace merrowtide::mail {

SpoolFilePool::SpoolFilePool(std::string folder, mode_t mode, size_t size)
    : folder_(std::move(folder)), mode_(mode), size_(size), thread_([this] { Run(); }) {}

SpoolFilePool::~SpoolFilePool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  // The files left in ready_ remove their temporary files as they go.
}

std::unique_ptr<base::AtomicFile> SpoolFilePool::Take(const std::string& folder) {
  std::unique_ptr<base::AtomicFile> file;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (folder != folder_) return nullptr;
    taken_ = true;
    if (!ready_.empty()) {
      file = std::move(ready_.front());
      ready_.pop_front();
    }
    if (!ready_.empty()) return file;  // the rest is made at Refill, once the transaction is answered
    making_ = true;
  }
  wake_.notify_one();
  return file;
}

void SpoolFilePool::Refill() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!taken_ || ready_.size() >= size_) return;
    making_ = true;
  }
  wake_.notify_one();
}

size_t SpoolFilePool::ReadyCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ready_.size();
}

void SpoolFilePool::Run() {
  (void)pthread_setname_np(pthread_self(), "Spool Files");  // cosmetic
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || (making_ && ready_.size() < size_); });
    if (stop_) return;
    lock.unlock();
    auto file = std::make_unique<base::AtomicFile>(folder_ + NewSpoolFileName(), mode_);
    const bool made = file->Open();
    if (made) LockTemporary(file->fd());
    lock.lock();
    if (made) {
      ready_.push_back(std::move(file));
      if (ready_.size() == size_) making_ = false;
    } else {
      // Out of room or of descriptors: the sessions make their own and report it; the pool tries
      // again when asked next.
      making_ = false;
    }
  }
}

}  // namespace merrowtide::mail
