// Creating objects: by CLSID or ProgID, in this process (a registered shared library), from a
// server process on this computer (its Unix socket), or on another computer through that
// computer's remote-access gateway.
//
// Registry layout (HKEY_CLASSES_ROOT, i.e. HKLM\Software\Classes):
//   <ProgID>\CLSID = {clsid}                      <ProgID>\CurVer = <versioned ProgID>
//   CLSID\{clsid}\InprocServer32 = /abs/lib.so    (ThreadingModel)
//   CLSID\{clsid}\LocalServer32 = /abs/program    (AppID)
//   CLSID\{clsid}\ProgID, \VersionIndependentProgID, \Programmable
//
// A server program is never started on demand: a local class is reached only while its server
// runs (CO_E_SERVER_EXEC_FAILURE otherwise).
//
// An in-process server library exports, with C linkage:
//   HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out);
//   HRESULT DllCanUnloadNow();  HRESULT DllRegisterServer();  HRESULT DllUnregisterServer();
// It is loaded only from an absolute path. CoFreeUnusedLibraries lets go of a library whose
// DllCanUnloadNow says S_OK (glibc may keep it mapped, as it does for libraries with unique
// symbols, which C++ inline statics make).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <memory>

#include "platform/com/byte_stream.h"
#include "platform/com/class_factory.h"
#include "platform/com/unknown.h"

constexpr uint32_t CLSCTX_INPROC_SERVER = 0x1;
constexpr uint32_t CLSCTX_INPROC_HANDLER = 0x2;
constexpr uint32_t CLSCTX_LOCAL_SERVER = 0x4;
constexpr uint32_t CLSCTX_REMOTE_SERVER = 0x10;
constexpr uint32_t CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
constexpr uint32_t CLSCTX_ALL = 0x17;

namespace merrowtide::com {

// Tries the contexts in the order in-process, local server; CLSCTX_REMOTE_SERVER alone is not
// enough without a computer name (use CoCreateInstanceEx). Results: REGDB_E_CLASSNOTREG when the
// class is registered nowhere, CO_E_SERVER_EXEC_FAILURE when its server does not run,
// CO_E_DLLNOTFOUND / CO_E_ERRORINDLL for a library that cannot be loaded.
[[nodiscard]] HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, uint32_t clsctx,
                                       REFIID iid, void** out);

struct ServerInfo {
  // "" for this computer; otherwise a name configured for the gateway, or "host:port".
  std::string name;
};
struct MultiQI {
  const IID* iid = nullptr;
  IUnknown* itf = nullptr;  // receives a reference on success
  HRESULT hr = S_OK;
};
// With a computer name, activation goes through that computer's gateway; every requested
// interface is asked for. Returns S_OK when all were answered, CO_S_NOTALLINTERFACES (0x00080012)
// when some were, E_NOINTERFACE when none.
[[nodiscard]] HRESULT CoCreateInstanceEx(REFCLSID clsid, IUnknown* outer, uint32_t clsctx,
                                         const ServerInfo* server, std::span<MultiQI> results);
constexpr HRESULT CO_S_NOTALLINTERFACES = 0x00080012;

template <class I>
[[nodiscard]] HRESULT CreateInstance(REFCLSID clsid, uint32_t clsctx, ComPtr<I>* out) {
  return CoCreateInstance(clsid, nullptr, clsctx, IidOf<I>(), out->put_void());
}

// An in-process class object (the library is loaded and asked with DllGetClassObject).
[[nodiscard]] HRESULT CoGetClassObject(REFCLSID clsid, uint32_t clsctx, REFIID iid, void** out);

// ProgID to CLSID through HKCR (a version-independent ProgID follows CurVer when it has no CLSID
// of its own). CO_E_CLASSSTRING for an unknown ProgID.
[[nodiscard]] HRESULT CLSIDFromProgID(const std::string& progId, CLSID* out);
[[nodiscard]] HRESULT ProgIDFromCLSID(REFCLSID clsid, std::string* out);
// "{...}" strings are taken as CLSIDs, anything else as a ProgID.
[[nodiscard]] HRESULT CLSIDFromString(const std::string& text, CLSID* out);

// Unloads the libraries whose DllCanUnloadNow answers S_OK.
void CoFreeUnusedLibraries();

// ---- Registration ------------------------------------------------------------------------

struct ClassRegistration {
  CLSID clsid;
  std::string description;            // "ServerStatus Class"
  std::string progId;                 // versioned: "Merrowtide.ServerStatus.1" ("" for none)
  std::string versionIndependentProgId;  // "Merrowtide.ServerStatus" ("" for none)
  std::string inprocServer;           // absolute library path, or "" for a local server
  std::string threadingModel;         // "Apartment" for in-process classes
  std::string localServer;            // absolute program path, or ""
  std::string appId;                  // "{...}" for local servers, or ""
};

// Writes the class keys, replacing the CLSID key whole. REGDB_E_WRITEREGDB when the registry
// refuses a write.
[[nodiscard]] HRESULT RegisterClassKeys(const ClassRegistration& reg);
// Removes the two ProgID keys and the class key; the CLSID key itself stays. Missing keys are
// not an error.
[[nodiscard]] HRESULT UnregisterClassKeys(const ClassRegistration& reg);

// A type library's key, TypeLib\{libid}\1.0 with its help text, FLAGS, HELPDIR and the library
// path: our libraries describe themselves by their own member tables, so the library is its own
// type library. REGDB_E_WRITEREGDB when the registry refuses a write.
[[nodiscard]] HRESULT RegisterTypeLibKey(const GUID& libid, const std::string& helpText,
                                         const std::string& libraryPath);
// Removes TypeLib\{libid} and everything under it; a missing key is not an error.
void UnregisterTypeLibKey(const GUID& libid);

// The absolute path of the shared object or program that contains address (for a library's
// DllRegisterServer to name itself).
std::string ModulePathOf(const void* address);

// Loads a library and runs its DllRegisterServer / DllUnregisterServer.
[[nodiscard]] HRESULT RegisterServerLibrary(const std::string& path);
[[nodiscard]] HRESULT UnregisterServerLibrary(const std::string& path);

// ---- Remote activation hook -----------------------------------------------------------------

// Connects to the named computer's gateway, authenticates and asks it for clsid's server; on
// success *stream is a connected stream that speaks the object protocol. Installed by the
// remote-access client library; without it, remote activation fails with E_NOTIMPL.
using RemoteActivator = HRESULT (*)(const std::string& computer, REFCLSID clsid,
                                    std::unique_ptr<ByteStream>* stream);
void SetRemoteActivator(RemoteActivator activator);

}  // namespace merrowtide::com
