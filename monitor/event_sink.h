// The monitor's event sinks on the list server's ServerStatus and ListInfo objects.
//
// CEventSink is the advised object: a minimal IDispatch that forwards Invoke to its holder.
// CEventSinkHolder owns one sink, advises it on construction and unadvises it on destruction.
// The two holders check each event's arguments on the thread the object layer delivers events on
// and answer at once; the callback itself runs later on the monitor's own (GUI) thread through the
// poster given, so the dialog is never entered from another thread and an event call has returned
// to the server before its callback runs. A callback posted before its holder went is dropped, so
// deleting a holder (even from inside one of its own callbacks) is always safe.
//
// Failure: a holder that could not find the connection point or advise holds none
// (Connected() false) and receives nothing. Nothing here logs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "interfaces/merrowtide_lib.h"

namespace merrowtide::monitor {

// The dialog's callbacks for the server's events, in this order.
class CServerStatusEvents {
 public:
  virtual void OnServerShutdown() = 0;
  virtual void OnAddList(IListInfo* list) = 0;
  virtual void OnRemoveList(const std::string& name) = 0;

 protected:
  ~CServerStatusEvents() = default;
};

class CListInfoEvents {
 public:
  virtual void OnChanged() = 0;

 protected:
  ~CListInfoEvents() = default;
};

// Runs a callback on the monitor's thread, later (never inside the call that posts it).
using Poster = std::function<void(std::function<void()>)>;

class CEventSinkHolder;

class CEventSink final : public merrowtide::com::Object<CEventSink, IDispatch> {
 public:
  // The holder's side the sink forwards to, cut when the holder goes.
  struct Link {
    std::mutex mutex;
    CEventSinkHolder* holder = nullptr;
  };
  CEventSink(const IID& sinkIid, std::shared_ptr<Link> link) : iid_(sinkIid), link_(std::move(link)) {}

  HRESULT QueryOtherInterface(REFIID iid, void** out);
  HRESULT GetIDsOfNames(std::string_view name, DISPID* id) override;
  HRESULT Invoke(DISPID id, WORD flags, std::span<const merrowtide::com::Variant> args,
                 merrowtide::com::Variant* result, merrowtide::com::ExcepInfo* excep,
                 uint32_t* argErr) override;

 private:
  const IID iid_;
  std::shared_ptr<Link> link_;
};

class CEventSinkHolder {
 public:
  CEventSinkHolder(const CEventSinkHolder&) = delete;
  CEventSinkHolder& operator=(const CEventSinkHolder&) = delete;
  virtual ~CEventSinkHolder();

  bool Connected() const { return static_cast<bool>(point_); }
  // The sink's Invoke, forwarded unchanged.
  virtual HRESULT Invoke(DISPID id, std::span<const merrowtide::com::Variant> args) = 0;

 protected:
  // Asks source for its connection point of sinkIid and advises a new sink there.
  CEventSinkHolder(IUnknown* source, const IID& sinkIid, Poster poster);
  // Queues fn for the monitor's thread; it runs only while this holder still exists.
  void Post(std::function<void()> fn);
  // Cuts the sink off and unadvises; the derived holders' destructors call it first, so no event
  // reaches a holder that is partly destroyed. Calling it again does nothing.
  void Disconnect();

 private:
  std::shared_ptr<CEventSink::Link> link_;
  // Set on the monitor's thread while the holder lives; posted callbacks check it there.
  std::shared_ptr<bool> alive_;
  Poster poster_;
  merrowtide::com::ComPtr<CEventSink> sink_;
  merrowtide::com::ComPtr<IConnectionPoint> point_;
  uint32_t cookie_ = 0;
};

// DIServerStatusNotifySink on a ServerStatus object.
class CServerStatusSinkHolder final : public CEventSinkHolder {
 public:
  CServerStatusSinkHolder(IUnknown* source, CServerStatusEvents* target, Poster poster);
  ~CServerStatusSinkHolder() override;
  HRESULT Invoke(DISPID id, std::span<const merrowtide::com::Variant> args) override;

 private:
  CServerStatusEvents* target_;
};

// DIListInfoNotifySink on one ListInfo object.
class CListInfoSinkHolder final : public CEventSinkHolder {
 public:
  CListInfoSinkHolder(IUnknown* source, CListInfoEvents* target, Poster poster);
  ~CListInfoSinkHolder() override;
  HRESULT Invoke(DISPID id, std::span<const merrowtide::com::Variant> args) override;

 private:
  CListInfoEvents* target_;
};

}  // namespace merrowtide::monitor
