#include "foundation/runtime/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/net/buffered_socket.h"
#include "foundation/runtime/thread_registry.h"
#include "foundation/runtime/timer_queue.h"
#include "testing/support.h"

namespace {

using merrowtide::Event;
using Clock = std::chrono::steady_clock;

// A worker that sleeps on its stop event, counting its runs; or, told to, ignores the stop
// until released.
class Worker : public CThread {
 public:
  ~Worker() override {
    Stop();
    WaitForEnd();
  }
  std::atomic<int> runs{0};
  Event started{Event::Mode::Auto};
  Event release{Event::Mode::Manual};
  bool ignoreStop = false;
  bool stopSelf = false;

 protected:
  void Run() override {
    ++runs;
    started.Set();
    if (stopSelf) Stop();  // must return at once on the thread itself
    if (ignoreStop)
      release.Wait(merrowtide::kInfinite);
    else
      WaitForStop(merrowtide::kInfinite);
  }
};

}  // namespace

TEST(ThreadTest, StopEndsTheThreadAndLeavesItRestartable) {
  Worker w;
  w.stopSelf = true;
  ASSERT_TRUE(w.Start());
  ASSERT_TRUE(w.started.Wait(10000));
  EXPECT_TRUE(w.IsRunning());
  w.Stop();
  EXPECT_FALSE(w.IsRunning());
  ASSERT_TRUE(w.Start());
  ASSERT_TRUE(w.started.Wait(10000));
  w.Stop();
  EXPECT_EQ(w.runs.load(), 2);
  w.Stop();  // no thread: nothing to do
}

namespace {

// A worker created suspended; its runs are counted outside it, since it may be destroyed first.
class SuspendedWorker : public CThread {
 public:
  explicit SuspendedWorker(std::shared_ptr<std::atomic<int>> runs)
      : CThread(CREATE_SUSPENDED), runs_(std::move(runs)) {}
  ~SuspendedWorker() override {
    Stop();
    WaitForEnd();
  }

 protected:
  void Run() override { ++*runs_; }

 private:
  std::shared_ptr<std::atomic<int>> runs_;
};

}  // namespace

// A thread never resumed has not seen its stop event: stopping it ends it unrun, so its object
// can be destroyed. The destruction runs on a thread of its own, so one that waits forever fails
// the test instead of hanging it.
TEST(ThreadTest, AThreadNeverResumedIsStoppedUnrunAndItsObjectCanGo) {
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto* worker = new SuspendedWorker(runs);
  ASSERT_TRUE(worker->Start());
  EXPECT_TRUE(worker->IsRunning());
  std::promise<void> destroyed;
  std::future<void> done = destroyed.get_future();
  std::thread([worker, promise = std::move(destroyed)]() mutable {
    delete worker;
    promise.set_value();
  }).detach();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(runs->load(), 0);
  EXPECT_EQ(AbandonedThreadCount(), 0);
}

// Cancel ends only a thread that was never let run; once cancelled it stays so.
TEST(ThreadTest, CancelEndsOnlyAThreadNotYetLetRun) {
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto body = [ran] { ++*ran; };
  ThreadHandle suspended = BeginThread(body, CREATE_SUSPENDED, "cancelled", nullptr);
  ThreadHandle resumed = BeginThread(body, CREATE_SUSPENDED, "resumed", nullptr);
  Event release(Event::Mode::Manual);
  ThreadHandle running = BeginThread([&release] { release.Wait(merrowtide::kInfinite); }, 0, "running", nullptr);
  ASSERT_TRUE(suspended && resumed && running);

  EXPECT_TRUE(suspended->Cancel());
  EXPECT_TRUE(suspended->HasEnded());
  suspended->Resume();  // too late: it stays unrun
  EXPECT_TRUE(suspended->Cancel());

  resumed->Resume();
  EXPECT_FALSE(resumed->Cancel());
  ASSERT_TRUE(resumed->Wait(10000));

  EXPECT_FALSE(running->Cancel());
  EXPECT_FALSE(running->HasEnded());
  release.Set();
  ASSERT_TRUE(running->Wait(10000));
  suspended.reset();  // joins the cancelled thread: it must have left without the body
  EXPECT_EQ(ran->load(), 1);
}

