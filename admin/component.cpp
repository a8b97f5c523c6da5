/*
 * Binds the configuration component from its class text and turns failed calls into ComError
 * exceptions; binding itself reports failure through its result and hr instead.
 */
#include "admin/component.h"

#include "platform/com/errorinfo.h"

namespace merrowtide::admin {

void ThrowIfFailed(HRESULT hr, const IID& iid) {
  if (SUCCEEDED(hr)) return;
  com::ErrorInfo info;
  std::string text = com::GetErrorInfo(&info) ? info.description : std::string();
  if (text.empty()) text = "The configuration component failed.";
  throw ComError(hr, iid, text);
}

bool BindListServerConfig(const std::string& text, com::ComPtr<IListServerConfig>* out,
                          HRESULT* hr) {
  // A leading brace selects the CLSID parser. Other text, empty text included, goes to the ProgID
  // lookup, as "Ruddock.ListServerConfig" does.
  CLSID clsid{};
  *hr = !text.empty() && text[0] == '{' ? com::CLSIDFromString(text, &clsid)
                                        : com::CLSIDFromProgID(text, &clsid);
  if (FAILED(*hr)) return false;
  com::ComPtr<IUnknown> unknown;
  *hr = com::CreateInstance(clsid, CLSCTX_ALL, &unknown);
  if (FAILED(*hr)) return false;
  // OleRun has nothing to do: an in-process object runs once created.
  *hr = unknown.As(out);
  return SUCCEEDED(*hr);
}

}  // namespace merrowtide::admin
