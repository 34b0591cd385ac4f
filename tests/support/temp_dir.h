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

// The folder that holds the built programs and libraries (the security library, data/app.so):
// $QUORVANE_BIN_DIR when set, else the test program's own folder (tests are built beside them).
QString binaryDir();

}  // namespace quorvane::test
