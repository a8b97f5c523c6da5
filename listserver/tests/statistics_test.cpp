// The statistics objects in this process: the stored 124-byte record checked against Python's
// struct module as an independent reader and writer, and the semantics of ServerStatus and
// ListInfo that the monitor relies on (order, S_FALSE cases, events, counting on the aggregate,
// persistence across the objects' lives).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datastore/settings.h"
#include "listserver/server_status.h"
#include "listserver/statistics_record.h"
#include "listserver/tests/listserver_test_support.h"
#include "testing/temp_root.h"
#include "platform/registry/reg_key.h"

namespace {

namespace com = merrowtide::com;
namespace ls = merrowtide::listserver;
using merrowtide::listserver::test::EventSink;
using merrowtide::listserver::test::PythonDecode;
using merrowtide::listserver::test::PythonEncode;

// Builds a DATE from calendar parts, so that the expected dates below read as plain numbers. The
// conversion is checked with EXPECT_TRUE because the ASSERT macros return without a value and so
// only compile in functions returning void.
DATE At(int y, int mo, int d, int h, int mi, int s) {
  SystemTime st;
  st.wYear = static_cast<uint16_t>(y);
  st.wMonth = static_cast<uint16_t>(mo);
  st.wDay = static_cast<uint16_t>(d);
  st.wHour = static_cast<uint16_t>(h);
  st.wMinute = static_cast<uint16_t>(mi);
  st.wSecond = static_cast<uint16_t>(s);
  DATE out;
  EXPECT_TRUE(com::DateFromSystemTime(st, &out));
  return out;
}

// Gives both sides of a comparison the same text. A DATE of zero stands for "no date" and becomes
// "none", the word the Python reader's fields are compared with for a date stored as zeros.
std::string FormatOrNone(DATE d) { return d.value == 0 ? "none" : com::FormatDate(d); }

// Checks the two directions separately. The encoder is judged by Python's reading of its bytes,
// and the decoder by bytes Python packed, so a layout error made alike in both C++ functions would
// still show.
TEST(StatisticsRecord, MatchesAnIndependentReaderAndWriter) {
  struct Case {
    const char* label;
    ls::StatisticsValues values;
    std::string expectName;  // what the record keeps
  };
  ls::StatisticsValues plain;
  plain.name = "announce";
  plain.totalIncoming = 7;
  plain.totalOutgoing = 300000;
  plain.newSubscribers = 3;
  plain.unsubscribers = 1;
  plain.rejects = 2;
  plain.lastMessageDate = At(2026, 12, 16, 9, 30, 5);
  plain.lastCleared = At(1999, 1, 2, 23, 59, 59);
  // Copies of plain keep its other counters and dates, so each case differs only in the fields set
  // after the copy.
  ls::StatisticsValues aggregate = plain;
  aggregate.name = "";
  aggregate.lastMessageDate = DATE{};  // none: stored as zeros
  aggregate.rejects = -5;              // signed on both sides
  ls::StatisticsValues longName = plain;
  // 84 characters in all. The record keeps the first 71, so none of "tail" may come back.
  longName.name = std::string(80, 'x') + "tail";
  ls::StatisticsValues eightBit = plain;
  // The hyphen ends the hex escape. A letter from a to f in its place would be taken as part of
  // the number.
  eightBit.name = "caf\xe9-liste";
  const std::vector<Case> cases = {
      {"plain", plain, "announce"},
      {"aggregate", aggregate, ""},
      {"name cut to 71 bytes", longName, std::string(71, 'x')},
      {"8-bit name", eightBit, "caf\xe9-liste"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string record = ls::EncodeStatisticsRecord(c.values);
    ASSERT_EQ(record.size(), 124u);
    // Python reads what we wrote...
    std::map<std::string, std::string> fields = PythonDecode(record);
    // Names are compared as hex, so the 0xe9 byte is matched exactly without depending on a text
    // encoding.
    EXPECT_EQ(fields["name"], merrowtide::listserver::test::HexOf(c.expectName));
    EXPECT_EQ(fields["TotalIncoming"], std::to_string(c.values.totalIncoming));
    EXPECT_EQ(fields["TotalOutgoing"], std::to_string(c.values.totalOutgoing));
    EXPECT_EQ(fields["NewSubscribers"], std::to_string(c.values.newSubscribers));
    EXPECT_EQ(fields["Unsubscribers"], std::to_string(c.values.unsubscribers));
    EXPECT_EQ(fields["Rejects"], std::to_string(c.values.rejects));
    EXPECT_EQ(fields["LastMessageDate"], FormatOrNone(c.values.lastMessageDate));
    EXPECT_EQ(fields["LastCleared"], FormatOrNone(c.values.lastCleared));
    // ...and we read what Python wrote from the same fields.
    ls::StatisticsValues back;
    // The fields were checked against the original values just above, so packing them again gives
    // a record with known contents that EncodeStatisticsRecord did not produce.
    ASSERT_TRUE(ls::DecodeStatisticsRecord(PythonEncode(fields), &back));
    EXPECT_EQ(back.name, c.expectName);
    EXPECT_EQ(back.totalOutgoing, c.values.totalOutgoing);
    EXPECT_EQ(back.rejects, c.values.rejects);
    EXPECT_EQ(FormatOrNone(back.lastMessageDate), FormatOrNone(c.values.lastMessageDate));
    EXPECT_EQ(FormatOrNone(back.lastCleared), FormatOrNone(c.values.lastCleared));
  }
}

// A value the program did not write, or wrote otherwise, starts the counters at zero.
TEST(StatisticsRecord, DamagedValuesStartAtZeroWithLastClearedNow) {
  // Declared before the key so that it is destroyed after it, once the key object is gone.
  merrowtide::testing::TempRoot root;
  merrowtide::registry::Key key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, MERROWTIDE_STATISTICS_KEY), ERROR_SUCCESS);
  ls::StatisticsValues good;
  // A non-zero counter makes a wrongly accepted record visible: it would give 9 where the test
  // expects 0.
  good.totalIncoming = 9;
  const std::string record = ls::EncodeStatisticsRecord(good);
  struct Case {
    const char* name;
    DWORD type;
    std::string data;
  };
  // The sizes sit one byte either side of 124, namely 123 and 125. "text" holds the full valid
  // record under the wrong registry type, so it shows that the type is checked as well as the
  // length.
  const std::vector<Case> cases = {
      {"short", REG_BINARY, record.substr(0, 123)},
      {"long", REG_BINARY, record + "x"},
      {"text", REG_SZ, record},
      {"empty", REG_BINARY, ""},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(RegSetValueEx(key.get(), c.name, 0, c.type, reinterpret_cast<const BYTE*>(c.data.data()),
                            static_cast<DWORD>(c.data.size())),
              ERROR_SUCCESS);
  }
  // "missing" was never written above, so it covers a value that does not exist at all.
  std::vector<const char*> names = {"short", "long", "text", "empty", "missing"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    ls::StatisticsValues v;
    EXPECT_FALSE(ls::LoadStatistics(name, &v));
    // Taken before the object is made, so it is a lower bound for the LastCleared that the object
    // gives itself.
    const DATE before = com::DateNowUtc();
    com::ComPtr<CListInfo> info = com::MakeObject<CListInfo>(name);
    // Starts at -1 so that a getter that returned S_OK without writing could not pass for a zero
    // counter.
    int32_t incoming = -1;
    DATE cleared;
    ASSERT_EQ(info->get_TotalIncoming(&incoming), S_OK);
    ASSERT_EQ(info->get_LastCleared(&cleared), S_OK);
    EXPECT_EQ(incoming, 0);
    // A DATE counts days, so 2.0 / 86400 is two seconds. The slack lets LastCleared fall slightly
    // before the bound, as it would if fractions of a second were dropped.
    EXPECT_GE(cleared.value, before.value - 2.0 / 86400);
  }
}

