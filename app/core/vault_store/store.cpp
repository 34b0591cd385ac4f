// Construction, start-up, owned engines and the plain getters of VaultStore.
#include "app/core/vault_store.h"

#include "base/clock.h"
#include "base/errors.h"
#include "app/core/data_folder_lock.h"
#include "app/core/key_store.h"
#include "app/core/local_database.h"
#include "app/core/local_identity_hello.h"
#include "app/core/security.h"
#include "app/core/vault_engines.h"
#include "app/core/vault_store/internal.h"

#include <QDir>
#include <QStandardPaths>

#include <sodium.h>

namespace quorvane {

namespace {

// The company and product names of the executable's version resource name the data folder.
constexpr char kCompanyName[] = "Velmaris";
constexpr char kProductName[] = "Quorvane";

const char* const kSchema[] = {
    "PRAGMA journal_mode=WAL",
    "CREATE TABLE IF NOT EXISTS identity (id INTEGER PRIMARY KEY CHECK(id=1), payload TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS objects (id TEXT PRIMARY KEY, envelope TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS remote_states (origin TEXT PRIMARY KEY, payload TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS local_unlock (id INTEGER PRIMARY KEY CHECK(id=1), payload TEXT NOT NULL)",
};

// The columns that the store reads from each of its tables: a file whose tables lack them (tables
// renamed into each other, a foreign file) is damaged, and is said to be so before any statement
// fails with SQLite's own text on a column it cannot find.
struct TableColumns {
    const char* table;
    QStringList columns;
};
const TableColumns kTableColumns[] = {
    {"identity", {QStringLiteral("id"), QStringLiteral("payload")}},
    {"objects", {QStringLiteral("id"), QStringLiteral("envelope")}},
    {"remote_states", {QStringLiteral("origin"), QStringLiteral("payload")}},
    {"local_unlock", {QStringLiteral("id"), QStringLiteral("payload")}},
};

void checkTables(LocalDatabase& database)
{
    for (const TableColumns& expected : kTableColumns) {
        QStringList found;
        for (const QStringList& row : database.query("SELECT name FROM pragma_table_info(?1)",
                                                     {QString::fromLatin1(expected.table)}))
            found.append(row.value(0));
        for (const QString& column : expected.columns)
            if (!found.contains(column))
                throw StateError(QStringLiteral("The local database is damaged: its tables are not those of a vault."));
    }
}

// A damaged page can hide a row from SQLite's lookup without any error. Before a missing
// identity row is taken to mean that there is no identity (and the user is offered to create
// one over the old vault), the file must pass SQLite's own check; a new, empty file does so at
// once.
void requireUndamaged(LocalDatabase& database)
{
    if (database.queryText("PRAGMA quick_check(1)") != QLatin1String("ok"))
        throw StateError(QStringLiteral("The local database is damaged: its file fails SQLite's own check."));
}

JsonObject objectRow(const QString& payload)
{
    const JsonValue decoded = strictJsonDecode(payload, 64);
    if (!decoded.isObject())
        throw TypeError(QStringLiteral("Stored payload is not a JSON object"));
    return decoded.toObject();
}

// The identity payload of a row that may be damaged. An unreadable row is still this device's
// identity: refusing to start would leave the user no way to the restore that replaces it, and
// reading it as no identity would offer to create a new one over the vault. It stands as an
// empty payload, which the unlock refuses with the damaged-identity sentence before anything
// else; the reader's own words go to the log only, as they mean nothing to the user.
JsonObject identityRow(const QString& payload)
{
    try {
        return objectRow(payload);
    } catch (const QuorvaneError& unreadable) {
        qWarning("Velmaris: the stored identity row cannot be read: %s", qPrintable(unreadable.message()));
        return JsonObject{};
    }
}

// The local Windows Hello enrolment of a row that may be damaged. The enrolment only spares the
// password: an unreadable one stands as none, so that the password still opens the vault, and
// its row stays as it is until a new enrolment writes over it.
std::optional<JsonObject> localUnlockRow(const QString& payload)
{
    try {
        return objectRow(payload);
    } catch (const QuorvaneError& unreadable) {
        qWarning("Velmaris: the stored Windows Hello enrolment cannot be read: %s", qPrintable(unreadable.message()));
        return std::nullopt;
    }
}

// The engines of a store built without any: no server workspace exists, so there is nothing to
// lock, restore or forget, and a server item cannot be written.
class NoEngines final : public VaultEngines {
public:
    PersonalSync& personalSync() override { throw unavailable(); }
    OrganizationConnections& organizationConnections() override { throw unavailable(); }
    void lockAll() override {}
    void lockPersonal() override {}
    QCoro::Task<> restore() override { co_return; }
    void forget(const QString&) override {}
    bool hasWorkspace(const QString&) const override { return false; }
    std::optional<qint64> itemRevision(const QString&, const QString&) const override { return std::nullopt; }
    QCoro::Task<> loadWorkspace(QString) override
    {
        throw StateError(QStringLiteral("Unlock this organization first"));
        co_return;
    }
    QCoro::Task<> writeItem(QString, QString, JsonObject, std::optional<qint64>, bool) override
    {
        throw StateError(QStringLiteral("Unlock this organization first"));
        co_return;
    }

private:
    static StateError unavailable() { return StateError(QStringLiteral("Server connections are not available")); }
};

}  // namespace

void store_detail::createSchema(LocalDatabase& database)
{
    for (const char* statement : kSchema)
        database.execute(statement);
    checkTables(database);
}

VaultStore::VaultStore(VaultStoreOptions options, QObject* parent)
    : QObject(parent),
      m_options(std::move(options)),
      m_security(std::make_unique<SecurityCore>(clock(), m_options.libraryFolder)),
      m_keyStore(m_options.keyStore ? m_options.keyStore : std::make_shared<SystemKeyStore>())
{
    newId();  // prepares the secure random source, or throws when there is none
    randombytes_buf(m_digestKey.data(), m_digestKey.size());
    m_engines = m_options.engines ? m_options.engines(*this) : nullptr;
    if (!m_engines)
        m_engines = std::make_unique<NoEngines>();
}

VaultStore::RowDigest VaultStore::rowDigest(const QString& text) const
{
    return rowDigest(m_digestKey, text);
}

VaultStore::RowDigest VaultStore::rowDigest(const std::array<unsigned char, 32>& key, const QString& text)
{
    RowDigest digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(text.constData()),
                       static_cast<unsigned long long>(text.size()) * sizeof(QChar), key.data(), key.size());
    return digest;
}

