// Shared by the list server's tests: a recording event sink, advising through the connection
// point container, and Python's struct module as an independent reader and writer of the stored
// statistics record.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "interfaces/merrowtide_lib.h"
#include "platform/base/process.h"
#include "platform/com/com.h"

namespace merrowtide::listserver::test {

// Records the events of both statistics event interfaces. fail: what Invoke answers.
class EventSink : public com::Object<EventSink, IDispatch> {
 public:
  explicit EventSink(HRESULT fail = S_OK) : fail_(fail) {}
  HRESULT QueryOtherInterface(REFIID iid, void** out) {
    if (iid == DIID_DIServerStatusNotifySink || iid == DIID_DIListInfoNotifySink) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT GetIDsOfNames(std::string_view, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, WORD, std::span<const com::Variant> args, com::Variant*, com::ExcepInfo*,
                 uint32_t*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[id];
    if (id == DISPID_OnRemoveList && args.size() == 1) lastName_ = args[0].AsString();
    if (id == DISPID_OnAddList && args.size() == 1 && args[0].IsObject()) {
      com::ComPtr<IListInfo> info;
      std::string name;
      if (SUCCEEDED(com::QueryInto(args[0].AsObject(), &info)) && SUCCEEDED(info->get_Name(&name)))
        lastName_ = name;
    }
    cv_.notify_all();
    return fail_;
  }
  int Count(DISPID id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[id];
  }
  std::string LastName() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastName_;
  }
  // Waits (bounded) until event id has arrived n times.
  bool WaitCount(DISPID id, int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return counts_[id] >= n; });
  }

 private:
  const HRESULT fail_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<DISPID, int> counts_;
  std::string lastName_;
};

inline HRESULT Advise(IUnknown* source, const IID& events, IUnknown* sink, uint32_t* cookie) {
  com::ComPtr<IConnectionPointContainer> container;
  HRESULT hr = com::QueryInto(source, &container);
  if (FAILED(hr)) return hr;
  com::ComPtr<IConnectionPoint> point;
  hr = container->FindConnectionPoint(events, point.put());
  if (FAILED(hr)) return hr;
  return point->Advise(sink, cookie);
}

inline std::string HexOf(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The record's layout written down once more, in Python, apart from the C++ code.
inline constexpr char kRecordPy[] = R"PY(
import struct, sys, datetime
LAYOUT = '<72s8H5i8H'
assert struct.calcsize(LAYOUT) == 124
COUNTERS = ['NewSubscribers', 'Rejects', 'TotalIncoming', 'TotalOutgoing', 'Unsubscribers']
def date_text(st):
    if st[0] == 0:
        return 'none'
    return '%04d-%02d-%02d %02d:%02d:%02d' % (st[0], st[1], st[3], st[4], st[5], st[6])
def systemtime(text):
    if text == 'none':
        return [0] * 8
    d = datetime.datetime.strptime(text, '%Y-%m-%d %H:%M:%S')
    return [d.year, d.month, (d.weekday() + 1) % 7, d.day, d.hour, d.minute, d.second, 0]
if sys.argv[1] == 'decode':
    f = struct.unpack(LAYOUT, bytes.fromhex(sys.argv[2]))
    print('name=' + f[0].split(b'\0', 1)[0].hex())
    print('LastMessageDate=' + date_text(f[1:9]))
    for i, n in enumerate(COUNTERS):
        print('%s=%d' % (n, f[9 + i]))
    print('LastCleared=' + date_text(f[14:22]))
else:
    v = dict(a.split('=', 1) for a in sys.argv[2:])
    name = bytes.fromhex(v['name'])[:71]
    rec = struct.pack(LAYOUT, name, *systemtime(v['LastMessageDate']),
                      *[int(v[n]) for n in COUNTERS], *systemtime(v['LastCleared']))
    print(rec.hex())
)PY";

inline std::map<std::string, std::string> PythonDecode(const std::string& record) {
  base::RunResult run = base::RunProgram({"/usr/bin/python3", "-c", kRecordPy, "decode", HexOf(record)}, {}, true);
  EXPECT_TRUE(run.started && run.exitCode == 0) << run.output << run.error;
  std::map<std::string, std::string> fields;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

inline std::string PythonEncode(const std::map<std::string, std::string>& fields) {
  std::vector<std::string> argv{"/usr/bin/python3", "-c", kRecordPy, "encode"};
  for (const auto& [k, v] : fields) argv.push_back(k + "=" + v);
  base::RunResult run = base::RunProgram(argv, {}, true);
  EXPECT_TRUE(run.started && run.exitCode == 0) << run.output << run.error;
  std::string hex = run.output;
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  return FromHex(hex);
}

}  // namespace merrowtide::listserver::test
