// The confirmation store: Confirm.dat byte for byte as an independent reader (Python's struct)
// sees it, records across a reload, look-up rules, expiry at its boundary, fresh codes, and saves
// that fail (through the atomic file's fault seam) without losing what memory holds.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "datastore/settings.h"
#include "foundation/runtime/log.h"
#include "listserver/confirm_store.h"
#include "platform/base/atomic_file.h"
#include "platform/base/process.h"
#include "testing/support.h"
#include "testing/temp_root.h"

extern CListSettings g_Settings;

namespace {

using merrowtide::base::AtomicFile;
using merrowtide::testing::ReadFile;
using merrowtide::testing::WriteFile;

std::atomic<int64_t> g_now{1700000000};
std::atomic<int> g_randomCalls{0};
// Values the random seam hands out in turn (then 0x1000 + call number).
std::vector<uint32_t> g_values;

// The random seam hands out these values from the start again.
void Draws(std::vector<uint32_t> values) {
  g_values = std::move(values);
  g_randomCalls = 0;
}

int64_t FakeClock() { return g_now.load(); }
bool FakeRandom(uint32_t& value) {
  const int n = g_randomCalls++;
  value = n < static_cast<int>(g_values.size()) ? g_values[n] : 0x1000u + static_cast<uint32_t>(n);
  return true;
}

class ConfirmStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage_ = root_ / "spool";
    ASSERT_TRUE(g_Settings.SetSMTPLocalStorage(storage_));
    ASSERT_TRUE(g_Settings.SetConfirmationHours(48));
    SetLogFileName("merrowtide.log");
    SetLogDirectory(root_.path());
    g_now = 1700000000;
    Draws({});
    CConfirmationStore::SetClockForTesting(FakeClock);
    CConfirmationStore::SetRandomForTesting(FakeRandom);
  }
  void TearDown() override {
    CConfirmationStore::SetClockForTesting(nullptr);
    CConfirmationStore::SetRandomForTesting(nullptr);
    AtomicFile::SetFaultHookForTesting(nullptr);
    UseDefaultLogDirectory();
  }
  std::string File() const { return storage_ + "/Confirm.dat"; }

  merrowtide::testing::TempRoot root_;
  std::string storage_;
};

// Python's reading of Confirm.dat: one line per record, "created|address|list|code|action|pads",
// pads "ok" when every byte after each text's NUL is zero.
std::string ReadWithPython(const std::string& path) {
  const char* script =
      "import struct, sys\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "assert struct.calcsize('<i255s255s50sI') == 568\n"
      "for i in range(len(data) // 568):\n"
      "    c, a, l, k, act = struct.unpack_from('<i255s255s50sI', data, i * 568)\n"
      "    pads = all(f[f.index(b'\\0'):] == bytes(len(f) - f.index(b'\\0')) for f in (a, l, k))\n"
      "    t = lambda f: f.split(b'\\0', 1)[0].decode('latin-1')\n"
      "    print('%d|%s|%s|%s|%d|%s' % (c, t(a), t(l), t(k), act, 'ok' if pads else 'dirty'))\n"
      "print('rest=%d' % (len(data) % 568))\n";
  merrowtide::base::RunResult run =
      merrowtide::base::RunProgram({"/usr/bin/python3", "-c", script, path}, {}, false);
  EXPECT_EQ(run.exitCode, 0) << run.output << run.error;
  return run.output;
}

// Python writing records, so loading is checked against bytes not made by our own writer.
void WriteWithPython(const std::string& path, const std::string& records, int extraBytes) {
  const char* script =
      "import struct, sys\n"
      "out = b''\n"
      "for r in sys.argv[2].split(';'):\n"
      "    c, a, l, k, act = r.split('|')\n"
      "    out += struct.pack('<i255s255s50sI', int(c), a.encode(), l.encode(), k.encode(), int(act))\n"
      "out += b'\\x07' * int(sys.argv[3])\n"
      "open(sys.argv[1], 'wb').write(out)\n";
  merrowtide::base::RunResult run = merrowtide::base::RunProgram(
      {"/usr/bin/python3", "-c", script, path, records, std::to_string(extraBytes)}, {}, false);
  ASSERT_EQ(run.exitCode, 0) << run.output << run.error;
}

