#include "admin/single_instance.h"

#include "platform/paths/paths.h"

#include <unistd.h>

#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>

namespace merrowtide::admin {

namespace {
constexpr int kConnectMs = 1000;
}

SingleInstance::SingleInstance(QString name) : name_(std::move(name)) {}
SingleInstance::~SingleInstance() = default;

QString SingleInstance::DefaultName() {
  // One per user and instance root: a private instance (make run, tests) has its own program.
  const QByteArray root = QByteArray::fromStdString(RootDir());
  return QString("MerrowtideSetup-%1-%2")
      .arg(static_cast<qulonglong>(::getuid()))
      .arg(QString::fromLatin1(QCryptographicHash::hash(root, QCryptographicHash::Sha1).toHex().left(12)));
}

bool SingleInstance::AskRunningCopy() {
  QLocalSocket socket;
  socket.connectToServer(name_);
  if (!socket.waitForConnected(kConnectMs)) return false;
  socket.write("raise\n");
  socket.waitForBytesWritten(kConnectMs);
  socket.disconnectFromServer();
  return true;
}

void SingleInstance::Listen(std::function<void()> raise) {
  server_ = std::make_unique<QLocalServer>();
  // Only this user may ask (the socket lives in the user's runtime folder as well).
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(name_)) {
    // A socket left by a copy that crashed: nobody answered on it, so it may go.
    QLocalServer::removeServer(name_);
    if (!server_->listen(name_)) return;
  }
  QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this, raise] {
    while (QLocalSocket* peer = server_->nextPendingConnection()) {
      QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      raise();
    }
  });
}

}  // namespace merrowtide::admin
