// The Service page's sequences: over the direct backend with a real service program for both
// services (start, stop, a start that fails, a service that is not installed), and over a
// scripted manager for what the direct backend cannot show (a service that stays pending).
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "admin/service_controller.h"
#include "datastore/tests/support/testenv.h"
#include "testing/temp_root.h"
#include "platform/service/service_manager.h"
#include "platform/sync/single_instance.h"

namespace merrowtide::admin::test {
namespace {

using service::DirectServiceManager;
using service::State;

// The status texts a group showed, in order (repeats of the same text collapsed).
struct Recorder {
  std::vector<std::string> texts;
  ServiceDisplay last;
  void operator()(const ServiceDisplay& d) {
    if (texts.empty() || texts.back() != d.status) texts.push_back(d.status);
    last = d;
  }
};

void ShortWait(int) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

class ServicePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // The instance gives the process its private root, where the pid files go.
    ASSERT_NE(merrowtide::testenv::Instance::Get(&error), nullptr) << error;
    manager_ = std::make_unique<DirectServiceManager>(units_.path());
  }
  void TearDown() override {
    std::string error;
    for (const char* name : {kListServiceName, kSmtpServiceName}) (void)manager_->Stop(name, true, &error);
  }
  void Install(const std::string& name, const std::string& mode) {
    service::UnitConfig c;
    c.name = name;
    c.displayName = name;
    c.program = NOTIFY_HELPER;
    c.arguments = {mode, (std::filesystem::path(units_.path()) / (name + ".record")).string()};
    std::string error;
    ASSERT_TRUE(manager_->Install(c, &error)) << error;
  }

  merrowtide::testing::TempDir units_;
  std::unique_ptr<DirectServiceManager> manager_;
};

TEST_F(ServicePageTest, StartsAndStopsBothServices) {
  Install(kListServiceName, "ready");
  Install(kSmtpServiceName, "ready");
  for (const char* name : {kListServiceName, kSmtpServiceName}) {
    SCOPED_TRACE(name);
    ServiceController controller(*manager_, name);
    Recorder rec;
    ServiceGroup group(controller, ShortWait, std::ref(rec));
    group.FirstShow();
    EXPECT_EQ(rec.texts, std::vector<std::string>{"Stopped."});
    EXPECT_TRUE(rec.last.startEnabled);
    EXPECT_FALSE(rec.last.stopEnabled);

    rec.texts.clear();
    group.Start();
    EXPECT_EQ(rec.texts, (std::vector<std::string>{"Trying to start...", "Querying status.", "Running."}));
    EXPECT_FALSE(rec.last.startEnabled);
    EXPECT_TRUE(rec.last.stopEnabled);
    EXPECT_EQ(manager_->Query(name), State::Running);
    EXPECT_GT(manager_->RunningPid(name), 0);

    rec.texts.clear();
    group.Stop();
    ASSERT_FALSE(rec.texts.empty());
    EXPECT_EQ(rec.texts.front(), "Trying to stop...");
    EXPECT_EQ(rec.texts.back(), "Stopped.");
    EXPECT_TRUE(rec.last.startEnabled);
    EXPECT_FALSE(rec.last.stopEnabled);
    EXPECT_EQ(manager_->Query(name), State::Stopped);
  }
}

TEST_F(ServicePageTest, NotInstalledAndFailedStart) {
  Install(kListServiceName, "exit");  // ends before it is ready
  ServiceController list(*manager_, kListServiceName);
  ServiceController smtp(*manager_, kSmtpServiceName);
  Recorder listRec, smtpRec;
  ServiceGroup listGroup(list, ShortWait, std::ref(listRec));
  ServiceGroup smtpGroup(smtp, ShortWait, std::ref(smtpRec));
  smtpGroup.FirstShow();
  listGroup.FirstShow();
  EXPECT_EQ(smtpRec.last.status, "Not installed.");
  EXPECT_FALSE(smtpRec.last.startEnabled);
  EXPECT_FALSE(smtpRec.last.stopEnabled);
  EXPECT_EQ(listRec.last.status, "Stopped.");

  listRec.texts.clear();
  listGroup.Start();
  // The state display replaces "Error starting." for a stopped service.
  EXPECT_EQ(listRec.texts, (std::vector<std::string>{"Trying to start...", "Error starting.", "Stopped."}));
  EXPECT_FALSE(list.LastError().empty());
  EXPECT_TRUE(listRec.last.startEnabled);
  EXPECT_EQ(smtpRec.last.status, "Not installed.");
}