TEST_F(ConfirmStoreTest, FileLayoutAsAnIndependentReaderSeesIt) {
  CConfirmationStore store;
  Draws({0x0badc0de});
  EXPECT_EQ(store.Add("Joe@Example.NET", "Gardening", CONFIRM_SUBSCRIBE), "0badc0de");
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 568);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the file holds live codes
  EXPECT_EQ(ReadWithPython(File()), "1700000000|Joe@Example.NET|Gardening|0badc0de|1|ok\nrest=0\n");

  g_now = 1700000100;
  Draws({0xffffffff});
  EXPECT_EQ(store.Add("ann@example.org", "Knitting", CONFIRM_UNSUBSCRIBE), "ffffffff");
  const std::string both = ReadWithPython(File());
  EXPECT_NE(both.find("1700000000|Joe@Example.NET|Gardening|0badc0de|1|ok\n"), std::string::npos) << both;
  EXPECT_NE(both.find("1700000100|ann@example.org|Knitting|ffffffff|0|ok\n"), std::string::npos) << both;
  EXPECT_NE(both.find("rest=0\n"), std::string::npos);
  // The same bytes field by field from our own record form.
  PendingConfirmation record;
  record.created = -2;
  std::snprintf(record.address, sizeof record.address, "%s", "a@b");
  record.action = 7;
  const std::string bytes = record.Serialize();
  ASSERT_EQ(bytes.size(), 568u);
  EXPECT_EQ(bytes.substr(0, 7), std::string("\xfe\xff\xff\xff" "a@b", 7));
  EXPECT_EQ(bytes.substr(564), std::string("\x07\0\0\0", 4));
}

TEST_F(ConfirmStoreTest, RecordsSurviveAReloadAndLoadingAddsToTheStore) {
  {
    CConfirmationStore store;
    Draws({0x11111111, 0x22222222});
    EXPECT_EQ(store.Add("joe@example.net", "Gardening", CONFIRM_SUBSCRIBE), "11111111");
    EXPECT_EQ(store.Add("joe@example.net", "Gardening", CONFIRM_SUBSCRIBE), "22222222");  // its own code
  }  // destroyed: nothing written at exit, the file is as the last change left it
  CConfirmationStore restarted;
  EXPECT_EQ(restarted.Load(), TRUE);
  EXPECT_EQ(restarted.GetCount(), 2u);
  std::string list;
  DWORD action = 99;
  EXPECT_EQ(restarted.Lookup("JOE@example.net", "22222222", list, action), TRUE);
  EXPECT_EQ(list, "Gardening");
  EXPECT_EQ(action, CONFIRM_SUBSCRIBE);

  // A file written by another hand: a later record of a code replaces an earlier one, a partial
  // record at the end is ignored, and loading never empties the store first.
  WriteWithPython(File(), "1700000000|x@y.org|First|abcdef01|1;1700000001|z@y.org|Second|abcdef01|0", 432);
  EXPECT_EQ(restarted.Load(), TRUE);
  EXPECT_EQ(restarted.GetCount(), 3u);
  EXPECT_EQ(restarted.Lookup("z@y.org", "abcdef01", list, action), TRUE);
  EXPECT_EQ(list, "Second");
  EXPECT_EQ(action, CONFIRM_UNSUBSCRIBE);
  EXPECT_EQ(restarted.Lookup("joe@example.net", "11111111", list, action), TRUE);

  // 1000 bytes: one record and 432 bytes ignored.
  WriteWithPython(File(), "1700000000|one@y.org|L|00000001|1", 432);
  CConfirmationStore third;
  EXPECT_EQ(third.Load(), TRUE);
  EXPECT_EQ(third.GetCount(), 1u);
  EXPECT_EQ(third.Lookup("one@y.org", "00000001", list, action), TRUE);

  // No file: nothing pending, and the store stays as it was.
  std::filesystem::remove(File());
  EXPECT_EQ(third.Load(), FALSE);
  EXPECT_EQ(third.GetCount(), 1u);
}

