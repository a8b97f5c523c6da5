#include "admin/main_sheet.h"

#include <QDialogButtonBox>
#include <QLayout>
#include <QPushButton>

#include "admin/data_pages.h"
#include "admin/list_widgets.h"
#include "admin/service_widgets.h"
#include "admin/settings_widgets.h"
#include "admin/strings.h"
#include "admin/widget_helpers.h"
#include "foundation/app/about_dlg.h"
#include "foundation/app/program_icon.h"

namespace merrowtide::admin {

MainSheet::MainSheet(AdminContext& context, service::ServiceManager* services, QWidget* parent)
    : PropertySheet(Q(LoadString(kIdCaption)), true, parent) {
  setWindowIcon(ProgramIcon());
  for (SheetPage page : ComposeMainSheet(context.db.IsOpen(), context.db.GetDatabaseType(),
                                         services != nullptr)) {
    switch (page) {
      case SheetPage::General:
        AddPage(new GeneralPage(context));
        break;
      case SheetPage::MailingLists:
        AddPage(new MailingListsPage(context));
        break;
      case SheetPage::DataPages:
        AddDataPages(*this, context);
        break;
      case SheetPage::Advanced:
        AddPage(new AdvancedPage(context));
        break;
      case SheetPage::DatabaseSecurity:
        AddPage(new DatabaseSecurityPage(context));
        break;
      case SheetPage::Maintenance:
        AddPage(new MaintenancePage(context));
        break;
      case SheetPage::Service:
        AddPage(new ServicePage(*services));
        break;
    }
  }
  // The system menu's About item, as a button beside OK (window managers own the menu here). On
  // a button its menu mnemonic, Alt+A, would take the pages' "&Add..." and "&Administrator
  // Account": the button answers to Alt+B, which no page uses.
  if (auto* box = findChild<QDialogButtonBox*>()) {
    QString text = Q(LoadString(kIdAbout));
    text.replace("&About", "A&bout");
    QPushButton* about = box->addButton(text, QDialogButtonBox::HelpRole);
    connect(about, &QPushButton::clicked, this, [this] {
      CAboutDlg dlg(this, "Merrowtide Setup");
      dlg.exec();
    });
  }
}

void MainSheet::Raise() {
  if (isMinimized()) showNormal();
  raise();
  activateWindow();
}

}  // namespace merrowtide::admin
