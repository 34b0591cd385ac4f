#include "app/interface/single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

namespace quorvane {

namespace {

const QByteArray kRequest = "show\n";
const QByteArray kAnswer = "ok\n";
constexpr int kConnectMs = 1000;
constexpr int kAnswerMs = 3000;

QString folderIdentity(const QString& dataFolder)
{
    const QFileInfo info(dataFolder);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

}  // namespace

QString SingleInstance::serverName(const QString& dataFolder)
{
    const QByteArray digest =
        QCryptographicHash::hash(folderIdentity(dataFolder).toUtf8(), QCryptographicHash::Sha256).toHex().left(32);
    const QString name = QStringLiteral("quorvane-") + QString::fromLatin1(digest);
#ifdef Q_OS_UNIX
    // The runtime folder belongs to the user alone; the shared temporary folder is the fallback.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir())
        return QDir(runtime).filePath(name);
#endif
    return name;
}

bool SingleInstance::handOver(const QString& dataFolder)
{
    QLocalSocket socket;
    socket.connectToServer(serverName(dataFolder));
    if (!socket.waitForConnected(kConnectMs))
        return false;
    socket.write(kRequest);
    if (!socket.waitForBytesWritten(kAnswerMs))
        return false;
    QByteArray answer;
    while (answer.size() < kAnswer.size() && socket.waitForReadyRead(kAnswerMs))
        answer += socket.readAll();
    return answer.startsWith(kAnswer);
}

SingleInstance::SingleInstance(const QString& dataFolder, QObject* parent)
    : QObject(parent), m_server(new QLocalServer(this))
{
    const QString name = serverName(dataFolder);
    QLocalServer::removeServer(name);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    m_server->listen(name);
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::serveConnection);
}

bool SingleInstance::listening() const
{
    return m_server->isListening();
}

void SingleInstance::serveConnection()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // Anything but the one short request is dropped.
            if (socket->bytesAvailable() < kRequest.size())
                return;
            const QByteArray request = socket->read(kRequest.size());
            if (request == kRequest) {
                Q_EMIT activationRequested();
                socket->write(kAnswer);
                socket->flush();
            }
            socket->disconnectFromServer();
        });
    }
}

}  // namespace quorvane