TEST_F(ConfirmStoreTest, LookupRules) {
  CConfirmationStore store;
  Draws({0xa1b2c3d4});
  const std::string code = store.Add("joe@example.net", "Gardening", CONFIRM_UNSUBSCRIBE);
  ASSERT_EQ(code, "a1b2c3d4");
  std::string list = "unchanged";
  DWORD action = 99;
  struct Case {
    const char* address;
    const char* code;
    BOOL found;
  } cases[] = {
      {"mallory@example.net", "a1b2c3d4", FALSE},  // another address: fails, record stays
      {"joe@example.net", "A1B2C3D4", FALSE},      // codes compare exactly (the dispatcher lower-cases)
      {"joe@example.net", "a1b2c3d", FALSE},
      {"joe@example.net", "", FALSE},
      {"JOE@EXAMPLE.NET", "a1b2c3d4", TRUE},       // the address ignores case
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " " + c.code);
    EXPECT_EQ(store.Lookup(c.address, c.code, list, action), c.found);
    EXPECT_EQ(list, c.found ? "Gardening" : "unchanged");
    EXPECT_EQ(action, c.found ? CONFIRM_UNSUBSCRIBE : 99u);
  }
  // Confirmed: removed, and a second confirm with the same code fails, also after a reload.
  store.Remove(code.c_str());
  EXPECT_EQ(store.Lookup("joe@example.net", code.c_str(), list, action), FALSE);
  CConfirmationStore reloaded;
  (void)reloaded.Load();
  EXPECT_EQ(reloaded.GetCount(), 0u);

  // An address longer than 254 characters is kept cut: the full address no longer matches.
  const std::string longAddress = std::string(250, 'a') + "@b.cd";  // 255 characters
  Draws({0x00000042});
  ASSERT_EQ(store.Add(longAddress.c_str(), std::string(300, 'L').c_str(), CONFIRM_SUBSCRIBE), "00000042");
  EXPECT_EQ(store.Lookup(longAddress.c_str(), "00000042", list, action), FALSE);
  EXPECT_EQ(store.Lookup(longAddress.substr(0, 254).c_str(), "00000042", list, action), TRUE);
  EXPECT_EQ(list, std::string(254, 'L'));
}

TEST_F(ConfirmStoreTest, ACodeInUseIsNeverHandedOutAgain) {
  CConfirmationStore store;
  Draws({0xdeadbeef, 0xdeadbeef, 0xdeadbeef, 0x00c0ffee});
  EXPECT_EQ(store.Add("a@x.org", "L", CONFIRM_SUBSCRIBE), "deadbeef");
  EXPECT_EQ(store.Add("b@x.org", "L", CONFIRM_SUBSCRIBE), "00c0ffee");
  std::string list;
  DWORD action = 0;
  EXPECT_EQ(store.Lookup("a@x.org", "deadbeef", list, action), TRUE);  // the first request lives on
  EXPECT_EQ(store.Lookup("b@x.org", "00c0ffee", list, action), TRUE);

  // A source that only repeats a live code: the request is refused, not looped on.
  Draws(std::vector<uint32_t>(200, 0xdeadbeef));
  EXPECT_EQ(store.Add("c@x.org", "L", CONFIRM_SUBSCRIBE), "");
  EXPECT_EQ(store.GetCount(), 2u);

  // The real source: eight lower-case hex digits, different each time.
  CConfirmationStore::SetRandomForTesting(nullptr);
  const std::string one = store.Add("d@x.org", "L", CONFIRM_SUBSCRIBE);
  const std::string two = store.Add("d@x.org", "L", CONFIRM_SUBSCRIBE);
  for (const std::string& code : {one, two}) {
    EXPECT_EQ(code.size(), 8u) << code;
    EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos) << code;
  }
  EXPECT_NE(one, two);
}

