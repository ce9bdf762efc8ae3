/*
 * Makes a launch either hand over to a running instance or become the one that listens. claim()
 * tries the socket as a client first and returns null if someone answers. Otherwise it listens and
 * wraps the server, whose incoming connections then become onReopen calls.
 */
#include "app/SingleInstance.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

namespace fernpaste::app {

namespace {

// The connection itself is the request: the listening side closes each peer without reading the
// text. Connecting and writing may each block for up to two seconds.
bool askRunningInstance(const QString& socketPath) {
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(2000))
        return false;
    socket.write("show\n");
    socket.waitForBytesWritten(2000);
    socket.disconnectFromServer();
    return true;
}

} // namespace

QString SingleInstance::defaultSocketPath() {
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) +
           QStringLiteral("/fernpaste.socket");
}

std::unique_ptr<SingleInstance> SingleInstance::claim(const QString& socketPath) {
    if (askRunningInstance(socketPath))
        return nullptr;
    auto server = std::make_unique<QLocalServer>();
    // Access options apply when the socket is created, so they must be set before listen().
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(socketPath)) {
        // Two launches at once: the other one may have just won the race.
        if (server->serverError() == QAbstractSocket::AddressInUseError &&
            askRunningInstance(socketPath))
            return nullptr;
        // Nobody answers: a socket file left by a program that died.
        QLocalServer::removeServer(socketPath);
        server->listen(socketPath);
    }
    return std::make_unique<SingleInstance>(std::move(server));
}

SingleInstance::SingleInstance(std::unique_ptr<QLocalServer> server) : server_(std::move(server)) {
    QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] {
        // One signal can stand for several waiting connections, so the loop runs until none is
        // left.
        while (QLocalSocket* const peer = server_->nextPendingConnection()) {
            peer->disconnectFromServer();
            peer->deleteLater();
            // Tested on each call because the owner assigns onReopen only after claim() has
            // returned.
            if (onReopen)
                onReopen();
        }
    });
}

SingleInstance::~SingleInstance() = default;

} // namespace fernpaste::app
