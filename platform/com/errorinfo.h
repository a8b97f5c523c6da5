// Automation error information: the description, source and interface that travel with a failed
// call. A failing member sets it for the calling thread (ReportError) and returns its HRESULT; the
// caller takes it with GetErrorInfo. Across processes the proxy sets it again on the caller's
// thread, so a failure looks the same locally and remotely.
#pragma once

#include <string>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"

namespace merrowtide::com {

struct ErrorInfo {
  std::string description;
  std::string source;
  IID iid = IID_NULL;
};

// Late-bound form of a failure (IDispatch::Invoke returns DISP_E_EXCEPTION and fills this).
struct ExcepInfo {
  SCODE scode = S_OK;
  std::string source;
  std::string description;
};

// Sets the calling thread's error information (replacing any earlier one).
void SetErrorInfo(const ErrorInfo& info);
void ClearErrorInfo();
// Takes the calling thread's error information; false when there is none.
bool GetErrorInfo(ErrorInfo* out);

// Sets error information and returns hr, for `return ReportError(...)` in a failing member.
HRESULT ReportError(HRESULT hr, const std::string& description, const std::string& source,
                    const IID& iid = IID_NULL);

}  // namespace merrowtide::com
