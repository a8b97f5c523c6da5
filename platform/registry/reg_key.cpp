#include "platform/registry/reg_key.h"

namespace merrowtide::registry {

LONG Key::Open(HKEY parent, const std::string& subKey, REGSAM sam) {
  return RegOpenKeyEx(parent, subKey.c_str(), 0, sam, put());
}

LONG Key::Create(HKEY parent, const std::string& subKey, REGSAM sam, DWORD* disposition,
                 const char* keyClass) {
  return RegCreateKeyEx(parent, subKey.c_str(), 0, keyClass, REG_OPTION_NON_VOLATILE, sam, nullptr,
                        put(), disposition);
}

LONG Key::Connect(const char* machine, HKEY predefined) {
  return RegConnectRegistry(machine, predefined, put());
}

void Key::reset(HKEY key) {
  if (key_ && key_ != key) {
    // Closing only releases memory here (every write is already published), so its result,
    // ERROR_SUCCESS or ERROR_INVALID_HANDLE for a key that was never open, changes nothing.
    (void)RegCloseKey(key_);
  }
  key_ = key;
}

LONG QueryString(HKEY key, const std::string& name, std::string* out, DWORD* type) {
  DWORD t = REG_NONE;
  std::string data;
  LONG rc = QueryValue(key, name, &t, &data);
  if (rc != ERROR_SUCCESS) return rc;
  if (t != REG_SZ && t != REG_EXPAND_SZ) return ERROR_UNSUPPORTED_TYPE;
  while (!data.empty() && data.back() == '\0') data.pop_back();
  *out = std::move(data);
  if (type) *type = t;
  return ERROR_SUCCESS;
}

LONG ReadString(HKEY root, const std::string& subKey, const std::string& name, std::string* out,
                DWORD* type) {
  Key key;
  LONG rc = key.Open(root, subKey, KEY_READ);
  if (rc != ERROR_SUCCESS) return rc;
  return QueryString(key.get(), name, out, type);
}

}  // namespace merrowtide::registry