TEST(ThreadTest, SuspendedThreadRunsOnlyWhenResumed) {
  std::atomic<bool> ran{false};
  ThreadHandle h = BeginThread([&] { ran = true; }, CREATE_SUSPENDED, "suspended", nullptr);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->Wait(50));
  EXPECT_FALSE(ran.load());
  h->Resume();
  ASSERT_TRUE(h->Wait(10000));
  EXPECT_TRUE(ran.load());
  EXPECT_NE(h->Id(), 0u);
  EXPECT_EQ(h->Name(), "suspended");
}

// Nothing can be killed: a thread that ignores its stop is given up on, counted until it ends,
// and a second Start does not run a second body.
TEST(ThreadTest, AThreadThatIgnoresItsStopIsAbandonedNotDuplicated) {
  Worker w;
  w.ignoreStop = true;
  w.m_dwStopTimeout = 100;
  ASSERT_TRUE(w.Start());
  ASSERT_TRUE(w.started.Wait(10000));
  w.Stop();
  EXPECT_TRUE(w.IsRunning());
  EXPECT_EQ(AbandonedThreadCount(), 1);
  w.Start();
  EXPECT_EQ(w.runs.load(), 1);
  w.release.Set();
  w.Stop();
  EXPECT_FALSE(w.IsRunning());
  EXPECT_EQ(AbandonedThreadCount(), 0);
}

TEST(ThreadDeathTest, ShutdownWithAnAbandonedThreadEndsTheProcessWithItsCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EndProcessIfThreadsAbandoned(9);  // none: returns
  EXPECT_EXIT(
      {
        Event never(Event::Mode::Manual);
        ThreadHandle h = BeginThread([&] { never.Wait(merrowtide::kInfinite); }, 0, "stuck", nullptr);
        h->MarkAbandoned();
        EndProcessIfThreadsAbandoned(7);
      },
      ::testing::ExitedWithCode(7), "");
}

// ---- timer queue ----

TEST(TimerQueueTest, EntriesDueAtTheSameInstantRunNewestFirst) {
  std::list<CTimerQueue::CTimerEntry> pending;
  auto at = CTimerQueue::Clock::now();
  for (UINT id : {1u, 2u, 3u}) {
    CTimerQueue::CTimerEntry e;
    e.id = id;
    e.due = id == 2 ? at + std::chrono::milliseconds(5) : at;
    CTimerQueue::InsertSorted(pending, e);
  }
  std::vector<UINT> order;
  for (const auto& e : pending) order.push_back(e.id);
  EXPECT_EQ(order, (std::vector<UINT>{3, 1, 2}));
}

namespace {

struct Counter {
  std::atomic<int> runs{0};
  std::mutex mutex;
  std::vector<Clock::time_point> starts;
  Event ran{Event::Mode::Auto};
  bool again = true;
  int sleepMs = 0;
  Event* hold = nullptr;  // when set, the callback waits for it on its first run
  Event holding{Event::Mode::Manual};
};

bool Count(void* p) {
  auto* c = static_cast<Counter*>(p);
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    c->starts.push_back(Clock::now());
  }
  if (c->hold != nullptr && c->runs.load() == 0) {
    c->holding.Set();
    c->hold->Wait(merrowtide::kInfinite);
  }
  if (c->sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c->sleepMs));
  ++c->runs;
  c->ran.Set();
  return c->again;
}

// Waits until a second timer has run twice: by then a timer that should not run again would
// have had its chance.
void RunSentinelTwice(CTimerQueue& queue, DWORD period) {
  Counter sentinel;
  UINT id = queue.AddTimer(&Count, period, &sentinel, "sentinel");
  while (sentinel.runs.load() < 2) ASSERT_TRUE(sentinel.ran.Wait(10000));
  queue.CancelTimerAndWait(id);
}

}  // namespace

