#include "app/core/data_folder_lock.h"

#include "base/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quorvane {

namespace {

constexpr char kLockFileName[] = "quorvane.lock";

}  // namespace

#ifdef _WIN32

DataFolderLock::DataFolderLock(const QString& folder)
{
    const QString path = QDir::toNativeSeparators(QDir(folder).filePath(QLatin1String(kLockFileName)));
    // No sharing: a second open of the file fails while this handle lives.
    HANDLE handle = CreateFileW(reinterpret_cast<const wchar_t*>(path.utf16()), GENERIC_READ | GENERIC_WRITE, 0,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_SHARING_VIOLATION)
            throw StateError(QString::fromLatin1(kDataFolderInUse));
        throw StateError(QStringLiteral("Cannot open the lock file ") + path);
    }
    m_handle = handle;
}

DataFolderLock::~DataFolderLock()
{
    if (m_handle)
        CloseHandle(static_cast<HANDLE>(m_handle));
}

#else

DataFolderLock::DataFolderLock(const QString& folder)
{
    const QByteArray path = QFile::encodeName(QDir(folder).filePath(QLatin1String(kLockFileName)));
    m_fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd < 0)
        throw StateError(QStringLiteral("Cannot open the lock file ") + QFile::decodeName(path));
    // flock, not fcntl: its lock belongs to this open file, so a second store in the same process
    // is refused too, and closing some other descriptor of the file does not drop it.
    int locked;
    do {
        locked = ::flock(m_fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        const int error = errno;
        ::close(m_fd);
        m_fd = -1;
        if (error == EWOULDBLOCK)
            throw StateError(QString::fromLatin1(kDataFolderInUse));
        throw StateError(QStringLiteral("Cannot lock the data folder ") + folder);
    }
}

DataFolderLock::~DataFolderLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

#endif

bool createOwnerFolder(const QString& folder)
{
#ifndef _WIN32
    // QDir::mkpath gives the parents it makes the umask's mode, and a umask of 000 leaves the
    // folders above the vault open to every user (who could then swap the vault's folder). Each
    // missing folder is made here, top down, with the owner's bits only.
    const QString path = QDir::cleanPath(QDir(folder).absolutePath());
    QStringList missing;
    for (QString step = path; !QFileInfo::exists(step);) {
        missing.prepend(step);
        const QString parent = QFileInfo(step).path();
        if (parent == step)
            break;
        step = parent;
    }
    for (const QString& step : missing) {
        // Another process may make the same folder meanwhile; what counts is that it is there.
        if (::mkdir(QFile::encodeName(step).constData(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return QFileInfo(path).isDir();
#else
    return QDir().mkpath(folder);
#endif
}

void restrictToOwner(const QString& folder, const QStringList& files)
{
#ifndef _WIN32
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QDir dir(folder);
    for (const QString& name : files) {
        const QString path = dir.filePath(name);
        if (QFile::exists(path))
            QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
#else
    Q_UNUSED(folder);
    Q_UNUSED(files);
#endif
}

}  // namespace quorvane
