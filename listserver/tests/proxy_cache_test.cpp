// The database proxy and the list cache on a real engine: every proxy operation run from a worker
// thread and answered on a main loop thread, found and not found; the arguments whose order
// differs from the data store's; the list update that also writes the cache; the locked update
// and deletes; and the cache following the database, with the statistics object told of each
// list that comes and goes.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "datastore/merrowtidedb.h"
#include "datastore/message.h"
#include "datastore/tests/support/testenv.h"
#include "listserver/database_proxy.h"
#include "listserver/list_cache.h"
#include "listserver/list_refresh.h"
#include "listserver/server_status.h"
#include "listserver/tests/listserver_test_support.h"
#include "mailformat/header.h"
#include "platform/mainloop/main_loop.h"

namespace {

namespace com = merrowtide::com;
using merrowtide::listserver::test::EventSink;
using merrowtide::mail::MailMessage;
using merrowtide::mail::ParseMessage;

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    instance_ = merrowtide::testenv::Instance::Get(&error);
    ASSERT_NE(instance_, nullptr) << error;
    ASSERT_TRUE(g_DatabaseManager.Open());
    (void)g_DatabaseManager.DropAllTables();  // none yet in a new database
    ASSERT_TRUE(g_DatabaseManager.CreateAllTables());
    ASSERT_TRUE(g_DatabaseManager.AddList("alpha"));
    ASSERT_TRUE(g_DatabaseManager.AddList("beta"));
    ASSERT_TRUE(g_DatabaseManager.AddUser("ann@example.org"));
    ASSERT_TRUE(g_DatabaseManager.AddSubscriber("ann@example.org", "alpha"));
    ASSERT_TRUE(g_DatabaseManager.GetListAreaId(alpha_, "alpha"));
    ASSERT_TRUE(g_DatabaseManager.GetListAreaId(beta_, "beta"));

    // The main loop runs on a thread of its own; the test thread is the worker.
    // It is made on that thread (the thread that makes a loop runs it) and outlives it, as the
    // program's loop outlives its run.
    std::promise<std::unique_ptr<merrowtide::mainloop::MainLoop>> made;
    loopThread_ = std::thread([&made, this] {
      auto loop = std::make_unique<merrowtide::mainloop::PlainMainLoop>();
      merrowtide::mainloop::MainLoop* raw = loop.get();
      made.set_value(std::move(loop));
      loopResult_ = raw->Run();
    });
    loopOwner_ = made.get_future().get();
    loop_ = loopOwner_.get();
    g_pDatabaseProxy = new CDatabaseProxy(loop_);

    g_pServerStatus = com::MakeObject<CServerStatus>().get();
    ASSERT_EQ(g_pServerStatus->GetListInfo("", g_pAllListsInfo.put()), S_OK);
    sink_ = com::MakeObject<EventSink>();
    ASSERT_EQ(merrowtide::listserver::test::Advise(g_pServerStatus.get(), DIID_DIServerStatusNotifySink,
                                                   sink_.get(), &cookie_),
              S_OK);
  }

  void TearDown() override {
    if (loop_ != nullptr) loop_->Quit(0);
    if (loopThread_.joinable()) loopThread_.join();
    delete g_pDatabaseProxy;
    loopOwner_.reset();
    g_pDatabaseProxy = nullptr;
    ReleaseStatusObject();
    std::lock_guard<std::mutex> lock(g_csListCache);
    g_ListCache.clear();
  }

  std::vector<std::string> CachedNames() {
    std::vector<CListRecord> snapshot;
    GetListSnapshot(snapshot);
    std::vector<std::string> names;
    for (const CListRecord& r : snapshot) names.push_back(r.m_Name);
    return names;
  }
  int32_t StatisticsCount() {
    int32_t n = 0;
    EXPECT_EQ(g_pServerStatus->get_Count(&n), S_OK);
    return n;
  }
  std::string Value(const std::string& sql) {
    merrowtide::testenv::Rows rows;
    std::string error;
    EXPECT_TRUE(instance_->Query(sql, &rows, &error)) << error;
    return rows.empty() || rows[0].empty() ? "" : rows[0][0];
  }

  merrowtide::testenv::Instance* instance_ = nullptr;
  int32_t alpha_ = 0, beta_ = 0;
  std::thread loopThread_;
  std::unique_ptr<merrowtide::mainloop::MainLoop> loopOwner_;
  merrowtide::mainloop::MainLoop* loop_ = nullptr;
  int loopResult_ = 0;
  com::ComPtr<EventSink> sink_;
  uint32_t cookie_ = 0;
};

