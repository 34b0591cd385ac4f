#include "tests/support/temp_dir.h"

#include <QCoreApplication>
#include <QDir>

namespace quorvane::test {

TempDataDir::TempDataDir() : m_dir(QDir::tempPath() + QStringLiteral("/quorvane-test-XXXXXX")), m_path(m_dir.path()) {}

QString TempDataDir::file(const QString& name) const
{
    return QDir(m_path).filePath(name);
}

QString binaryDir()
{
    const QByteArray fromEnv = qgetenv("QUORVANE_BIN_DIR");
    if (!fromEnv.isEmpty())
        return QString::fromLocal8Bit(fromEnv);
    return QCoreApplication::applicationDirPath();
}

}  // namespace quorvane::test
