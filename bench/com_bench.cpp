// Object layer figures: property gets per second in process (by name), over the Unix socket and
// through the gateway (this process's connection speaks TLS itself, the gateway relays to the
// class's server); event deliveries per second to 10 sinks in other connections; the server's
// resident memory while 1,000 clients are connected. The round trips of the two socket paths are
// printed side by side at the end (target for the gateway: at least 15,000 a second).
//
// The server is this program run again with --serve (a separate process, as in production);
// the gateway is the real merrowtide-gateway on 127.0.0.1, in a private instance root.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/child_process.h"
#include "testing/support.h"
#include "testing/temp_root.h"
#include "platform/com/com.h"
#include "platform/registry/reg_key.h"
#include "platform/remote/client.h"
#include "platform/remote/settings.h"

using namespace merrowtide::com;
using merrowtide::testing::ChildProcess;
using merrowtide::testing::TempRoot;

// Times calls to one small COM object reached in three ways: directly in this process, through a
// proxy over the Unix socket, and through the gateway. With --serve the program is the server and
// waits for SIGTERM; otherwise main starts that server and the gateway, measures the server's
// memory with 1,000 clients, runs the benchmarks and prints a summary. StartEnvironment fills the
// globals that the later steps rely on, so it must succeed before Local or ThroughGateway is
// called. The object does almost no work of its own, so the get figures reflect the cost of the
// call path.
struct IBench : IDispatch {
  MT_INTERFACE(IBench, IDispatch, "{C2017BA0-20B8-49FC-ABA3-718B1310D085}");
  virtual HRESULT get_Value(int32_t* v) = 0;
  virtual HRESULT Burst(int32_t events) = 0;
  virtual HRESULT get_Connections(int32_t* v) = 0;
  static const DispatchTable& Dispatch();
};
inline const DispatchTable& IBench::Dispatch() {
  // The numbers 1 to 3 must agree with those BenchProxy passes to Get and Call; a mismatch would
  // reach a different member on the server.
  static const DispatchTable t{{PropGet<&IBench::get_Value>(1, "Value"), Method<&IBench::Burst>(2, "Burst"),
                                PropGet<&IBench::get_Connections>(3, "Connections")}};
  return t;
}
// The client's side of IBench: each method becomes a call by dispatch number to the object in the
// server.
class BenchProxy : public DispatchProxy<IBench> {
 public:
  using DispatchProxy::DispatchProxy;
  HRESULT get_Value(int32_t* v) override { return Get(1, v); }
  HRESULT Burst(int32_t n) override { return Call(2, n); }
  HRESULT get_Connections(int32_t* v) override { return Get(3, v); }
};
MT_MARSHAL_INTERFACE(IBench, BenchProxy);

constexpr CLSID CLSID_Bench = MakeGuid("{E4BFDA8B-B215-4662-B6E8-3B6A65E72739}");
// No interface is declared for this id. It names the event set, and a sink answers to it with its
// plain IDispatch.
constexpr IID DIID_BenchEvents = MakeGuid("{C14A72E6-6081-4F76-8779-66B0158E6465}");

class BenchObject : public Object<BenchObject, IBench, IConnectionPointContainer> {
 public:
  BenchObject() : events_(static_cast<IBench*>(this), DIID_BenchEvents) {}
  MT_IMPLEMENT_DISPATCH(IBench)
  HRESULT get_Value(int32_t* v) override {
    *v = 42;
    return S_OK;
  }
  // Fires n events with dispatch id 1, each carrying its index as the only argument. The span
  // refers to the local arg, which lives until Fire returns. Zero or a negative n fires nothing
  // and still succeeds.
  HRESULT Burst(int32_t n) override {
    for (int32_t i = 0; i < n; ++i) {
      Variant arg(i);
      events_.Fire(1, std::span(&arg, 1));
    }
    return S_OK;
  }
  HRESULT get_Connections(int32_t* v) override {
    *v = static_cast<int32_t>(CoClientConnectionCount());
    return S_OK;
  }
  HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** p) override {
    return events_.Match(iid, p);
  }

 private:
  ConnectionPoint events_;
};