TEST_F(ProxyTest, EveryOperationAnswersOneOrZeroFromTheLoopThread) {
  CDatabaseProxy& proxy = *g_pDatabaseProxy;
  int32_t annId = -1;
  ASSERT_TRUE(g_DatabaseManager.GetUserId(annId, "ann@example.org"));
  std::vector<int32_t> alphaIds;
  ASSERT_TRUE(g_DatabaseManager.GetMessageIDs(alphaIds, alpha_, 0, 100));
  ASSERT_FALSE(alphaIds.empty());
  // The swapped-argument check below needs the area and the count to differ.
  ASSERT_NE(alpha_, 1);

  std::vector<std::string> strings;
  std::vector<int32_t> ids;
  struct Case {
    const char* label;
    std::function<BOOL()> op;
    BOOL expect;
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"GetArea found", [&] { CAreaRecord r(&g_DatabaseManager); return proxy.GetArea(r, "alpha"); }, TRUE, {}},
      {"GetArea missing", [&] { CAreaRecord r(&g_DatabaseManager); return proxy.GetArea(r, "nope"); }, FALSE, {}},
      {"GetList by another case",
       [&] { CListRecord r(&g_DatabaseManager); return proxy.GetList(r, "ALPHA") && r.m_AreaId == alpha_; }, TRUE, {}},
      {"GetList missing", [&] { CListRecord r(&g_DatabaseManager); return proxy.GetList(r, "gamma"); }, FALSE, {}},
      {"GetListById found",
       [&] { CListRecord r(&g_DatabaseManager); return proxy.GetListById(r, beta_) && r.m_Name == "beta"; }, TRUE, {}},
      {"GetListById missing", [&] { CListRecord r(&g_DatabaseManager); return proxy.GetListById(r, 9999); }, FALSE, {}},
      {"GetUserById found", [&] { CUserRecord r(&g_DatabaseManager); return proxy.GetUserById(r, annId); }, TRUE, {}},
      {"GetListFile missing", [&] { CListFileRecord r(&g_DatabaseManager); return proxy.GetListFile(r, "faq"); }, FALSE, {}},
      {"GetMessage found",
       [&] { CMessageRecord r(&g_DatabaseManager); return proxy.GetMessage(r, alpha_, alphaIds[0]); }, TRUE, {}},
      {"GetMessage in another area",
       [&] { CMessageRecord r(&g_DatabaseManager); return proxy.GetMessage(r, beta_, alphaIds[0]); }, FALSE, {}},
      // The list comes before the address here, after it in the data store.
      {"GetSubscriber found",
       [&] {
         CSubscriberRecord r(&g_DatabaseManager);
         return proxy.GetSubscriber(r, ListName("alpha"), EmailAddress("ann@example.org")) && r.m_AreaId == alpha_;
       },
       TRUE, {}},
      {"GetSubscriber of another list",
       [&] { CSubscriberRecord r(&g_DatabaseManager); return proxy.GetSubscriber(r, ListName("beta"), EmailAddress("ann@example.org")); },
       FALSE, {}},
      {"GetListMembers", [&] { return proxy.GetListMembers(alpha_, strings); }, TRUE,
       [&] { EXPECT_EQ(strings, std::vector<std::string>{"ann@example.org"}); }},
      {"GetListMembers of an empty list", [&] { return proxy.GetListMembers(beta_, strings); }, FALSE, {}},
      {"GetListNames", [&] { return proxy.GetListNames(strings); }, TRUE,
       [&] { EXPECT_EQ(strings.size(), 2u); }},
      {"GetMessageIds", [&] { return proxy.GetMessageIds(ids, alpha_, alphaIds[0], 100); }, TRUE,
       [&] { EXPECT_EQ(ids, alphaIds); }},
      // The count comes before the area here, after it in the data store: swapped, area 1 (the
      // request files, empty) would be read.
      {"GetLastMessageIds", [&] { return proxy.GetLastMessageIds(ids, 1, alpha_); }, TRUE,
       [&] { EXPECT_EQ(ids, std::vector<int32_t>{alphaIds.back()}); }},
      {"GetMessageIdsBeforeDate",
       [&] { return proxy.GetMessageIdsBeforeDate(ids, CTime(CTime::GetCurrentTime().GetTime() + 2 * 86400), alpha_); },
       TRUE, [&] { EXPECT_EQ(ids, alphaIds); }},
      {"AddArea", [&] { CAreaRecord r(&g_DatabaseManager); r.m_Descr = "archive"; return proxy.AddArea(r) && r.m_AreaId > 0; },
       TRUE, {}},
      {"AddArea twice", [&] { CAreaRecord r(&g_DatabaseManager); r.m_Descr = "archive"; return proxy.AddArea(r); }, FALSE, {}},
      {"AddSubscriber",
       [&] { CSubscriberRecord r(&g_DatabaseManager); r.m_AreaId = beta_; return proxy.AddSubscriber(r, EmailAddress("bob@example.org")); },
       TRUE, [&] { EXPECT_TRUE(g_DatabaseManager.IsSubscribed("bob@example.org", "beta")); }},
      {"AddMessage",
       [&] {
         CMessageRecord r(&g_DatabaseManager, "Subject: hi\n\nbody\n");
         r.m_AreaId = beta_;
         return proxy.AddMessage(r) && r.m_MessageId > 0;
       },
       TRUE, {}},
      {"GetUser answered too", [&] { CUserRecord r(&g_DatabaseManager); return proxy.GetUser(r, "ANN@example.org"); }, TRUE, {}},
      {"AnySubscribers", [&] { return proxy.AnySubscribers("alpha"); }, TRUE, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    BOOL got = c.op();
    EXPECT_EQ(got, c.expect);
    if (c.check) c.check();
  }
  const auto type = proxy.GetDatabaseType();
  EXPECT_TRUE(type == CDatabaseManager::dbSQLite || type == CDatabaseManager::dbPostgreSQL) << type;
}