// Googletest builds a new fixture for each test, so every test gets its own root_. As a member, it
// outlives the local objects of the test body.
class ServerStatusTest : public ::testing::Test {
 protected:
  merrowtide::testing::TempRoot root_;
};

TEST_F(ServerStatusTest, MapOrderItemsAndSFalseCases) {
  com::ComPtr<CServerStatus> status = com::MakeObject<CServerStatus>();
  com::ComPtr<EventSink> sink = com::MakeObject<EventSink>();
  uint32_t cookie = 0;
  ASSERT_EQ(merrowtide::listserver::test::Advise(static_cast<IServerStatus*>(status.get()), DIID_DIServerStatusNotifySink, sink.get(), &cookie), S_OK);

  for (const char* name : {"b", "a", "B"}) {
    IListInfo* info = nullptr;
    ASSERT_EQ(status->AddList(name, &info), S_OK);
    // AddList hands the caller a reference of its own. The list stays in the map after this
    // release, as the count below shows.
    info->Release();
  }
  // A marker address that is never dereferenced. It shows that AddList leaves the out pointer
  // alone when it returns S_FALSE, so callers must not use or release it then.
  IListInfo* untouched = reinterpret_cast<IListInfo*>(0x1);
  EXPECT_EQ(status->AddList("a", &untouched), S_FALSE);
  EXPECT_EQ(untouched, reinterpret_cast<IListInfo*>(0x1));
  EXPECT_EQ(sink->Count(DISPID_OnAddList), 3);  // the duplicate fired nothing

  int32_t count = 0;
  ASSERT_EQ(status->get_Count(&count), S_OK);
  // Three added names plus the aggregate, which is there without being added.
  EXPECT_EQ(count, 4);

  // Plain byte order: the aggregate, then "B", "a", "b".
  com::Variant lists;
  ASSERT_EQ(status->GetListOfLists(&lists), S_OK);
  ASSERT_TRUE(lists.IsArray());
  const com::SafeArray& array = lists.AsArray();
  EXPECT_EQ(array.lowerBound, 1);
  std::vector<std::string> order;
  for (const com::Variant& v : array.elements) {
    com::ComPtr<IListInfo> info;
    ASSERT_EQ(com::QueryInto(v.AsObject(), &info), S_OK);
    std::string name;
    ASSERT_EQ(info->get_Name(&name), S_OK);
    order.push_back(name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"", "B", "a", "b"}));

  struct ItemCase {
    int32_t index;
    HRESULT hr;
    const char* name;
  };
  // Indexes start at 1, and anything below that also gives the aggregate. With four entries, 4 is
  // the last valid index and 5 returns S_FALSE with a null pointer.
  for (const ItemCase& c : std::vector<ItemCase>{{0, S_OK, ""}, {-3, S_OK, ""}, {1, S_OK, ""},
                                                 {2, S_OK, "B"}, {4, S_OK, "b"}, {5, S_FALSE, nullptr}}) {
    SCOPED_TRACE(c.index);
    IListInfo* info = nullptr;
    EXPECT_EQ(status->get_Item(c.index, &info), c.hr);
    if (c.name == nullptr) {
      EXPECT_EQ(info, nullptr);
      continue;
    }
    ASSERT_NE(info, nullptr);
    std::string name;
    EXPECT_EQ(info->get_Name(&name), S_OK);
    EXPECT_EQ(name, c.name);
    info->Release();
  }

  IListInfo* missing = nullptr;
  EXPECT_EQ(status->GetListInfo("A", &missing), S_FALSE);  // case counts
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(status->RemoveList("nothere"), S_FALSE);
  EXPECT_EQ(sink->Count(DISPID_OnRemoveList), 0);
  EXPECT_EQ(status->RemoveList("B"), S_OK);
  EXPECT_EQ(sink->Count(DISPID_OnRemoveList), 1);
  EXPECT_EQ(sink->LastName(), "B");
  ASSERT_EQ(status->get_Count(&count), S_OK);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(status->GetListInfo("", &missing), S_OK);  // the aggregate
  missing->Release();
}