class CountingSink : public Object<CountingSink, IDispatch> {
 public:
  // The counter is borrowed, not owned, and must outlive every sink that points to it.
  explicit CountingSink(std::atomic<int64_t>* total) : total_(total) {}
  // Answers the event id, which is not among the interfaces given to Object. The result is cleared
  // first so that a refusal leaves null, and AddRef accounts for the reference handed to the
  // caller.
  HRESULT QueryOtherInterface(REFIID iid, void** out) {
    *out = nullptr;
    if (iid != DIID_BenchEvents) return E_NOINTERFACE;
    *out = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  // Events arrive by number through Invoke, so no names need resolving.
  HRESULT GetIDsOfNames(std::string_view, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, WORD, std::span<const Variant>, Variant*, ExcepInfo*, uint32_t*) override {
    // Relaxed order is enough because the counter publishes no other data. The addition is still
    // atomic, so sinks called on different threads lose no counts.
    total_->fetch_add(1, std::memory_order_relaxed);
    return S_OK;
  }

 private:
  std::atomic<int64_t>* total_;
};

int Serve() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  // SIGTERM is blocked before the server is registered, because threads started later inherit the
  // mask. The signal then stays pending until sigwait takes it, instead of ending the process at
  // once.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  auto factory = MakeObject<SingletonClassFactory<BenchObject>>();
  uint32_t cookie;
  // All clients share the singleton factory's one object. The event benchmark needs this: a Burst
  // called by one client must reach the sinks that the other nine attached.
  if (FAILED(CoRegisterClassObject(CLSID_Bench, factory.get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie)))
    return 1;
  std::printf("READY\n");
  // The parent waits for this line, and output to a pipe is buffered, so without the flush it
  // could wait forever. It is printed only after the class is registered, when clients can be
  // served.
  std::fflush(stdout);
  int sig;
  sigwait(&stop, &sig);
  return 0;
}

// ---- The environment shared by the benchmarks ------------------------------------------------

std::string g_self;
// Globals are destroyed in reverse order: the gateway, then the server, then the root both were
// using.
std::unique_ptr<TempRoot> g_root;
std::unique_ptr<ChildProcess> g_server, g_gateway;
std::string g_gatewayAddress;

// The terminator is added by hand because the stored data of a REG_SZ value includes it.
bool SetString(const char* key, const char* name, const std::string& v) {
  merrowtide::registry::Key k;
  return k.Create(HKEY_LOCAL_MACHINE, key, KEY_WRITE) == ERROR_SUCCESS &&
         merrowtide::registry::SetValue(k.get(), name, REG_SZ, v + std::string(1, '\0')) ==
             ERROR_SUCCESS;
}

// The order matters: the root comes first so that the settings land in the private instance, and
// both settings are written before the gateway starts. Port 0 lets the system choose a free port,
// which is why the real address is read from the gateway's output.
bool StartEnvironment() {
  g_root = std::make_unique<TempRoot>();
  std::string secret = g_root->path() + "/gateway.secret";
  merrowtide::testing::WriteFile(secret, "bench-secret-0123456789abcdef-0123456789\n");  // mode 0600
  if (!SetString(MERROWTIDE_GATEWAY_KEY, "SecretFile", secret) ||
      !SetString(MERROWTIDE_GATEWAY_KEY, "Listen", "127.0.0.1:0"))
    return false;
  g_server = std::make_unique<ChildProcess>();
  if (!g_server->Start({g_self, "--serve"}) || g_server->WaitLine("READY") != "READY") return false;
  g_gateway = std::make_unique<ChildProcess>();
  if (!g_gateway->Start({MERROWTIDE_GATEWAY_PATH})) return false;
  std::string line = g_gateway->WaitLine("listening on ");
  if (line.empty()) return false;
  g_gatewayAddress = line.substr(13);
  merrowtide::remote::InstallClient();
  return true;
}

