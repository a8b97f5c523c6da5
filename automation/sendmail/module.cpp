// What the library serves through its in-process server exports (platform/com/inproc_server.h):
// the class SendMail, and its type library, which unregistration removes again.
#include "automation/sendmail/send_mail.h"
#include "platform/com/inproc_server.h"

namespace merrowtide::com {

const InprocServer& ThisInprocServer() {
  static const InprocServer server{
      .clsid = CLSID_SendMail,
      .description = "SendMail Class",
      .progId = kSendMailProgId1,
      .versionIndependentProgId = kSendMailProgId,
      .module = &sendmail::Module(),
      .classObject = &NewClassObject<sendmail::CSendMail>,
      .typeLib = InprocTypeLib{LIBID_ZINTWEBLib, "ZintWeb 1.0 Type Library", TypeLibOnUnregister::Remove},
  };
  return server;
}

}  // namespace merrowtide::com
