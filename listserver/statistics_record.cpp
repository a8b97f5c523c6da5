#include "listserver/statistics_record.h"

#include <algorithm>
#include <cstring>

#include "datastore/settings.h"
#include "platform/registry/reg_key.h"

namespace merrowtide::listserver {

namespace {

void PutU16(std::string* out, size_t at, uint16_t v) {
  (*out)[at] = static_cast<char>(v & 0xFF);
  (*out)[at + 1] = static_cast<char>(v >> 8);
}
void PutI32(std::string* out, size_t at, int32_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
uint16_t GetU16(std::string_view in, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(in[at]) | (static_cast<uint8_t>(in[at + 1]) << 8));
}
int32_t GetI32(std::string_view in, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(in[at + i])) << (8 * i);
  return static_cast<int32_t>(v);
}

void PutDate(std::string* out, size_t at, DATE d) {
  SystemTime st;
  // DATE 0 (and a value no calendar holds) is stored as 16 zero bytes: "none".
  if (d.value == 0 || !com::SystemTimeFromDate(d, &st)) return;
  const uint16_t fields[8] = {st.wYear, st.wMonth, st.wDayOfWeek, st.wDay,
                              st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
  for (size_t i = 0; i < 8; ++i) PutU16(out, at + 2 * i, fields[i]);
}
DATE GetDate(std::string_view in, size_t at) {
  SystemTime st;
  st.wYear = GetU16(in, at);
  st.wMonth = GetU16(in, at + 2);
  st.wDayOfWeek = GetU16(in, at + 4);
  st.wDay = GetU16(in, at + 6);
  st.wHour = GetU16(in, at + 8);
  st.wMinute = GetU16(in, at + 10);
  st.wSecond = GetU16(in, at + 12);
  st.wMilliseconds = GetU16(in, at + 14);
  DATE d;
  if (st.wYear == 0 || !com::DateFromSystemTime(st, &d)) return DATE{};
  return d;
}

// Opens (creating when asked) the key that holds name's record; *value gets the value name.
LONG OpenRecordKey(const std::string& name, bool create, registry::Key* key, std::string* value) {
  const char* path = name.empty() ? MERROWTIDE_PRODUCT_KEY : MERROWTIDE_STATISTICS_KEY;
  *value = name.empty() ? kAggregateValueName : name;
  return create ? key->Create(HKEY_LOCAL_MACHINE, path) : key->Open(HKEY_LOCAL_MACHINE, path);
}

}  // namespace

std::string EncodeStatisticsRecord(const StatisticsValues& v) {
  std::string out(kStatisticsRecordSize, '\0');
  const size_t n = std::min(v.name.size(), kStatisticsNameBytes - 1);
  std::memcpy(out.data(), v.name.data(), n);
  PutDate(&out, 72, v.lastMessageDate);
  PutI32(&out, 88, v.newSubscribers);
  PutI32(&out, 92, v.rejects);
  PutI32(&out, 96, v.totalIncoming);
  PutI32(&out, 100, v.totalOutgoing);
  PutI32(&out, 104, v.unsubscribers);
  PutDate(&out, 108, v.lastCleared);
  return out;
}

bool DecodeStatisticsRecord(std::string_view in, StatisticsValues* v) {
  if (in.size() != kStatisticsRecordSize) return false;
  std::string_view name = in.substr(0, kStatisticsNameBytes);
  v->name = std::string(name.substr(0, name.find('\0')));
  v->lastMessageDate = GetDate(in, 72);
  v->newSubscribers = GetI32(in, 88);
  v->rejects = GetI32(in, 92);
  v->totalIncoming = GetI32(in, 96);
  v->totalOutgoing = GetI32(in, 100);
  v->unsubscribers = GetI32(in, 104);
  v->lastCleared = GetDate(in, 108);
  return true;
}

bool LoadStatistics(const std::string& name, StatisticsValues* values) {
  registry::Key key;
  std::string valueName;
  if (OpenRecordKey(name, false, &key, &valueName) != ERROR_SUCCESS) return false;
  std::string data(kStatisticsRecordSize + 1, '\0');
  DWORD type = REG_NONE;
  DWORD size = static_cast<DWORD>(data.size());
  if (RegQueryValueEx(key.get(), valueName.c_str(), nullptr, &type,
                      reinterpret_cast<BYTE*>(data.data()), &size) != ERROR_SUCCESS ||
      type != REG_BINARY)
    return false;
  data.resize(size);
  return DecodeStatisticsRecord(data, values);
}

bool SaveStatistics(const StatisticsValues& values) {
  registry::Key key;
  std::string valueName;
  if (OpenRecordKey(values.name, true, &key, &valueName) != ERROR_SUCCESS) return false;
  const std::string record = EncodeStatisticsRecord(values);
  return RegSetValueEx(key.get(), valueName.c_str(), 0, REG_BINARY,
                       reinterpret_cast<const BYTE*>(record.data()),
                       static_cast<DWORD>(record.size())) == ERROR_SUCCESS;
}

}  // namespace merrowtide::listserver