ComPtr<IBench> Local() {
  ComPtr<IBench> p;
  if (FAILED(CreateInstance(CLSID_Bench, CLSCTX_LOCAL_SERVER, &p))) std::abort();
  return p;
}

ComPtr<IBench> ThroughGateway() {
  ServerInfo s{g_gatewayAddress};
  MultiQI qi{&IBench::kIID};
  if (FAILED(CoCreateInstanceEx(CLSID_Bench, nullptr, CLSCTX_REMOTE_SERVER, &s, std::span(&qi, 1))))
    std::abort();
  // The pointer in qi already carries a reference. Attach takes it over without adding another,
  // which would never be released. The cast is valid because IBench was the interface asked for.
  return ComPtr<IBench>::Attach(static_cast<IBench*>(qi.itf));
}

// ---- Benchmarks ------------------------------------------------------------------------------

void BM_InProcessGetByName(benchmark::State& state) {
  auto obj = MakeObject<BenchObject>();
  IDispatch* disp = static_cast<IBench*>(obj.get());
  Variant result;
  for (auto _ : state) {
    // The name lookup is inside the loop on purpose, so each iteration pays for both lookup and
    // call, as a late-bound client would.
    DISPID id;
    disp->GetIDsOfNames("Value", &id);
    disp->Invoke(id, DISPATCH_PROPERTYGET, {}, &result, nullptr, nullptr);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InProcessGetByName);

void BM_UnixSocketPropertyGet(benchmark::State& state) {
  // The connection is made before the loop and is therefore not part of the timing.
  ComPtr<IBench> p = Local();
  int32_t v;
  for (auto _ : state) {
    if (p->get_Value(&v) != S_OK) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations());
}
// Real time is needed because the calling thread spends much of each round trip waiting, which its
// CPU time would leave out.
BENCHMARK(BM_UnixSocketPropertyGet)->MinTime(2.0)->UseRealTime();

void BM_GatewayPropertyGet(benchmark::State& state) {
  // The loop is the same as for the Unix socket and ends at the same server, so the difference
  // between the two figures is the cost of the route.
  ComPtr<IBench> p = ThroughGateway();
  int32_t v;
  for (auto _ : state) {
    if (p->get_Value(&v) != S_OK) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GatewayPropertyGet)->MinTime(2.0)->UseRealTime();

// Each iteration: one call makes the server fire `events` events; timed until all 10 sinks (one
// connection each) have received every one of them.
void BM_EventsTo10Sinks(benchmark::State& state) {
  const int32_t events = static_cast<int32_t>(state.range(0));
  // Declared ahead of the vectors below so that it is destroyed after them; the sinks hold a plain
  // pointer to it.
  std::atomic<int64_t> total{0};
  std::vector<ComPtr<IBench>> clients;
  std::vector<ComPtr<IConnectionPoint>> points;
  for (int i = 0; i < 10; ++i) {
    ComPtr<IBench> c = Local();
    ComPtr<IConnectionPointContainer> cpc;
    ComPtr<IConnectionPoint> cp;
    uint32_t cookie;
    // The pointer returned by MakeObject is gone at the end of this statement, so from then on the
    // reference taken by Advise keeps the sink alive.
    if (FAILED(c.As(&cpc)) || FAILED(cpc->FindConnectionPoint(DIID_BenchEvents, cp.put())) ||
        FAILED(cp->Advise(static_cast<IDispatch*>(MakeObject<CountingSink>(&total).get()), &cookie)))
      std::abort();
    clients.push_back(c);
    points.push_back(cp);
  }
  for (auto _ : state) {
    // The total is never reset, so the goal builds on its current value: with 10,000 events the
    // first iteration waits for 100,000 deliveries and the second for 200,000.
    int64_t want = total.load() + int64_t{events} * 10;
    auto start = std::chrono::steady_clock::now();
    clients[0]->Burst(events);
    while (total.load(std::memory_order_relaxed) < want) std::this_thread::yield();
    // Covers the time from before the call to the last delivery, since the return of Burst alone
    // does not show that every sink has been reached.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * events * 10);
  // A plain total, 1,000,000 for ten iterations of 10,000 events to 10 sinks; the rate per second
  // comes from the items processed.
  state.counters["deliveries"] = benchmark::Counter(static_cast<double>(state.iterations() * events * 10));
}
BENCHMARK(BM_EventsTo10Sinks)->Arg(10000)->UseManualTime()->Iterations(10);

// Finds the line of /proc/<pid>/status that begins with field, colon included; atol skips the
// blanks after it and stops at the unit. Gives -1 if the field is absent or the file cannot be
// read.
long ResidentKiB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

// Measured on the fresh server, before the benchmarks, and each client on its own connection.
void ReportThousandClients() {
  long before = ResidentKiB(g_server->pid(), "VmRSS:");
  std::vector<ComPtr<IBench>> clients;
  for (int i = 0; i < 1000; ++i) {
    // The vector keeps every client connected until the function returns, so the readings below
    // are taken with all of them present. The get proves that each connection works.
    clients.push_back(Local());
    int32_t v;
    if (clients.back()->get_Value(&v) != S_OK) std::abort();
  }
  int32_t connected = 0;
  (void)clients.front()->get_Connections(&connected);
  long during = ResidentKiB(g_server->pid(), "VmRSS:");
  // VmHWM is the highest resident size since the server started, so it also shows a peak that has
  // passed by the time VmRSS is read.
  long peak = ResidentKiB(g_server->pid(), "VmHWM:");
  std::printf("server resident memory: %.1f MB fresh, %.1f MB with %d clients connected "
              "(peak %.1f MB; target under 100 MB)\n",
              before / 1024.0, during / 1024.0, connected, peak / 1024.0);
}

// The console report, and the round trips per second of the two socket paths kept for the
// summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // The counter comes from SetItemsProcessed; a run without it has no rate to keep.
      auto rate = r.counters.find("items_per_second");
      if (rate == r.counters.end()) continue;
      const std::string name = r.benchmark_name();
      // Only the start is compared because the full name also carries the settings, such as the
      // minimum time. If several runs match, the last one stays.
      if (name.rfind("BM_UnixSocketPropertyGet", 0) == 0) unix_ = rate->second.value;
      if (name.rfind("BM_GatewayPropertyGet", 0) == 0) gateway_ = rate->second.value;
    }
  }
  void PrintSummary() const {
    // A filter on the command line can leave out either benchmark; without both rates there is
    // nothing to compare.
    if (unix_ <= 0 || gateway_ <= 0) return;
    std::printf("round trips per second: %.0f over the Unix socket, %.0f through the gateway over "
                "TLS (target at least 15000)\n",
                unix_, gateway_);
  }

 private:
  double unix_ = 0, gateway_ = 0;
};

int main(int argc, char** argv) {
  // Must come first: the server process would otherwise go on to start a server and a gateway of
  // its own.
  if (argc > 1 && !std::strcmp(argv[1], "--serve")) return Serve();
  // 1,000 client sockets in this process and 1,000 in the server.
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 4096) {
    // Raises only the soft limit and never beyond the hard one. This happens before
    // StartEnvironment because child processes inherit the limit, and the server needs as many
    // sockets as this process.
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  // The server is this program again, started by its absolute path.
  std::error_code ec;
  g_self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  // Used when the link in /proc cannot be read; a relative argv[0] is resolved against the current
  // directory.
  if (ec) g_self = std::filesystem::absolute(argv[0]).string();
  if (!StartEnvironment()) {
    std::fprintf(stderr, "com_bench: cannot start the server or the gateway\n");
    return 1;
  }
  ReportThousandClients();
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
