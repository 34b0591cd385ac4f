#pragma once
// DataFolderLock: keeps one data folder to one store. Every save deletes the rows that its own
// memory does not account for, so a second store writing the same database would silently drop
// the first one's records. The lock is an exclusive, non-waiting lock on "quorvane.lock" in the
// folder; the operating system releases it when its holder ends, however it ends. Any thread;
// the object only owns the open lock file.

#include <QString>

namespace quorvane {

// The sentence of a data folder that another store (another running window) holds.
inline constexpr char kDataFolderInUse[] =
    "Velmaris is already running with this vault. Use the open window, or close it and try again.";

class DataFolderLock {
public:
    // Takes the lock of `folder`, which must exist. Throws StateError(kDataFolderInUse) when
    // another holder has it, in this process or another, and StateError when the lock file
    // cannot be opened.
    explicit DataFolderLock(const QString& folder);
    ~DataFolderLock();
    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;

private:
#ifdef _WIN32
    void* m_handle = nullptr;
#else
    int m_fd = -1;
#endif
};

// Creates `folder` and each of its missing parents, every one readable, writable and searchable
// by its owner only (0700 whatever the umask); folders that exist are left as they are. True when
// the folder exists afterwards.
bool createOwnerFolder(const QString& folder);

// Makes the folder, and the files given that exist in it, readable and writable by their owner
// only (0700 and 0600). Other users of the machine must not read a vault or its write-ahead log.
void restrictToOwner(const QString& folder, const QStringList& files);

}  // namespace quorvane
