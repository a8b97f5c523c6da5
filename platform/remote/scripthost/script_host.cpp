#include "platform/remote/scripthost/script_host.h"

#include "platform/com/com.h"
#include "platform/registry/reg_key.h"

namespace merrowtide::remote {

namespace {

using namespace merrowtide::com;

struct Step {
  std::string verb;
  std::string member;
  std::vector<std::string> args;
};

const char kUsage[] =
    "usage: merrowtide-script [--computer NAME] PROGID STEP [-- STEP ...]\n"
    "  STEP: get MEMBER [ARG ...] | put MEMBER [ARG ...] VALUE | call MEMBER [ARG ...]\n";

bool ParseSteps(const std::vector<std::string>& words, std::vector<Step>* steps) {
  Step cur;
  auto finish = [&] {
    if (cur.verb.empty()) return false;
    if (cur.verb != "get" && cur.verb != "put" && cur.verb != "call") return false;
    if (cur.member.empty() || (cur.verb == "put" && cur.args.empty())) return false;
    steps->push_back(std::move(cur));
    cur = Step();
    return true;
  };
  for (const std::string& w : words) {
    if (w == "--") {
      if (!finish()) return false;
    } else if (cur.verb.empty()) {
      cur.verb = w;
    } else if (cur.member.empty()) {
      cur.member = w;
    } else {
      cur.args.push_back(w);
    }
  }
  return finish();
}

void Print(const Variant& v, std::ostream& out) {
  if (v.IsArray()) {
    for (const Variant& e : v.AsArray().elements) Print(e, out);
    return;
  }
  switch (v.vt()) {
    case VT_EMPTY:
      return;
    case VT_NULL:
      out << "Null\n";
      return;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      out << (v.AsObject() ? "[object]" : "Nothing") << "\n";
      return;
    case VT_ERROR:
      out << "error " << HResultHex(static_cast<HRESULT>(v.AsInt64())) << "\n";
      return;
    default: {
      Variant s;
      if (SUCCEEDED(v.ChangeType(VT_BSTR, &s))) out << s.AsString() << "\n";
      return;
    }
  }
}

void ReportFailure(const std::string& what, HRESULT hr, const ExcepInfo* ex, std::ostream& err) {
  HRESULT code = hr;
  std::string text, source;
  if (hr == DISP_E_EXCEPTION && ex) {
    code = ex->scode;
    text = ex->description;
    source = ex->source;
  }
  if (text.empty()) text = HResultText(code);
  // Which file and line of the registry could not be read.
  if (code == REGDB_E_READREGDB && *RegLastErrorText() != '\0') text += " " + std::string(RegLastErrorText());
  err << "merrowtide-script: " << what << ": " << HResultHex(code);
  if (!text.empty()) err << ": " << text;
  if (!source.empty()) err << " (" << source << ")";
  err << "\n";
}

// A ProgID not registered here is looked up in the other computer's classes.
HRESULT RemoteProgId(const std::string& computer, const std::string& progId, CLSID* out) {
  registry::Key machine;
  // Why the computer could not be reached (a refused secret is "Access is denied."), rather than
  // an invalid class string for a class nobody could look up.
  if (LONG rc = machine.Connect(computer.c_str(), HKEY_LOCAL_MACHINE); rc != ERROR_SUCCESS)
    return HRESULT_FROM_WIN32(static_cast<uint32_t>(rc));
  // A REG_SZ default value of a key of the other computer's classes.
  auto read = [&](const std::string& key, std::string* value) {
    DWORD type = REG_NONE;
    return registry::ReadString(machine.get(), "Software\\Classes\\" + key, "", value, &type) ==
               ERROR_SUCCESS &&
           type == REG_SZ;
  };
  std::string text, cur;
  bool found = progId.find('\\') == std::string::npos &&
               (read(progId + "\\CLSID", &text) ||
                (read(progId + "\\CurVer", &cur) && cur.find('\\') == std::string::npos &&
                 read(cur + "\\CLSID", &text)));
  auto g = found ? GuidFromString(text) : std::nullopt;
  if (!g) return CO_E_CLASSSTRING;
  *out = *g;
  return S_OK;
}

}  // namespace

int RunScript(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string computer;
  size_t i = 0;
  if (i + 1 < args.size() && args[i] == "--computer") {
    computer = args[i + 1];
    i += 2;
  }
  if (i >= args.size()) {
    err << kUsage;
    return 2;
  }
  const std::string progId = args[i++];
  std::vector<Step> steps;
  if (!ParseSteps(std::vector<std::string>(args.begin() + static_cast<long>(i), args.end()), &steps)) {
    err << kUsage;
    return 2;
  }

  CLSID clsid;
  HRESULT hr = CLSIDFromString(progId, &clsid);
  if (FAILED(hr) && !computer.empty()) hr = RemoteProgId(computer, progId, &clsid);
  if (FAILED(hr)) {
    ReportFailure(progId, hr, nullptr, err);
    return 1;
  }
  ServerInfo server{computer};
  MultiQI qi{&IDispatch::kIID};
  hr = CoCreateInstanceEx(clsid, nullptr, CLSCTX_ALL, &server, std::span(&qi, 1));
  if (FAILED(hr)) {
    ReportFailure(progId, hr, nullptr, err);
    return 1;
  }
  ComPtr<IDispatch> obj = ComPtr<IDispatch>::Attach(static_cast<IDispatch*>(qi.itf));

  for (const Step& s : steps) {
    DISPID id;
    hr = obj->GetIDsOfNames(s.member, &id);
    if (FAILED(hr)) {
      ReportFailure(s.member, hr, nullptr, err);
      return 1;
    }
    std::vector<Variant> callArgs(s.args.begin(), s.args.end());
    WORD flags = s.verb == "put"   ? DISPATCH_PROPERTYPUT
                 : s.verb == "get" ? static_cast<WORD>(DISPATCH_PROPERTYGET | DISPATCH_METHOD)
                                   : DISPATCH_METHOD;
    Variant result;
    ExcepInfo ex;
    uint32_t argErr = 0;
    hr = obj->Invoke(id, flags, callArgs, &result, &ex, &argErr);
    if (FAILED(hr)) {
      std::string what = s.member;
      if (hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW)
        what += " (argument " + std::to_string(argErr + 1) + ")";
      ReportFailure(what, hr, &ex, err);
      return 1;
    }
    Print(result, out);
    if (result.vt() == VT_DISPATCH || result.vt() == VT_UNKNOWN) {
      ComPtr<IDispatch> next;
      if (result.AsObject() && SUCCEEDED(QueryInto(result.AsObject(), &next))) obj = next;
    }
  }
  return 0;
}

}  // namespace merrowtide::remote
