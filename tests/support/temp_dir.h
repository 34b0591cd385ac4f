#pragma once
// A fresh data folder per test, removed with its contents when the fixture ends.

#include <QString>
#include <QTemporaryDir>

namespace quorvane::test {

class TempDataDir {
public:
    TempDataDir();
    const QString& path() const { return m_path; }
    QString file(const QString& name) const;

private:
    QTemporaryDir m_dir;
    QString m_path;
};

// The folder that holds the built programs and libraries (the security library, data/app.so).
QString binaryDir();

}  // namespace quorvane::test
