// The one QApplication of a test process, made on first use (offscreen in the tests' environment).
#pragma once

#include <QApplication>

namespace merrowtide::admin::test {

inline QApplication* EnsureQtApplication() {
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) return app;
  static int argc = 1;
  static char name[] = "admin_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return app;
}

}  // namespace merrowtide::admin::test
