// The event sinks without a server: what each event's arguments must be, that callbacks run only
// when posted (never inside the event call), and that a callback posted before its holder was
// deleted is dropped. Advising on real objects is covered by the dialog's tests.
#include "monitor/event_sink.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace com = merrowtide::com;
namespace mon = merrowtide::monitor;

// What the dialog would have been told.
class Recorder : public mon::CServerStatusEvents, public mon::CListInfoEvents {
 public:
  void OnServerShutdown() override { calls.push_back("shutdown"); }
  void OnAddList(IListInfo*) override { calls.push_back("add"); }
  void OnRemoveList(const std::string& name) override { calls.push_back("remove " + name); }
  void OnChanged() override { calls.push_back("changed"); }
  std::vector<std::string> calls;
};

// A plain object that is not a list.
class NotAList : public com::Object<NotAList, IDispatch> {
 public:
  HRESULT GetIDsOfNames(std::string_view, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, WORD, std::span<const com::Variant>, com::Variant*, com::ExcepInfo*,
                 uint32_t*) override {
    return E_NOTIMPL;
  }
};

class SinkTest : public ::testing::Test {
 protected:
  mon::Poster Queue() {
    return [this](std::function<void()> fn) { queued_.push_back(std::move(fn)); };
  }
  void RunQueued() {
    std::vector<std::function<void()>> now;
    now.swap(queued_);
    for (auto& fn : now) fn();
  }
  Recorder recorder_;
  std::vector<std::function<void()>> queued_;
};

TEST_F(SinkTest, ServerEventsAreCheckedThenPosted) {
  mon::CServerStatusSinkHolder holder(nullptr, &recorder_, Queue());
  EXPECT_FALSE(holder.Connected());
  com::ComPtr<NotAList> other = com::MakeObject<NotAList>();
  struct Case {
    const char* label;
    DISPID id;
    std::vector<com::Variant> args;
    HRESULT hr;
  };
  const std::vector<Case> cases = {
      {"shutdown", DISPID_OnServerShutdown, {}, S_OK},
      {"shutdown with an argument", DISPID_OnServerShutdown, {com::Variant(1)}, DISP_E_BADPARAMCOUNT},
      {"add without the list", DISPID_OnAddList, {}, DISP_E_BADPARAMCOUNT},
      {"add with a name", DISPID_OnAddList, {com::Variant("alpha")}, DISP_E_TYPEMISMATCH},
      {"add with IDispatch", DISPID_OnAddList, {com::Variant(static_cast<IDispatch*>(other.get()))},
       DISP_E_TYPEMISMATCH},
      {"add with a null object", DISPID_OnAddList, {com::Variant(static_cast<IUnknown*>(nullptr))},
       DISP_E_TYPEMISMATCH},
      {"add with an object that is no list", DISPID_OnAddList,
       {com::Variant(static_cast<IUnknown*>(static_cast<IDispatch*>(other.get())))}, S_OK},
      {"remove", DISPID_OnRemoveList, {com::Variant("beta")}, S_OK},
      {"remove with a number", DISPID_OnRemoveList, {com::Variant(3)}, DISP_E_TYPEMISMATCH},
      {"remove with two", DISPID_OnRemoveList, {com::Variant("a"), com::Variant("b")}, DISP_E_BADPARAMCOUNT},
      {"unknown member", 4, {}, DISP_E_MEMBERNOTFOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(holder.Invoke(c.id, c.args), c.hr);
  }
  // Nothing ran inside the event calls; posted, they run in order, and the object that is no
  // list gets no tab.
  EXPECT_EQ(recorder_.calls, std::vector<std::string>{});
  RunQueued();
  EXPECT_EQ(recorder_.calls, (std::vector<std::string>{"shutdown", "remove beta"}));
}

TEST_F(SinkTest, ListEventsAndCallbacksOfADeletedHolder) {
  auto holder = std::make_unique<mon::CListInfoSinkHolder>(nullptr, &recorder_, Queue());
  EXPECT_EQ(holder->Invoke(DISPID_OnChanged, {}), S_OK);
  com::Variant one(1);
  EXPECT_EQ(holder->Invoke(DISPID_OnChanged, std::span(&one, 1)), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(holder->Invoke(2, {}), DISP_E_MEMBERNOTFOUND);
  RunQueued();
  EXPECT_EQ(recorder_.calls, std::vector<std::string>{"changed"});

  // Posted, then the holder goes before the callback runs: dropped.
  EXPECT_EQ(holder->Invoke(DISPID_OnChanged, {}), S_OK);
  holder.reset();
  RunQueued();
  EXPECT_EQ(recorder_.calls, std::vector<std::string>{"changed"});

  // Without a callback target: answered, nothing posted.
  mon::CListInfoSinkHolder silent(nullptr, nullptr, Queue());
  EXPECT_EQ(silent.Invoke(DISPID_OnChanged, {}), S_OK);
  EXPECT_TRUE(queued_.empty());
}

}  // namespace