TEST_F(ConfirmStoreTest, ExpiryIsStrictlyAfterConfirmationHours) {
  struct Case {
    uint32_t hours;
    int64_t age;  // seconds before the expiry run
    bool stays;
  } cases[] = {
      {48, 48 * 3600, true},       // exactly at the limit: stays until the next run
      {48, 48 * 3600 + 1, false},
      {48, 0, true},
      {1, 3600, true},
      {1, 3601, false},
      {0, 0, true},
      {0, 1, false},
  };
  const int64_t run = 1700100000;
  CConfirmationStore store;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.hours) + "h, age " + std::to_string(c.age));
    ASSERT_TRUE(g_Settings.SetConfirmationHours(c.hours));
    g_now = run - c.age;
    const std::string code = store.Add("joe@example.net", "L", CONFIRM_SUBSCRIBE);
    std::filesystem::remove(File());
    g_now = run;
    store.Expire();
    std::string list;
    DWORD action = 0;
    EXPECT_EQ(store.Lookup("joe@example.net", code.c_str(), list, action), c.stays ? TRUE : FALSE);
    // Saved whatever was removed, and the file says the same as memory.
    CConfirmationStore reloaded;
    EXPECT_EQ(reloaded.Load(), TRUE);
    EXPECT_EQ(reloaded.Lookup("joe@example.net", code.c_str(), list, action), c.stays ? TRUE : FALSE);
    store.Remove(code.c_str());
  }
}

// The creation time is read unsigned: a request made after January 2038 (the signed 32-bit time's
// end) is as young as it is, and the file keeps the same four bytes, as Python reads them.
TEST_F(ConfirmStoreTest, RequestsMadeAfter2038KeepTheirAge) {
  CConfirmationStore store;
  g_now = 2200000000;  // September 2039
  const std::string code = store.Add("joe@example.net", "L", CONFIRM_SUBSCRIBE);
  g_now = 2200000000 + 3600;
  store.Expire();
  std::string list;
  DWORD action = 0;
  EXPECT_EQ(store.Lookup("joe@example.net", code.c_str(), list, action), TRUE);
  CConfirmationStore reloaded;
  ASSERT_EQ(reloaded.Load(), TRUE);
  EXPECT_EQ(reloaded.Lookup("joe@example.net", code.c_str(), list, action), TRUE);
  g_now = 2200000000 + 48 * 3600 + 1;
  reloaded.Expire();
  EXPECT_EQ(reloaded.Lookup("joe@example.net", code.c_str(), list, action), FALSE);
  const char* script =
      "import struct, sys\n"
      "print(struct.unpack_from('<I', open(sys.argv[1], 'rb').read(), 0)[0])\n";
  g_now = 2200000000;
  CConfirmationStore fresh;
  (void)fresh.Add("x@example.net", "L", CONFIRM_SUBSCRIBE);  // a file of this one record
  merrowtide::base::RunResult run = merrowtide::base::RunProgram({"/usr/bin/python3", "-c", script, File()}, {}, false);
  EXPECT_EQ(run.output, "2200000000\n") << run.error;
}

// A save killed half way leaves its temporary copy (".Confirm.dat.XXXXXX", live codes in it);
// start-up removes every such copy, and nothing else.
TEST_F(ConfirmStoreTest, StaleTemporaryCopiesAreRemoved) {
  CConfirmationStore store;
  (void)store.Add("joe@example.net", "L", CONFIRM_SUBSCRIBE);
  const std::string folder = storage_;
  for (const char* name : {".Confirm.dat.a1B2c3", ".Confirm.dat.zzzzzz"}) WriteFile(folder + "/" + name, std::string(568, 'x'));
  for (const char* name : {".Confirm.dat.toolong", "Confirm.dat.a1B2c3", ".Other.dat.a1B2c3"})
    WriteFile(folder + "/" + name, "keep");
  EXPECT_EQ(CConfirmationStore::RemoveStaleCopies(), 2);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".Confirm.dat.toolong", ".Other.dat.a1B2c3", "Confirm.dat",
                                            "Confirm.dat.a1B2c3"}));
  EXPECT_NE(ReadFile(root_ / "merrowtide.log").find("Removed 2 temporary copies of Confirm.dat"), std::string::npos);
}

