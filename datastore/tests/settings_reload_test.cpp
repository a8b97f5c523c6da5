// A running service's settings follow the registry without reading an unchanged hive: the getters
// look at the hive file's stamp and read the values again only when it changed.
#include <gtest/gtest.h>

#include "datastore/settings.h"
#include "testing/child_process.h"
#include "testing/file_watch.h"
#include "testing/temp_root.h"

namespace {

namespace reg = merrowtide::registry;

// Settled: a hive changed in the last moments is read again at each check.
void WaitUntilSettled() { merrowtide::testing::WaitUnchangedFor(reg::HivePath(HKEY_LOCAL_MACHINE), 3); }

TEST(SettingsReload, AnUnchangedHiveIsNotReadAndAChangeByAnotherProcessIs) {
  merrowtide::testing::TempRoot root;
  CListSettings s;
  WaitUntilSettled();
  for (int call = 0; call < 12; ++call) ASSERT_EQ(s.GetControlWait(), 300000u);
  const uint64_t opens = reg::HiveFileOpens();
  for (int call = 0; call < 240; ++call) ASSERT_EQ(s.GetControlWait(), 300000u);
  EXPECT_EQ(reg::HiveFileOpens(), opens) << "the unchanged hive was read again";

  merrowtide::testing::ForkedChild writer([] {
    CListSettings other;
    return other.SetControlWait(4321) && other.SetSMTPServer("relay.example.org") ? 0 : 1;
  });
  ASSERT_TRUE(writer.Started());
  ASSERT_EQ(writer.Result(), 0);
  ASSERT_EQ(writer.Finish(), 0);
  // Settled again: the change is seen because the file is another one, not because it is new.
  WaitUntilSettled();
  int calls = 0;
  while (calls < 12 && s.GetControlWait() != 4321u) ++calls;
  EXPECT_LT(calls, 12) << "the change was not picked up";
  EXPECT_EQ(s.GetSMTPServer(), "relay.example.org");
}

}  // namespace
