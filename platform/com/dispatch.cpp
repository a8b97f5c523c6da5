#include "platform/com/dispatch.h"

#include "platform/base/ascii.h"

namespace merrowtide::com {

namespace {

template <VARTYPE kVt, class T>
HRESULT Coerce(const Variant& v, T* out, T (*take)(const Variant&)) {
  Variant c;
  HRESULT hr = v.ChangeType(kVt, &c);
  if (FAILED(hr)) return hr;
  *out = take(c);
  return S_OK;
}

}  // namespace

HRESULT VariantTraits<double>::From(const Variant& v, double* out) {
  return Coerce<VT_R8, double>(v, out, [](const Variant& c) { return c.AsDouble(); });
}
HRESULT VariantTraits<bool>::From(const Variant& v, bool* out) {
  return Coerce<VT_BOOL, bool>(v, out, [](const Variant& c) { return c.AsInt64() != 0; });
}
HRESULT VariantTraits<VARIANT_BOOL>::From(const Variant& v, VARIANT_BOOL* out) {
  // A VT_BOOL passes its stored value unchanged (a caller's 1 stays 1); other types convert to
  // -1 or 0.
  return Coerce<VT_BOOL, VARIANT_BOOL>(
      v, out, [](const Variant& c) { return static_cast<VARIANT_BOOL>(c.AsInt64()); });
}
HRESULT VariantTraits<DATE>::From(const Variant& v, DATE* out) {
  return Coerce<VT_DATE, DATE>(v, out, [](const Variant& c) { return DATE{c.AsDouble()}; });
}
HRESULT VariantTraits<std::string>::From(const Variant& v, std::string* out) {
  return Coerce<VT_BSTR, std::string>(v, out, [](const Variant& c) { return c.AsString(); });
}
Variant VariantTraits<GUID>::To(const GUID& v) { return Variant(GuidToString(v)); }
HRESULT VariantTraits<GUID>::From(const Variant& v, GUID* out) {
  if (v.vt() != VT_BSTR) return DISP_E_TYPEMISMATCH;
  auto g = GuidFromString(v.AsString());
  if (!g) return DISP_E_TYPEMISMATCH;
  *out = *g;
  return S_OK;
}

DispatchTable::DispatchTable(std::initializer_list<DispMember> members) : members_(members) {
  for (const DispMember& m : members_) byName_.emplace(base::AsciiLower(m.name), m.id);
}

HRESULT DispatchTable::GetIDOfName(std::string_view name, DISPID* id) const {
  if (!id) return E_POINTER;
  // Member names are short; lower-casing into a small string stays within the inline buffer.
  auto it = byName_.find(base::AsciiLower(name));
  if (it == byName_.end()) {
    *id = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  *id = it->second;
  return S_OK;
}

std::string_view DispatchTable::NameOf(DISPID id) const {
  for (const DispMember& m : members_)
    if (m.id == id) return m.name;
  return {};
}

const DispMember* DispatchTable::Find(DISPID id, WORD flags) const {
  const DispMember* method = nullptr;
  const DispMember* get = nullptr;
  const DispMember* put = nullptr;
  for (const DispMember& m : members_) {
    if (m.id != id) continue;
    if (m.kind == DISPATCH_METHOD) method = &m;
    else if (m.kind == DISPATCH_PROPERTYGET) get = &m;
    else if (m.kind == DISPATCH_PROPERTYPUT) put = &m;
  }
  if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) return put;
  if ((flags & DISPATCH_METHOD) && method) return method;
  if (flags & DISPATCH_PROPERTYGET) return get;
  return nullptr;
}

HRESULT DispatchTable::InvokeRaw(void* self, DISPID id, WORD flags, std::span<const Variant> args,
                                 Variant* result, uint32_t* argErr, bool* memberRan) const {
  bool ran = false;
  const DispMember* m = Find(id, flags);
  HRESULT hr = DISP_E_MEMBERNOTFOUND;
  if (m) {
    // A call that fails before the member runs leaves no stale error information behind.
    ClearErrorInfo();
    Variant r;
    hr = m->thunk(self, args, result ? &r : nullptr, argErr, &ran);
    if (result) *result = std::move(r);
  }
  if (memberRan) *memberRan = ran;
  return hr;
}

HRESULT DispatchTable::Invoke(void* self, DISPID id, WORD flags, std::span<const Variant> args,
                              Variant* result, ExcepInfo* excep, uint32_t* argErr) const {
  bool ran = false;
  HRESULT hr = InvokeRaw(self, id, flags, args, result, argErr, &ran);
  if (FAILED(hr) && ran && excep) return ExceptionFromFailure(hr, excep);
  return hr;
}

HRESULT ExceptionFromFailure(HRESULT memberResult, ExcepInfo* excep) {
  ErrorInfo info;
  excep->scode = memberResult;
  if (GetErrorInfo(&info)) {
    excep->source = std::move(info.source);
    excep->description = std::move(info.description);
  } else {
    excep->source.clear();
    excep->description = HResultText(memberResult);
  }
  return DISP_E_EXCEPTION;
}

}  // namespace merrowtide::com
