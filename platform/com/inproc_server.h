// The four exports of an in-process server library with one creatable class, written once:
// a library links the object library mt_inproc_entry (inproc_entry.cpp), which puts the exports
// into it, and describes itself by defining ThisInprocServer().
//
//   DllGetClassObject    a new class object for the class; E_POINTER for a null out,
//                        CLASS_E_CLASSNOTAVAILABLE for any other CLSID.
//   DllCanUnloadNow      S_OK when the module counts no live object and no lock, else S_FALSE.
//   DllRegisterServer    the class keys (the library's own path as its in-process server,
//                        threading model "Apartment"), then the type library's key; the first
//                        failure is the answer.
//   DllUnregisterServer  removes the class keys and, where the description says so, the type
//                        library's key; always S_OK (missing keys are fine).
#pragma once

#include <optional>

#include "platform/com/class_factory.h"
#include "platform/com/guid.h"
#include "platform/com/hresult.h"

namespace merrowtide::com {

// Whether DllUnregisterServer also removes the type library's key or leaves it registered;
// each library says which (the two components differ).
enum class TypeLibOnUnregister { Remove, Keep };

struct InprocTypeLib {
  GUID libid;
  const char* helpText;  // "ZintWeb 1.0 Type Library"
  TypeLibOnUnregister onUnregister;
};

struct InprocServer {
  CLSID clsid;
  const char* description;               // "SendMail Class"
  const char* progId;                    // versioned: "ZintWeb.SendMail.1"
  const char* versionIndependentProgId;  // "ZintWeb.SendMail"
  ModuleCount* module;                   // the library's live objects and server locks
  // A new class object of the class, asked for iid (see NewClassObject).
  HRESULT (*classObject)(ModuleCount* module, REFIID iid, void** out);
  std::optional<InprocTypeLib> typeLib;  // none: the library registers no type library
};

// The class object of a class whose every instance is made new (ClassFactory<T>).
template <class T>
HRESULT NewClassObject(ModuleCount* module, REFIID iid, void** out) {
  return MakeObject<ClassFactory<T>>(module)->QueryInterface(iid, out);
}

// Defined by each library that links mt_inproc_entry: the server it is.
const InprocServer& ThisInprocServer();

}  // namespace merrowtide::com