namespace {

// The digest key travels with each step as a copy of its own, zero-filled when the step goes:
// the worker may still hold a step after the store is gone.
struct DigestKey {
    std::array<unsigned char, 32> bytes;
    explicit DigestKey(const std::array<unsigned char, 32>& key) : bytes(key) {}
    DigestKey(const DigestKey& other) : bytes(other.bytes) {}
    DigestKey& operator=(const DigestKey&) = delete;
    ~DigestKey() { sodium_memzero(bytes.data(), bytes.size()); }
};

}  // namespace

std::function<void(JsonObject&)> VaultStore::plaintextDigestStep(std::shared_ptr<std::optional<RowDigest>> digest) const
{
    return [key = DigestKey(m_digestKey), digest = std::move(digest)](JsonObject& reply) {
        if (const JsonValue* plaintext = reply.find(QStringLiteral("plaintext")); plaintext && plaintext->isText())
            *digest = rowDigest(key.bytes, plaintext->toText());
    };
}

// Out of line: the engine interface is a complete type only here.
VaultStore::~VaultStore() = default;

QString VaultStore::defaultDataFolder()
{
#ifdef Q_OS_WIN
    // The roaming profile's application data, which follows the user between machines.
    QString roaming = qEnvironmentVariable("APPDATA");
    if (roaming.isEmpty())
        roaming = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
#else
    const QString roaming = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
#endif
    return QDir(roaming).filePath(QStringLiteral("%1/%2").arg(QLatin1String(kCompanyName), QLatin1String(kProductName)));
}

VaultStore::LockState VaultStore::lockState() const
{
    if (m_unlocked)
        return m_sampleMode ? LockState::Sample : LockState::Unlocked;
    return m_identity ? LockState::Locked : LockState::NoIdentity;
}