TEST_F(ServerStatusTest, UpdateStatisticsCountsOnTheListAndTheAggregate) {
  g_pServerStatus = com::MakeObject<CServerStatus>().get();
  // The aggregate is the entry with the empty name. The test fills both globals itself before
  // calling the free functions that count.
  ASSERT_EQ(g_pServerStatus->GetListInfo("", g_pAllListsInfo.put()), S_OK);
  AddListStatistics("dev");
  AddListStatistics("dev");  // registered once
  com::ComPtr<IListInfo> dev;
  ASSERT_EQ(g_pServerStatus->GetListInfo("dev", dev.put()), S_OK);
  // Attached only to "dev" and only after its registration, so neither adding the list nor
  // counting on the aggregate adds to its total.
  com::ComPtr<EventSink> sink = com::MakeObject<EventSink>();
  uint32_t cookie = 0;
  ASSERT_EQ(merrowtide::listserver::test::Advise(dev.get(), DIID_DIListInfoNotifySink, sink.get(), &cookie), S_OK);

  UpdateStatistics("dev", STAT_TOTALINCOMING);
  UpdateStatistics("dev", STAT_TOTALINCOMING);
  UpdateStatistics("dev", STAT_REJECTS);
  UpdateStatistics("unknown", STAT_TOTALOUTGOING);  // the aggregate only
  UpdateStatistics(nullptr, STAT_NEWSUBSCRIBERS);   // the aggregate only
  UpdateStatistics("dev", STAT_UNSUBSCRIBERS);
  UpdateStatistics("dev", STAT_LASTMESSAGEDATE);
  UpdateStatistics("dev", static_cast<StatisticsKind>(9));  // nothing

  struct Expect {
    IListInfo* info;
    int32_t incoming, outgoing, subs, unsubs, rejects;
    bool dated;
  };
  // "dev" has two incoming, one reject and one unsubscribe. The aggregate has the same plus the
  // outgoing one from "unknown" and the new subscriber from the null name.
  for (const Expect& e : std::vector<Expect>{{dev.get(), 2, 0, 0, 1, 1, true},
                                             {g_pAllListsInfo.get(), 2, 1, 1, 1, 1, true}}) {
    int32_t v = 0;
    // The comma operator runs the getter first and then yields v. The extra parentheses keep the
    // macro from reading the comma as an argument separator.
    EXPECT_EQ((e.info->get_TotalIncoming(&v), v), e.incoming);
    EXPECT_EQ((e.info->get_TotalOutgoing(&v), v), e.outgoing);
    EXPECT_EQ((e.info->get_NewSubscribers(&v), v), e.subs);
    EXPECT_EQ((e.info->get_Unsubscribers(&v), v), e.unsubs);
    EXPECT_EQ((e.info->get_Rejects(&v), v), e.rejects);
    DATE d;
    ASSERT_EQ(e.info->get_LastMessageDate(&d), S_OK);
    EXPECT_EQ(d.value != 0, e.dated);
  }
  // Two incoming, one reject, one unsubscribe and one message date make five. The calls for
  // "unknown", null and kind 9 do not reach this sink.
  EXPECT_EQ(sink->Count(DISPID_OnChanged), 5);

  // Clear: zeros, LastCleared now, one event; saved at shutdown and read back by a new object.
  ASSERT_EQ(dev->Clear(), S_OK);
  EXPECT_EQ(sink->Count(DISPID_OnChanged), 6);
  // Counted after Clear so that the stored record has both a zero and a one: incoming 0 proves the
  // clearing was kept, outgoing 1 proves later counting was too.
  UpdateStatistics("dev", STAT_TOTALOUTGOING);
  DATE cleared;
  ASSERT_EQ(dev->get_LastCleared(&cleared), S_OK);
  // The test's own reference goes before the status object is released, so it does not keep the
  // old "dev" object alive while a new one is read back.
  dev.reset();
  SaveAllStatistics();  // no factory here: the objects save as they go
  ReleaseStatusObject();
  sink.reset();

  com::ComPtr<CListInfo> again = com::MakeObject<CListInfo>("dev");
  int32_t v = -1;
  EXPECT_EQ((again->get_TotalIncoming(&v), v), 0);
  EXPECT_EQ((again->get_TotalOutgoing(&v), v), 1);
  DATE clearedAgain;
  ASSERT_EQ(again->get_LastCleared(&clearedAgain), S_OK);
  // Compared as formatted text, so only the precision that FormatDate prints has to survive
  // storage.
  EXPECT_EQ(com::FormatDate(clearedAgain), com::FormatDate(cleared));
  com::ComPtr<CListInfo> all = com::MakeObject<CListInfo>("");
  // One from "unknown" before the Clear and one from "dev" after it. Clearing "dev" left the
  // aggregate's counters as they were.
  EXPECT_EQ((all->get_TotalOutgoing(&v), v), 2);
  EXPECT_TRUE(all->IsAggregate());
}

