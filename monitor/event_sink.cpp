#include "monitor/event_sink.h"

namespace merrowtide::monitor {

namespace com = merrowtide::com;

HRESULT CEventSink::QueryOtherInterface(REFIID iid, void** out) {
  if (iid == iid_) {
    *out = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

HRESULT CEventSink::GetIDsOfNames(std::string_view, DISPID*) { return E_NOTIMPL; }

HRESULT CEventSink::Invoke(DISPID id, WORD, std::span<const com::Variant> args, com::Variant*,
                           com::ExcepInfo*, uint32_t*) {
  std::lock_guard<std::mutex> lock(link_->mutex);
  if (link_->holder == nullptr) return S_OK;
  return link_->holder->Invoke(id, args);
}

CEventSinkHolder::CEventSinkHolder(IUnknown* source, const IID& sinkIid, Poster poster)
    : link_(std::make_shared<CEventSink::Link>()),
      alive_(std::make_shared<bool>(true)),
      poster_(std::move(poster)) {
  link_->holder = this;
  sink_ = com::MakeObject<CEventSink>(sinkIid, link_);
  com::ComPtr<IConnectionPointContainer> container;
  if (source == nullptr || FAILED(com::QueryInto(source, &container)) || !container) return;
  com::ComPtr<IConnectionPoint> point;
  if (FAILED(container->FindConnectionPoint(sinkIid, point.put())) || !point) return;
  if (FAILED(point->Advise(static_cast<IDispatch*>(sink_.get()), &cookie_))) return;
  point_ = std::move(point);
}

CEventSinkHolder::~CEventSinkHolder() { Disconnect(); }

void CEventSinkHolder::Disconnect() {
  *alive_ = false;
  {
    // An event being delivered now finishes first; later ones find no holder.
    std::lock_guard<std::mutex> lock(link_->mutex);
    link_->holder = nullptr;
  }
  if (point_) (void)point_->Unadvise(cookie_);  // a server that is gone has dropped us already
  point_.reset();
  sink_.reset();
}

void CEventSinkHolder::Post(std::function<void()> fn) {
  if (!poster_) return;
  poster_([alive = alive_, fn = std::move(fn)] {
    if (*alive) fn();
  });
}

CServerStatusSinkHolder::CServerStatusSinkHolder(IUnknown* source, CServerStatusEvents* target,
                                                 Poster poster)
    : CEventSinkHolder(source, DIID_DIServerStatusNotifySink, std::move(poster)),
      target_(target) {}

CServerStatusSinkHolder::~CServerStatusSinkHolder() { Disconnect(); }

HRESULT CServerStatusSinkHolder::Invoke(DISPID id, std::span<const com::Variant> args) {
  switch (id) {
    case DISPID_OnServerShutdown:
      if (!args.empty()) return DISP_E_BADPARAMCOUNT;
      if (target_ != nullptr) Post([t = target_] { t->OnServerShutdown(); });
      return S_OK;
    case DISPID_OnAddList: {
      if (args.size() != 1) return DISP_E_BADPARAMCOUNT;
      if (args[0].vt() != VT_UNKNOWN || args[0].AsObject() == nullptr) return DISP_E_TYPEMISMATCH;
      // Asked for IListInfo on the monitor's thread: asking here could wait on the server while
      // this thread serves its later events, which would then overtake this one.
      if (target_ != nullptr) {
        Post([t = target_, object = com::ComPtr<IUnknown>(args[0].AsObject())] {
          com::ComPtr<IListInfo> list;
          if (SUCCEEDED(com::QueryInto(object.get(), &list)) && list) t->OnAddList(list.get());
        });
      }
      return S_OK;
    }
    case DISPID_OnRemoveList: {
      if (args.size() != 1) return DISP_E_BADPARAMCOUNT;
      if (args[0].vt() != VT_BSTR) return DISP_E_TYPEMISMATCH;
      if (target_ != nullptr) Post([t = target_, name = args[0].AsString()] { t->OnRemoveList(name); });
      return S_OK;
    }
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

CListInfoSinkHolder::CListInfoSinkHolder(IUnknown* source, CListInfoEvents* target, Poster poster)
    : CEventSinkHolder(source, DIID_DIListInfoNotifySink, std::move(poster)),
      target_(target) {}

CListInfoSinkHolder::~CListInfoSinkHolder() { Disconnect(); }

HRESULT CListInfoSinkHolder::Invoke(DISPID id, std::span<const com::Variant> args) {
  if (id != DISPID_OnChanged) return DISP_E_MEMBERNOTFOUND;
  if (!args.empty()) return DISP_E_BADPARAMCOUNT;
  if (target_ != nullptr) Post([t = target_] { t->OnChanged(); });
  return S_OK;
}

}  // namespace merrowtide::monitor