TEST(TimerQueueTest, FalseEndsATimerAndTrueRearmsItOnePeriodAfterItReturned) {
  CTimerQueue queue;
  Counter once;
  once.again = false;
  queue.AddTimer(&Count, 20, &once, "once");
  Counter repeat;
  repeat.sleepMs = 30;
  queue.AddTimer(&Count, 40, &repeat, "repeat");
  ASSERT_TRUE(once.ran.Wait(10000));
  while (repeat.runs.load() < 3) ASSERT_TRUE(repeat.ran.Wait(10000));
  RunSentinelTwice(queue, 20);
  EXPECT_EQ(once.runs.load(), 1);
  std::lock_guard<std::mutex> lock(repeat.mutex);
  for (size_t i = 1; i < repeat.starts.size(); ++i)  // period counted from the return
    EXPECT_GE(repeat.starts[i] - repeat.starts[i - 1], std::chrono::milliseconds(70));
}

TEST(TimerQueueTest, CancellingWhileTheCallbackRunsPreventsTheNextRun) {
  CTimerQueue queue;
  Event release(Event::Mode::Manual);
  Counter held;
  held.hold = &release;
  UINT id = queue.AddTimer(&Count, 10, &held, "held");
  ASSERT_TRUE(held.holding.Wait(10000));
  queue.CancelTimer(id);
  release.Set();
  ASSERT_TRUE(held.ran.Wait(10000));
  RunSentinelTwice(queue, 10);
  EXPECT_EQ(held.runs.load(), 1);
}

namespace {
struct SelfCancel {
  CTimerQueue* queue;
  UINT self = 0;
  Counter added;
  std::atomic<int> runs{0};
};
bool CancelSelfAndAdd(void* p) {
  auto* s = static_cast<SelfCancel*>(p);
  ++s->runs;
  s->queue->CancelTimer(s->self);
  s->queue->AddTimer(&Count, 10, &s->added, "added from a callback");
  return true;  // the cancellation wins
}
}  // namespace

TEST(TimerQueueTest, CallbacksMayCancelThemselvesAndAddTimers) {
  CTimerQueue queue;
  SelfCancel s;
  s.queue = &queue;
  s.added.again = false;
  s.self = queue.AddTimer(&CancelSelfAndAdd, 10, &s, "self cancel");
  ASSERT_TRUE(s.added.ran.Wait(10000));
  RunSentinelTwice(queue, 10);
  EXPECT_EQ(s.runs.load(), 1);
  EXPECT_EQ(s.added.runs.load(), 1);
}

// ---- thread registry ----

namespace {


struct Fleet {
  uint16_t port = 0;
  const Event* shutdown = nullptr;
  std::atomic<int> ready{0};
  std::atomic<int> connected{0};
  Event allReady{Event::Mode::Manual};
  int total = 0;
  void Arrived() {
    if (++ready == total) allReady.Set();
  }
};

// Blocks in a line read that would last an hour: only the stop event can end it.
unsigned SocketWorker(void* p) {
  auto* f = static_cast<Fleet*>(p);
  CBufferedSocket s;
  if (s.Connect("127.0.0.1", f->port)) ++f->connected;
  f->Arrived();
  char line[64];
  (void)s.ReadLine(line, sizeof line, 3600);  // ends as a time-out when the stop comes
  return 0;
}

// Sleeps between steps on the shutdown event, as the list server's workers do.
unsigned SleepingWorker(void* p) {
  auto* f = static_cast<Fleet*>(p);
  f->Arrived();
  while (!const_cast<Event*>(f->shutdown)->Wait(3600 * 1000)) {
  }
  return 0;
}

unsigned Quick(void*) { return 0; }

unsigned Stubborn(void* p) {
  static_cast<Event*>(p)->Wait(merrowtide::kInfinite);
  return 0;
}

}  // namespace

TEST(ThreadRegistryTest, FiftyWorkersStopWithinTwoSecondsWhileHalfAreBlockedOnSockets) {
  merrowtide::testing::SilentListener listener;
  Event shutdown(Event::Mode::Manual);
  Fleet fleet;
  fleet.port = listener.Port();
  fleet.shutdown = &shutdown;
  fleet.total = 50;
  CTimerQueue queue;
  CThreadRegistry registry(queue);
  registry.SetStopEvent(&shutdown);
  for (int i = 0; i < 50; ++i) {
    DWORD id = 0;
    ThreadHandle h = registry.StartThread(i % 2 == 0 ? &SocketWorker : &SleepingWorker, &fleet, 0,
                                          &id, "Worker " + std::to_string(i));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->Id(), id);
  }
  EXPECT_EQ(registry.Count(), 50u);
  ASSERT_TRUE(fleet.allReady.Wait(20000));
  EXPECT_EQ(fleet.connected.load(), 25);
  shutdown.Set();
  EXPECT_EQ(registry.StopAll(2000), 0);
  EXPECT_EQ(registry.Count(), 0u);
  EXPECT_EQ(AbandonedThreadCount(), 0);
}