int g_failStep = -1;
int g_creates = 0;
int FaultHook(AtomicFile::Step step, const std::string& target) {
  if (target.find("Confirm.dat") == std::string::npos) return 0;
  if (step == AtomicFile::Step::Create) ++g_creates;
  return static_cast<int>(step) == g_failStep ? ENOSPC : 0;
}

TEST_F(ConfirmStoreTest, AFailedSaveKeepsTheOldFileAndMemoryKeepsTheRecords) {
  CConfirmationStore store;
  Draws({0x00000001, 0x00000002, 0x00000003});
  ASSERT_EQ(store.Add("a@x.org", "L", CONFIRM_SUBSCRIBE), "00000001");
  const std::string before = ReadFile(File());
  AtomicFile::SetFaultHookForTesting(FaultHook);
  g_creates = 0;
  for (AtomicFile::Step step : {AtomicFile::Step::Create, AtomicFile::Step::Write, AtomicFile::Step::Sync,
                                AtomicFile::Step::Rename}) {
    SCOPED_TRACE(merrowtide::base::StepName(step));
    g_failStep = static_cast<int>(step);
    EXPECT_EQ(store.Save(), FALSE);
    EXPECT_EQ(ReadFile(File()), before);  // never a half file
  }
  g_failStep = static_cast<int>(AtomicFile::Step::Write);
  EXPECT_EQ(store.Add("b@x.org", "L", CONFIRM_SUBSCRIBE), "00000002");  // the code still goes out
  EXPECT_EQ(ReadFile(File()), before);
  std::string list;
  DWORD action = 0;
  EXPECT_EQ(store.Lookup("b@x.org", "00000002", list, action), TRUE);
  EXPECT_NE(ReadFile(root_ / "merrowtide.log").find("Unable to save pending confirmations"), std::string::npos);

  // A remove of a code nobody holds writes nothing.
  const int creates = g_creates;
  store.Remove("99999999");
  EXPECT_EQ(g_creates, creates);

  // Once saving works again, the next change writes everything memory holds.
  g_failStep = -1;
  EXPECT_EQ(store.Add("c@x.org", "L", CONFIRM_SUBSCRIBE), "00000003");
  CConfirmationStore reloaded;
  EXPECT_EQ(reloaded.Load(), TRUE);
  EXPECT_EQ(reloaded.GetCount(), 3u);
  // No temporary file is left behind.
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(storage_)) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(ConfirmStoreTest, WorkersShareTheStore) {
  // The control thread adds while the maintenance thread expires: no deadlock on the store's own
  // lock (taken again by the save), nothing lost.
  CConfirmationStore::SetRandomForTesting(nullptr);
  CConfirmationStore store;
  std::atomic<bool> done{false};
  std::thread expirer([&] {
    while (!done) store.Expire();
  });
  std::vector<std::string> codes;
  for (int i = 0; i < 40; ++i) codes.push_back(store.Add("joe@example.net", "L", CONFIRM_SUBSCRIBE));
  done = true;
  expirer.join();
  CConfirmationStore reloaded;
  EXPECT_EQ(reloaded.Load(), TRUE);
  EXPECT_EQ(reloaded.GetCount(), 40u);
  std::string list;
  DWORD action = 0;
  for (const std::string& code : codes) EXPECT_EQ(reloaded.Lookup("joe@example.net", code.c_str(), list, action), TRUE);
}

}  // namespace
