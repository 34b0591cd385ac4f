#pragma once
// The other person of a two-identity test: organization_peer running beside the tests in a
// process of its own (the security library holds one identity per process), driven by one JSON
// command per line.

#include "tests/sync/server_road_fixture.h"

#include <QFile>
#include <QProcess>

namespace quorvane::test {

class PeerProcess {
public:
    // `program`: the helper to run, from the folder of the built programs.
    PeerProcess(const QString& origin, const QByteArray& caPem, const QString& program = QStringLiteral("organization_peer"))
    {
        QFile ca(m_files.file(QStringLiteral("ca.pem")));
        if (!ca.open(QIODevice::WriteOnly) || ca.write(caPem) != caPem.size())
            throw std::runtime_error("cannot write the authority");
        ca.close();
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(binaryDir() + QLatin1Char('/') + program,
                        {origin, ca.fileName(), m_data.path(), binaryDir()});
        if (!m_process.waitForStarted())
            throw std::runtime_error("the peer did not start");
    }

    ~PeerProcess()
    {
        m_process.write("{\"cmd\":\"quit\"}\n");
        if (!m_process.waitForFinished())
            m_process.kill();
    }

    // Sends one command and returns its answer line.
    JsonObject send(const JsonObject& command)
    {
        m_process.write((jsonEncode(command) + QLatin1Char('\n')).toUtf8());
        // The event loop carries the line over and the answer back.
        while (!m_process.canReadLine()) {
            if (m_process.state() != QProcess::Running)
                throw std::runtime_error("the peer ended");
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return strictJsonDecode(QString::fromUtf8(m_process.readLine()), 64).toObject();
    }

private:
    TempDataDir m_files;
    TempDataDir m_data;
    QProcess m_process;
};

}  // namespace quorvane::test
