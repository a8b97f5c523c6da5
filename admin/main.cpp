// MerrowtideSetup: the administration program. One copy per user; the program's own database
// connection, the configuration component bound by its ProgID, and the modal main sheet.
#include <QApplication>
#include <QMessageBox>

#include "admin/admin_context.h"
#include "admin/component.h"
#include "admin/main_sheet.h"
#include "admin/qt_prompter.h"
#include "admin/single_instance.h"
#include "datastore/merrowtidedb.h"
#include "platform/service/service_manager.h"

int main(int argc, char** argv) {
  using namespace merrowtide::admin;
  QApplication app(argc, argv);

  SingleInstance instance;
  if (instance.AskRunningCopy()) return 0;

  CMerrowtideDatabaseManager db;
  // The sheet and its pages look at whether the connection is open.
  (void)db.Open();

  merrowtide::com::ComPtr<IListServerConfig> config;
  HRESULT hr = S_OK;
  if (!BindListServerConfig(kComponentText, &config, &hr)) {
    QMessageBox box(QMessageBox::NoIcon, "Merrowtide Setup", "Failed to load Ruddock!",
                    QMessageBox::Ok);
    box.exec();
    return 1;
  }

  QtPrompter prompter;
  AdminContext context{db, config.get(), prompter};
  std::unique_ptr<merrowtide::service::ServiceManager> services =
      merrowtide::service::CreateServiceManager();
  MainSheet sheet(context, services.get());
  prompter.SetParent(&sheet);
  instance.Listen([&sheet] { sheet.Raise(); });
  sheet.exec();
  return 0;
}