QString VaultStore::identityId() const
{
    if (m_identity) {
        const JsonValue value = m_identity->value(QStringLiteral("publicIdentity"));
        if (value.isText())
            return value.toText();
    }
    return QStringLiteral("Sample identity");
}

QString VaultStore::accountSecretStorageKey() const
{
    if (m_identity) {
        const JsonValue value = m_identity->value(QStringLiteral("accountSecretStorageKey"));
        if (value.isText())
            return value.toText();
    }
    return QStringLiteral("zr.accountSecret");
}

bool VaultStore::localHelloEnabled() const
{
    return m_localUnlock && m_localUnlock->value(QStringLiteral("publicIdentity")) == JsonValue(identityId());
}

SecurityCore& VaultStore::security()
{
    return *m_security;
}

KeyStore& VaultStore::keyStore()
{
    return *m_keyStore;
}

LocalIdentityHello& VaultStore::localHello()
{
    if (!m_localHello)
        m_localHello = std::make_unique<LocalIdentityHello>(*m_security, m_options.channel);
    return *m_localHello;
}

PersonalSync& VaultStore::personalSync()
{
    return m_engines->personalSync();
}

OrganizationConnections& VaultStore::organizationConnections()
{
    return m_engines->organizationConnections();
}

Clock& VaultStore::clock() const
{
    return m_options.clock ? *m_options.clock : Clock::system();
}

void VaultStore::initialize()
{
    const QString folder = m_options.dataFolder.isEmpty() ? defaultDataFolder() : m_options.dataFolder;
    if (!createOwnerFolder(folder))
        throw StateError(QStringLiteral("Cannot create the data folder ") + folder);
    restrictToOwner(folder, {});
    auto folderLock = std::make_unique<DataFolderLock>(folder);
    const QStringList files{QStringLiteral("quorvane.db"), QStringLiteral("quorvane.db-wal"),
                            QStringLiteral("quorvane.db-shm"), QStringLiteral("quorvane.lock")};
    auto database = std::make_shared<LocalDatabase>(QDir(folder).filePath(QStringLiteral("quorvane.db")));
    // SQLite gives the write-ahead log and its index the database file's mode when it makes them.
    restrictToOwner(folder, files);
    std::optional<JsonObject> localUnlock;
    std::shared_ptr<JsonObject> identity;
    try {
        store_detail::createSchema(*database);
        if (auto payload = database->queryText("SELECT payload FROM local_unlock WHERE id=1"))
            localUnlock = localUnlockRow(*payload);
        if (auto payload = database->queryText("SELECT payload FROM identity WHERE id=1"))
            identity = std::make_shared<JsonObject>(identityRow(*payload));
        else
            requireUndamaged(*database);
    } catch (const StateError& failure) {
        if (failure.message() != QLatin1String(kDamagedDatabase))
            throw;
        // A file SQLite cannot read (cut short, overwritten) is still where this device's vault
        // was: refusing to start would leave the user no way to the restore that writes it anew,
        // and reading it as empty would offer a new identity over it. It stands as a damaged
        // identity, locked; the unlock says the database is damaged.
        localUnlock.reset();
        identity = std::make_shared<JsonObject>();
        m_databaseDamaged = true;
    }
    restrictToOwner(folder, files);
    m_folderLock = std::move(folderLock);
    m_database = database;
    m_localUnlock = std::move(localUnlock);
    m_identity = std::move(identity);
    refresh();
}

void VaultStore::refresh()
{
    Q_EMIT changed();
}

void VaultStore::saveIdentity()
{
    if (!m_database)
        throw StateError(QStringLiteral("The local database is not open"));
    if (!m_identity)
        throw StateError(QStringLiteral("No identity to save"));
    m_database->execute("INSERT OR REPLACE INTO identity VALUES (1, ?)", {jsonEncode(*m_identity)});
}

void VaultStore::checkUnlockGeneration(qint64 generation) const
{
    if (generation != m_unlockGeneration)
        throw StateError(QStringLiteral("Unlock cancelled."));
}

}  // namespace quorvane
