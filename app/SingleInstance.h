#pragma once

#include <QString>
#include <functional>
#include <memory>

class QLocalServer;

namespace fernpaste::app {

// One running program per user. The first launch listens on a local socket in the user's
// runtime folder; a later launch connects to it, which asks the first to show its window.
class SingleInstance {
public:
    // Null when another instance answered (and has been asked to re-open).
    static std::unique_ptr<SingleInstance> claim(const QString& socketPath);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Runs on the main thread for every later launch.
    std::function<void()> onReopen;

    // The socket's place: the per-user runtime folder (created private when missing).
    static QString defaultSocketPath();

    // Serves re-open requests on a socket that already listens; claim() makes it.
    explicit SingleInstance(std::unique_ptr<QLocalServer> server);

private:
    std::unique_ptr<QLocalServer> server_;
};

} // namespace fernpaste::app