TEST_F(ProxyTest, LockedUpdateAndDeletesFindTheRowByKey) {
  CDatabaseProxy& proxy = *g_pDatabaseProxy;
  CSubscriberRecord ann(&g_DatabaseManager);
  ASSERT_TRUE(proxy.GetSubscriber(ann, ListName("alpha"), EmailAddress("ann@example.org")));
  ann.m_Ack = true;
  ann.m_TotPost = 42;
  EXPECT_EQ(proxy.UpdateSubscriber(ann), TRUE);
  EXPECT_EQ(Value("select tot_post from subscrib where area_id = " + std::to_string(alpha_)), "42");

  CSubscriberRecord nobody(&g_DatabaseManager);
  nobody.m_AreaId = beta_;
  nobody.m_UserId = 4242;
  EXPECT_EQ(proxy.UpdateSubscriber(nobody), FALSE);
  EXPECT_EQ(proxy.DeleteSubscriber(nobody), FALSE);

  // A closed record is fetched again by its key; one still on its row deletes through it.
  EXPECT_EQ(proxy.DeleteSubscriber(ann), TRUE);
  EXPECT_FALSE(g_DatabaseManager.IsSubscribed("ann@example.org", "alpha"));
  std::vector<int32_t> ids;
  ASSERT_TRUE(g_DatabaseManager.GetMessageIDs(ids, alpha_, 0, 100));
  CMessageRecord open(&g_DatabaseManager);
  ASSERT_TRUE(open.Open("select * from messages where area_id = ? and message_id = ?",
                        {merrowtide::odbc::Value::Long(alpha_), merrowtide::odbc::Value::Long(ids[0])}, true, true));
  EXPECT_EQ(proxy.DeleteMessage(open), TRUE);
  CMessageRecord closed(&g_DatabaseManager);
  closed.m_AreaId = alpha_;
  closed.m_MessageId = ids[1];
  EXPECT_EQ(proxy.DeleteMessage(closed), TRUE);
  EXPECT_EQ(proxy.DeleteMessage(closed), FALSE);  // gone
  EXPECT_EQ(Value("select count(*) from messages where area_id = " + std::to_string(alpha_)),
            std::to_string(ids.size() - 2));
}