// Two sinks both hear every event, and one that fails does not stop the other.
TEST_F(ServerStatusTest, EverySinkHearsEveryEvent) {
  com::ComPtr<CListInfo> info = com::MakeObject<CListInfo>("x");
  com::ComPtr<EventSink> failing = com::MakeObject<EventSink>(E_FAIL);
  com::ComPtr<EventSink> good = com::MakeObject<EventSink>();
  uint32_t c1 = 0, c2 = 0;
  ASSERT_EQ(merrowtide::listserver::test::Advise(static_cast<IListInfo*>(info.get()), DIID_DIListInfoNotifySink, failing.get(), &c1), S_OK);
  ASSERT_EQ(merrowtide::listserver::test::Advise(static_cast<IListInfo*>(info.get()), DIID_DIListInfoNotifySink, good.get(), &c2), S_OK);
  // Returns S_OK although one sink fails, so a sink's error does not reach the caller that changed
  // the counter.
  ASSERT_EQ(info->IncRejects(), S_OK);
  ASSERT_EQ(info->Clear(), S_OK);
  // One event for IncRejects and one for Clear. The failing sink still gets the second, so an
  // error does not unsubscribe it.
  EXPECT_EQ(failing->Count(DISPID_OnChanged), 2);
  EXPECT_EQ(good->Count(DISPID_OnChanged), 2);
}

}  // namespace
