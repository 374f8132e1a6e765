/*
 * Runs the local-socket side of single-instance handling with Qt. endpoint_name derives a
 * per-user, per-data-folder name from an identifier. hand_over connects as a client, sends the
 * arguments and working directory as one JSON line, and waits for the reply. listen serves that
 * name, replacing a stale socket once. Each complete line it receives is answered with "ok",
 * parsed and passed to the handler, and release closes the server.
 */
#include "platform/single_instance.hpp"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>

#include "common/system_text.hpp"
#include "platform/known_folders.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace vexo::platform {

std::string SingleInstance::endpoint_name(const std::string& identifier) {
  std::string scope;
  if (auto dir = local_app_data_dir()) scope = path_to_utf8(*dir);
#ifndef _WIN32
  // The data folder is empty when it cannot be found, so the hash then depends only on the uid.
  scope += "|" + std::to_string(::getuid());
#endif
  QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(scope), QCryptographicHash::Sha256);
  // The first 16 hex digits of the SHA-256 of the scope, e.g. "vexo" gives "vexo-si-" followed by
  // 16 hex digits.
  return identifier + "-si-" + digest.toHex().left(16).toStdString();
}

bool SingleInstance::hand_over(const std::string& name, const std::vector<std::string>& args,
                               const std::string& cwd) {
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(name));
  // No listener within one second means false.
  if (!socket.waitForConnected(1000)) return false;
  QJsonArray list;
  for (const auto& a : args) list.append(QString::fromStdString(a));
  QJsonObject msg{{"args", list}, {"cwd", QString::fromStdString(cwd)}};
  socket.write(QJsonDocument(msg).toJson(QJsonDocument::Compact) + "\n");
  socket.flush();
  // The result is true once connected, whether or not the "ok" reply arrives within two seconds.
  socket.waitForBytesWritten(2000);
  // Wait for the first instance to read it, so the hand-over is not lost when we exit.
  socket.waitForReadyRead(2000);
  socket.disconnectFromServer();
  return true;
}

SingleInstance::SingleInstance(std::string name, Handler handler)
    : name_(std::move(name)), handler_(std::move(handler)) {}

SingleInstance::~SingleInstance() { release(); }

bool SingleInstance::listen(std::string* error) {
  // Parented to this object; release deletes it earlier and clears the pointer.
  server_ = new QLocalServer(this);
  // UserAccessOption limits connections to the same user.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  QString qname = QString::fromStdString(name_);
  if (!server_->listen(qname)) {
    // A socket left behind by a crashed instance: nobody answered hand_over, so remove it.
    QLocalServer::removeServer(qname);
    if (!server_->listen(qname)) {
      if (error) *error = server_->errorString().toStdString();
      return false;
    }
  }
  QObject::connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* s = server_->nextPendingConnection()) {
      QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      QObject::connect(s, &QLocalSocket::readyRead, this, [this, s] {
        // Nothing is read until a whole line is there; readLine takes at most 1 MiB. Invalid JSON
        // gives an empty object, so the handler still runs with no args and an empty cwd.
        if (!s->canReadLine()) return;
        QByteArray line = s->readLine(1 << 20);
        s->write("ok\n");
        s->flush();
        QJsonObject msg = QJsonDocument::fromJson(line).object();
        std::vector<std::string> args;
        for (const auto& v : msg.value("args").toArray()) args.push_back(v.toString().toStdString());
        if (handler_) handler_(std::move(args), msg.value("cwd").toString().toStdString());
      });
    }
  });
  return true;
}

void SingleInstance::release() {
  // Clearing server_ makes a second call, such as the one from the destructor, do nothing.
  if (server_) {
    server_->close();
    delete server_;
    server_ = nullptr;
  }
}

}  // namespace vexo::platform