// The list server's mail is a value: one stored through the proxy reads back as its row does
// (the stored form), a read that finds nothing leaves the value as it was, a delete by the keys
// takes exactly that row, and a message the store refuses gets no id.
TEST_F(ProxyTest, MessagesGoInAndOutOfTheStoreAsValues) {
  CDatabaseProxy& proxy = *g_pDatabaseProxy;
  const MailMessage posting = ParseMessage("From: Ann <ann@example.org>\nSubject: " + std::string(70, 'x') +
                                           " tail\nX-Token: 1\n\nline one\r\nline two\n");
  int32_t id = -1;
  ASSERT_EQ(proxy.AddMessage(posting, beta_, &id), TRUE);
  ASSERT_GT(id, 0);
  CMessageRecord row(&g_DatabaseManager);
  ASSERT_TRUE(row.Get(beta_, id));
  MailMessage read;
  ASSERT_EQ(proxy.GetMessage(read, beta_, id), TRUE);
  EXPECT_EQ(read.Text(), row.GetMessage());
  EXPECT_EQ(read.Field("X-Token"), "1");
  EXPECT_EQ(read.body, "line one\nline two\n");

  MailMessage untouched = read;
  EXPECT_EQ(proxy.GetMessage(untouched, alpha_, id), FALSE);
  EXPECT_EQ(untouched.Text(), read.Text());

  EXPECT_EQ(proxy.DeleteMessage(alpha_, id), FALSE);
  EXPECT_EQ(proxy.DeleteMessage(beta_, id), TRUE);
  EXPECT_EQ(proxy.DeleteMessage(beta_, id), FALSE);
  EXPECT_EQ(proxy.GetMessage(read, beta_, id), FALSE);

  const std::string count = "select count(*) from messages where area_id = " + std::to_string(beta_);
  const std::string before = Value(count);
  MailMessage huge;
  huge.AddField("Subject", "huge");
  huge.body.assign(kMaxStoredMessage, 'a');
  id = -1;
  EXPECT_EQ(proxy.AddMessage(huge, beta_, &id), FALSE);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(Value(count), before);
}

TEST_F(ProxyTest, ListUpdateWritesTheCacheAndMarksItStale) {
  RefreshListCache();
  ASSERT_EQ(CachedNames(), (std::vector<std::string>{"alpha", "beta"}));
  ASSERT_TRUE(g_DatabaseManager.AddList("gamma"));  // in the database, not yet cached

  struct Case {
    const char* label;
    std::string name;  // the record's name as sent
    BOOL expect;
    std::vector<std::string> cached;  // the cache's names afterwards
    int32_t cachedThreshold;          // DThresh of the first cached list afterwards
  };
  const std::vector<Case> cases = {
      {"cached list", "alpha", TRUE, {"alpha", "beta"}, 77},
      {"same list in another case", "ALPHA", TRUE, {"ALPHA", "beta"}, 78},
      {"list not cached", "gamma", TRUE, {"ALPHA", "beta"}, 78},
      {"list nowhere", "zeta", FALSE, {"ALPHA", "beta"}, 78},
  };
  int32_t threshold = 76;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CListRecord rec(&g_DatabaseManager);
    if (!g_pDatabaseProxy->GetList(rec, c.name)) rec.m_Name = c.name;
    rec.m_Name = c.name;
    rec.m_DThresh = ++threshold;
    {
      std::lock_guard<std::mutex> lock(g_csListCache);
      g_bListCacheStale = false;
    }
    EXPECT_EQ(g_pDatabaseProxy->UpdateList(rec), c.expect);
    std::vector<CListRecord> snapshot;
    GetListSnapshot(snapshot);
    EXPECT_EQ(CachedNames(), c.cached);
    EXPECT_EQ(snapshot[0].m_DThresh, c.cachedThreshold);
    std::lock_guard<std::mutex> lock(g_csListCache);
    EXPECT_TRUE(g_bListCacheStale);
  }
  EXPECT_EQ(Value("select d_thresh from listname where lower(name) = 'gamma'"), "79");
  // The next refresh brings the database's names and values back.
  RefreshListCache();
  EXPECT_EQ(CachedNames(), (std::vector<std::string>{"ALPHA", "beta", "gamma"}));
}