TEST(ThreadRegistryTest, AThreadThatIgnoresTheShutdownIsCountedAfterTheTimeOut) {
  CTimerQueue queue;
  CThreadRegistry registry(queue);
  Event release(Event::Mode::Manual);
  ThreadHandle stubborn = registry.StartThread(&Stubborn, &release, 0, nullptr, "Stubborn");
  ThreadHandle quick = registry.StartThread(&Quick, nullptr, 0, nullptr, "Quick");
  ASSERT_TRUE(stubborn && quick);
  EXPECT_EQ(registry.StopAll(300), 1);
  EXPECT_EQ(registry.Count(), 0u);
  EXPECT_EQ(AbandonedThreadCount(), 1);
  release.Set();
  ASSERT_TRUE(stubborn->Wait(10000));
  EXPECT_EQ(AbandonedThreadCount(), 0);
}

// A registered thread never resumed ends unrun at shutdown instead of being abandoned.
TEST(ThreadRegistryTest, StopAllEndsThreadsNeverResumedWithoutRunningThem) {
  CTimerQueue queue;
  CThreadRegistry registry(queue);
  Event shutdown(Event::Mode::Manual);
  registry.SetStopEvent(&shutdown);
  Fleet fleet;
  fleet.shutdown = &shutdown;
  fleet.total = 2;
  ThreadHandle suspended = registry.StartThread(&SleepingWorker, &fleet, CREATE_SUSPENDED, nullptr, "Suspended");
  ThreadHandle running = registry.StartThread(&SleepingWorker, &fleet, 0, nullptr, "Running");
  ASSERT_TRUE(suspended && running);
  shutdown.Set();
  EXPECT_EQ(registry.StopAll(2000), 0);
  EXPECT_TRUE(suspended->HasEnded());
  EXPECT_EQ(AbandonedThreadCount(), 0);
  EXPECT_EQ(fleet.ready.load(), 1);  // only the running one ever ran
}

TEST(ThreadRegistryTest, TheScavengerForgetsEndedThreadsOnly) {
  CTimerQueue queue;
  CThreadRegistry registry(queue);
  Event release(Event::Mode::Manual);
  std::vector<ThreadHandle> quick;
  for (int i = 0; i < 3; ++i) quick.push_back(registry.StartThread(&Quick, nullptr, 0, nullptr, "Quick"));
  ThreadHandle running = registry.StartThread(&Stubborn, &release, 0, nullptr, "Running");
  for (auto& h : quick) ASSERT_TRUE(h->Wait(10000));
  EXPECT_EQ(registry.Count(), 4u);
  EXPECT_TRUE(CThreadRegistry::ScavengeHandles(&registry));
  EXPECT_EQ(registry.Count(), 1u);
  release.Set();
  EXPECT_EQ(registry.StopAll(10000), 0);
}

// The scavenger and StopAll both remove entries: they must never trip over each other.
TEST(ThreadRegistryTest, StopAllAndAConcurrentScavengerDoNotCollide) {
  CTimerQueue queue;
  CThreadRegistry registry(queue);
  Event shutdown(Event::Mode::Manual);
  Fleet fleet;
  fleet.shutdown = &shutdown;
  fleet.total = 40;
  registry.SetStopEvent(&shutdown);
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(registry.StartThread(i % 3 == 0 ? &Quick : &SleepingWorker, &fleet, 0, nullptr, "W"));
  std::atomic<bool> done{false};
  std::thread hammer([&] {
    while (!done) CThreadRegistry::ScavengeHandles(&registry);
  });
  shutdown.Set();
  EXPECT_EQ(registry.StopAll(10000), 0);
  done = true;
  hammer.join();
  EXPECT_EQ(registry.Count(), 0u);
}