// A server started by hand holds its single-instance lock while the service manager knows it as
// stopped (or not at all): the page says it runs outside the manager, instead of "Stopped." with
// a Start that could only fail.
TEST_F(ServicePageTest, AServerStartedByHandRunsOutsideTheManager) {
  Install(kListServiceName, "ready");
  ServiceController list(*manager_, kListServiceName);
  ServiceController smtp(*manager_, kSmtpServiceName);
  Recorder listRec, smtpRec;
  ServiceGroup listGroup(list, ShortWait, std::ref(listRec));
  ServiceGroup smtpGroup(smtp, ShortWait, std::ref(smtpRec));
  {
    // The lock the servers take at start, held as a server run by hand holds it.
    SingleInstanceLock listServer(ServerLockName(kListServiceName));
    SingleInstanceLock mailServer(ServerLockName(kSmtpServiceName));
    ASSERT_TRUE(listServer.TryAcquire());
    ASSERT_TRUE(mailServer.TryAcquire());
    listGroup.FirstShow();
    smtpGroup.FirstShow();
    for (const ServiceDisplay* d : {&listRec.last, &smtpRec.last}) {
      EXPECT_EQ(d->status, kRunningOutside);
      EXPECT_FALSE(d->startEnabled);
      EXPECT_FALSE(d->stopEnabled);
    }
    EXPECT_EQ(manager_->Query(kListServiceName), State::Stopped);
  }
  // Ended: the page shows the manager's state again.
  listGroup.FirstShow();
  smtpGroup.FirstShow();
  EXPECT_EQ(listRec.last.status, "Stopped.");
  EXPECT_TRUE(listRec.last.startEnabled);
  EXPECT_EQ(smtpRec.last.status, "Not installed.");
  EXPECT_FALSE(LockHeldByAnyProcess(SingleInstanceLock::LockPath(ServerLockName(kListServiceName))));
}

// The direct backend answers a start only once the service is ready, so these states come from a
// script: a pending start that ends, one that never does, and a stop that lands on running.
class ScriptedManager final : public service::ServiceManager {
 public:
  ScriptedManager() : ServiceManager("/nonexistent") {}
  const char* Kind() const override { return "scripted"; }
  bool Start(const std::string&, std::string*) override { return true; }
  bool Stop(const std::string&, bool, std::string*) override { return true; }
  State Query(const std::string&) override {
    if (states.empty()) return last;
    last = states.front();
    states.pop_front();
    return last;
  }
  std::deque<State> states;
  State last = State::Stopped;
};

TEST(ServicePageScripted, PendingStatesAndTheBound) {
  ScriptedManager manager;
  ServiceController controller(manager, kListServiceName);
  int waited = 0;
  Recorder rec;
  ServiceGroup group(controller, [&waited](int ms) { waited += ms; }, std::ref(rec));

  manager.states = {State::StartPending, State::StartPending, State::Running, State::Running};
  group.Start();
  EXPECT_EQ(rec.texts, (std::vector<std::string>{"Trying to start...", "Querying status.", "Start pending.",
                                                  "Querying status.", "Start pending.", "Querying status.",
                                                  "Running."}));
  EXPECT_EQ(waited, 2500);

  rec.texts.clear();
  manager.states = {State::StopPending, State::Running, State::Running};
  group.Stop();
  EXPECT_EQ(rec.texts, (std::vector<std::string>{"Trying to stop...", "Querying status...", "Stop pending.",
                                                  "Querying status...", "Error stopping.", "Running."}));

  // Pending for ever: the loop gives up after its bound and shows the state as it is.
  rec.texts.clear();
  waited = 0;
  manager.states.clear();
  manager.last = State::StartPending;
  group.Start();
  EXPECT_EQ(waited, ServiceGroup::kMaxPolls * 1000);
  ASSERT_FALSE(rec.texts.empty());
  EXPECT_EQ(rec.texts.back(), "Error starting.");
}

}  // namespace
}  // namespace merrowtide::admin::test
