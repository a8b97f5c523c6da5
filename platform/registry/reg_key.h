// An owner of a registry key handle (closed exactly once, when the owner goes), and the one
// string read that removes the terminating zero that REG_SZ values are stored with.
//
// Results are the registry's Windows error codes; nothing here logs (the registry itself writes
// the text of a failure to RegLastErrorText() and syslog).
#pragma once

#include <string>
#include <utility>

#include "platform/registry/registry.h"

constexpr LONG ERROR_UNSUPPORTED_TYPE = 1630;

namespace merrowtide::registry {

class Key {
 public:
  Key() = default;
  explicit Key(HKEY key) : key_(key) {}
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  Key(Key&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
  Key& operator=(Key&& other) noexcept {
    if (this != &other) reset(std::exchange(other.key_, nullptr));
    return *this;
  }
  ~Key() { reset(); }

  [[nodiscard]] LONG Open(HKEY parent, const std::string& subKey, REGSAM sam = KEY_READ);
  // disposition (may be null) receives REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
  [[nodiscard]] LONG Create(HKEY parent, const std::string& subKey, REGSAM sam = KEY_ALL_ACCESS,
                            DWORD* disposition = nullptr, const char* keyClass = nullptr);
  // A predefined key of another computer (machine "" or null: this one).
  [[nodiscard]] LONG Connect(const char* machine, HKEY predefined);

  HKEY get() const { return key_; }
  explicit operator bool() const { return key_ != nullptr; }
  // Closes the key held (if any) and gives the slot to a call that fills an HKEY.
  PHKEY put() {
    reset();
    return &key_;
  }
  [[nodiscard]] HKEY release() { return std::exchange(key_, nullptr); }
  void reset(HKEY key = nullptr);

 private:
  HKEY key_ = nullptr;
};

// A REG_SZ or REG_EXPAND_SZ value as text: trailing zero bytes (the stored terminator) are not
// part of it. ERROR_UNSUPPORTED_TYPE for a value of another type; *type (may be null) says which
// string type it was.
[[nodiscard]] LONG QueryString(HKEY key, const std::string& name, std::string* out,
                               DWORD* type = nullptr);
// The same for a value of the key at subKey below root, opened for reading and closed again.
[[nodiscard]] LONG ReadString(HKEY root, const std::string& subKey, const std::string& name,
                              std::string* out, DWORD* type = nullptr);

}  // namespace merrowtide::registry
