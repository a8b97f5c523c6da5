// One copy of the program per user and instance root: the first copy listens on a local socket named for the user;
// a second copy that reaches it asks it to bring its window forward and ends without a window.
#pragma once

#include <QString>
#include <functional>
#include <memory>

class QLocalServer;

namespace merrowtide::admin {

class SingleInstance {
 public:
  // name: the socket's name (one per user by default).
  explicit SingleInstance(QString name = DefaultName());
  ~SingleInstance();

  // True when another copy runs and was asked to come forward; false when this copy is the
  // first, and then it listens and calls raise whenever a later copy asks.
  bool AskRunningCopy();
  void Listen(std::function<void()> raise);

  static QString DefaultName();

 private:
  QString name_;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace merrowtide::admin
