#include "platform/com/errorinfo.h"

#include <optional>

namespace merrowtide::com {

namespace {
thread_local std::optional<ErrorInfo> t_error;
}

void SetErrorInfo(const ErrorInfo& info) { t_error = info; }
void ClearErrorInfo() { t_error.reset(); }

bool GetErrorInfo(ErrorInfo* out) {
  if (!t_error) return false;
  *out = std::move(*t_error);
  t_error.reset();
  return true;
}

HRESULT ReportError(HRESULT hr, const std::string& description, const std::string& source,
                    const IID& iid) {
  SetErrorInfo(ErrorInfo{description, source, iid});
  return hr;
}

}  // namespace merrowtide::com
