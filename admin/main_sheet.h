// The main sheet "Merrowtide Setup": its pages chosen by the state of the program's database
// (ComposeMainSheet), an About button, and OK, Cancel and Apply.
#pragma once

#include "admin/admin_context.h"
#include "admin/property_sheet.h"
#include "platform/service/service_manager.h"

namespace merrowtide::admin {

class MainSheet : public PropertySheet {
 public:
  // services may be null: then the sheet has no Service page.
  MainSheet(AdminContext& context, service::ServiceManager* services, QWidget* parent = nullptr);

  // Brings the sheet forward (a second copy of the program asked).
  void Raise();
};

}  // namespace merrowtide::admin
