// The program's tie to the configuration component: binding it by class text (a ProgID, or a
// "{CLSID}"), through HKCR as every client does, and the wrapper that turns a failed call into a
// ComError exception for the pages to catch.
#pragma once

#include <stdexcept>
#include <string>

#include "interfaces/list_server_config.h"
#include "platform/com/activation.h"

namespace merrowtide::admin {

inline constexpr char kComponentText[] = "Ruddock.ListServerConfig";

// A failed component call: its HRESULT, the interface, and the component's description.
class ComError : public std::runtime_error {
 public:
  ComError(HRESULT hr, const IID& iid, const std::string& description)
      : std::runtime_error(description), hr_(hr), iid_(iid) {}
  HRESULT hr() const { return hr_; }
  const IID& iid() const { return iid_; }

 private:
  HRESULT hr_;
  IID iid_;
};

// Throws ComError for a failed hr, with the thread's error information when there is any.
void ThrowIfFailed(HRESULT hr, const IID& iid);

template <class I>
void Check(HRESULT hr) {
  ThrowIfFailed(hr, IidOf<I>());
}

// Creates the class named by text (any server context) and asks it for IListServerConfig; false
// with the failing HRESULT when a step fails.
[[nodiscard]] bool BindListServerConfig(const std::string& text,
                                        com::ComPtr<IListServerConfig>* out, HRESULT* hr);

// QueryInterface of an item the component handed out; throws ComError when it fails.
template <class I>
com::ComPtr<I> ItemAs(IDispatch* item) {
  com::ComPtr<I> out;
  if (item == nullptr) ThrowIfFailed(E_POINTER, IidOf<I>());
  ThrowIfFailed(com::QueryInto(item, &out), IidOf<I>());
  return out;
}

// Property helpers that throw ComError.
template <class I, class T>
T Get(I* obj, HRESULT (I::*getter)(T*)) {
  T value{};
  Check<I>((obj->*getter)(&value));
  return value;
}

}  // namespace merrowtide::admin
