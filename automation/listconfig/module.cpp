// What the library serves through its in-process server exports (platform/com/inproc_server.h):
// the class ListServerConfig, and its type library, which stays registered when the class is
// removed.
#include "automation/listconfig/list_server_config.h"
#include "platform/com/inproc_server.h"

namespace merrowtide::com {

const InprocServer& ThisInprocServer() {
  static const InprocServer server{
      .clsid = CLSID_ListServerConfig,
      .description = "ListServerConfig Class",
      .progId = kListServerConfigProgId1,
      .versionIndependentProgId = kListServerConfigProgId,
      .module = &listconfig::Module(),
      .classObject = &NewClassObject<listconfig::CListServerConfig>,
      .typeLib = InprocTypeLib{LIBID_RUDDOCKLib, "Ruddock 2.0 Type Library", TypeLibOnUnregister::Keep},
  };
  return server;
}

}  // namespace merrowtide::com
