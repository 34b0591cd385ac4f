#pragma once
// SingleInstance: one running window per data folder. The start that holds the folder serves a
// local socket named from the folder; a later start on the same folder hands over to it (the
// running window comes forward) and ends instead of opening the vault a second time. The folder's
// lock (DataFolderLock) decides who holds it; the socket only carries the request to come forward.
// Interface thread only.

#include <QObject>
#include <QString>

class QLocalServer;

namespace quorvane {

class SingleInstance : public QObject {
    Q_OBJECT

public:
    // The socket name of `dataFolder`: a digest of its path, in the user's runtime folder where
    // the platform has one.
    static QString serverName(const QString& dataFolder);
    // Asks the running instance of `dataFolder` to come forward; true when it answered. Used at
    // start-up, before the event loop runs: waits briefly on the local socket.
    static bool handOver(const QString& dataFolder);

    // Serves hand-overs for `dataFolder`. Only the holder of the folder's lock serves, so a
    // socket left behind by an instance that crashed is replaced.
    explicit SingleInstance(const QString& dataFolder, QObject* parent = nullptr);
    bool listening() const;

Q_SIGNALS:
    // Another start on this data folder asked the running window to come forward.
    void activationRequested();

private:
    void serveConnection();

    QLocalServer* m_server;
};

}  // namespace quorvane
