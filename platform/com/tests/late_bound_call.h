// Test helper: one call of a member by name through IDispatch, as a script host makes it, with a
// member's exception unwrapped into its own code, text and source.
#pragma once

#include <string>
#include <vector>

#include "platform/com/dispatch.h"

namespace merrowtide::com::test {

struct Outcome {
  HRESULT hr = S_OK;  // DISP_E_EXCEPTION unwrapped: the member's own code
  Variant value;
  std::string description;
  std::string source;
};

inline Outcome InvokeByName(IDispatch* obj, WORD flags, const std::string& member,
                            std::vector<Variant> args) {
  Outcome o;
  DISPID id = DISPID_UNKNOWN;
  o.hr = obj->GetIDsOfNames(member, &id);
  if (FAILED(o.hr)) return o;
  ExcepInfo ex;
  uint32_t argErr = 0;
  o.hr = obj->Invoke(id, flags, args, &o.value, &ex, &argErr);
  if (o.hr == DISP_E_EXCEPTION) {
    o.hr = ex.scode;
    o.description = ex.description;
    o.source = ex.source;
  }
  return o;
}

}  // namespace merrowtide::com::test