TEST_F(ProxyTest, RefreshFollowsTheDatabaseAndTellsTheStatistics) {
  RefreshListCache();
  EXPECT_EQ(CachedNames(), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(sink_->Count(DISPID_OnAddList), 2);
  EXPECT_EQ(StatisticsCount(), 3);

  // A snapshot is the caller's own copy.
  std::vector<CListRecord> before;
  GetListSnapshot(before);

  ASSERT_TRUE(g_DatabaseManager.AddList("gamma"));
  CListRecord beta(&g_DatabaseManager);
  ASSERT_TRUE(beta.Get("beta"));
  ASSERT_TRUE(beta.Delete());
  RefreshListCache();
  EXPECT_EQ(CachedNames(), (std::vector<std::string>{"alpha", "gamma"}));
  EXPECT_EQ(sink_->Count(DISPID_OnAddList), 3);
  EXPECT_EQ(sink_->Count(DISPID_OnRemoveList), 1);
  EXPECT_EQ(sink_->LastName(), "beta");
  EXPECT_EQ(before.size(), 2u);

  // Nothing changed: nothing is told.
  RefreshListCache();
  EXPECT_EQ(sink_->Count(DISPID_OnAddList), 3);
  EXPECT_EQ(sink_->Count(DISPID_OnRemoveList), 1);

  // A table that cannot be read keeps the cache and the statistics as they are.
  std::string error;
  ASSERT_TRUE(instance_->Query("ALTER TABLE listname RENAME TO listname_away", nullptr, &error)) << error;
  RefreshListCache();
  EXPECT_EQ(CachedNames(), (std::vector<std::string>{"alpha", "gamma"}));
  EXPECT_EQ(sink_->Count(DISPID_OnRemoveList), 1);
  EXPECT_EQ(StatisticsCount(), 3);
  ASSERT_TRUE(instance_->Query("ALTER TABLE listname_away RENAME TO listname", nullptr, &error)) << error;

  // An empty table empties it, and only the aggregate stays registered.
  ASSERT_TRUE(instance_->Query("DELETE FROM listname", nullptr, &error)) << error;
  RefreshListCache();
  EXPECT_TRUE(CachedNames().empty());
  EXPECT_EQ(StatisticsCount(), 1);
  EXPECT_EQ(sink_->Count(DISPID_OnRemoveList), 3);
}

// After the loop has ended a request is answered 0 at once instead of waiting for it.
TEST_F(ProxyTest, RequestsAfterTheLoopEndedFailAtOnce) {
  loop_->Quit(0);
  loopThread_.join();
  CListRecord rec(&g_DatabaseManager);
  EXPECT_EQ(g_pDatabaseProxy->GetList(rec, "alpha"), FALSE);
  std::vector<std::string> names;
  bool failed = false;
  EXPECT_EQ(g_pDatabaseProxy->GetListNames(names, &failed), FALSE);
  EXPECT_TRUE(failed);
}

}  // namespace
