// The backup file: the identity payload and every sealed object row exactly as stored, and the
// restore that validates all of it with the recovery key before anything is replaced.
#include "app/core/vault_store.h"

#include "base/errors.h"
#include "app/core/key_store.h"
#include "app/core/local_database.h"
#include "app/core/off_thread.h"
#include "base/secure_wipe.h"
#include "app/core/security.h"
#include "app/core/vault_store/internal.h"
#include "app/core/vault_engines.h"

#include <QSet>

namespace quorvane {

namespace {

using store_detail::cancellable;

const QString kTooLarge = QStringLiteral("This backup exceeds the supported 32 MiB limit.");

// The UTF-8 length of a text without building the bytes.
qint64 utf8Length(const QString& text)
{
    qint64 bytes = 0;
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t unit = text[i].unicode();
        if (unit < 0x80)
            bytes += 1;
        else if (unit < 0x800)
            bytes += 2;
        else if (QChar::isHighSurrogate(unit) && i + 1 < size && QChar::isLowSurrogate(text[i + 1].unicode())) {
            bytes += 4;
            ++i;
        } else
            bytes += 3;
    }
    return bytes;
}

// True when the first character after leading white space opens a list. Such a text is refused
// before decoding: a 32 MiB list decodes into millions of values for nothing.
bool opensList(const QString& text)
{
    for (const QChar c : text) {
        if (c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r'))
            continue;
        return c == QLatin1Char('[');
    }
    return false;
}

// A backup holds three values per object row ({"id", "envelope"}) besides a small identity
// payload, and the smallest sealed row takes well over a hundred bytes: no backup within the size
// limit comes near this many values. Each decoded value costs far more memory than its text, so a
// file of a few bytes per value is refused before it is decoded.
constexpr qint64 kBackupMaxElements = 1'000'000;

const QString kTooManyElements =
    QStringLiteral("This file is not a backup that can be restored: it holds far more entries than any backup. "
                   "Nothing was replaced.");

// True when the text holds more values than kBackupMaxElements, counted without decoding: every
// list or object opened and every comma outside a text starts a value or a member.
bool exceedsElementLimit(const QString& text)
{
    qint64 elements = 0;
    bool inText = false;
    bool escaped = false;
    for (const QChar c : text) {
        if (inText) {
            if (escaped)
                escaped = false;
            else if (c == QLatin1Char('\\'))
                escaped = true;
            else if (c == QLatin1Char('"'))
                inText = false;
            continue;
        }
        if (c == QLatin1Char('"'))
            inText = true;
        else if ((c == QLatin1Char(',') || c == QLatin1Char('[') || c == QLatin1Char('{')) && ++elements > kBackupMaxElements)
            return true;
    }
    return false;
}

}  // namespace

QCoro::Task<QString> VaultStore::backup()
{
    if (m_sampleMode)
        throw StateError(QStringLiteral("Sample vaults cannot be exported"));
    co_await persist();
    // A row too large for any backup is refused before it is read.
    if (!store_detail::oversizeObjectRows(*m_database).isEmpty())
        throw StateError(kTooLarge);
    JsonArray objects;
    for (const QStringList& row : m_database->query("SELECT id,envelope FROM objects"))
        objects.append(JsonObject{{QStringLiteral("id"), row.value(0)}, {QStringLiteral("envelope"), row.value(1)}});
    const JsonObject file{
        {QStringLiteral("format"), QString::fromLatin1(kBackupFormat)},
        {QStringLiteral("identity"), m_identity ? JsonValue(*m_identity) : JsonValue()},
        {QStringLiteral("objects"), objects},
    };
    QString text = jsonEncode(file);
    if (utf8Length(text) > kBackupMaxBytes)
        throw StateError(kTooLarge);
    co_return text;
}

QCoro::Task<> VaultStore::restore(QString backupTextArgument, QString recoveryKeyArgument, QString newPasswordArgument)
{
    // GCC 12 destroys a coroutine's by-value parameters twice when an exception leaves it before
    // its first suspension; parameters moved into locals at once are empty by then and harmless.
    QString backupText = std::move(backupTextArgument);
    QString recoveryKey = std::move(recoveryKeyArgument);
    QString newPassword = std::move(newPasswordArgument);
    m_busy = true;
    std::exception_ptr failure;
    try {
        co_await restoreValidated(std::move(backupText), std::move(recoveryKey), std::move(newPassword));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_await failUnlocking(&m_busy, failure);
    m_busy = false;
    refresh();
}

QCoro::Task<> VaultStore::restoreValidated(QString backupTextArgument, QString recoveryKeyArgument,
                                           QString newPasswordArgument)
{
    // GCC 12 destroys a coroutine's by-value parameters twice when an exception leaves it before
    // its first suspension; parameters moved into locals at once are empty by then and harmless.
    QString backupText = std::move(backupTextArgument);
    const QString recoveryKey = std::move(recoveryKeyArgument);
    const QString newPassword = std::move(newPasswordArgument);
    // Nothing on this device changes before every check below has passed.
    const qint64 generation = m_unlockGeneration;
    ++m_workspaceGeneration;
    if (utf8Length(backupText) > kBackupMaxBytes)
        throw StateError(kTooLarge);
    if (opensList(backupText))
        throw TypeError(QStringLiteral("Expected an object but found a list"));
    // Decoding up to 32 MiB takes long enough to be felt: the window keeps running meanwhile.
    // Named before the co_await: GCC 12 corrupts a lambda temporary built inside one.
    std::function<JsonValue()> decode = [text = backupText] {
        if (exceedsElementLimit(text))
            throw StateError(kTooManyElements);
        return strictJsonDecode(text, 64);
    };
    backupText.clear();
    const JsonValue decoded = co_await onWorkerThread(std::move(decode));
    const JsonObject& file = decoded.toObject();
    if (file.value(QStringLiteral("format")) != JsonValue(QString::fromLatin1(kBackupFormat)))
        throw StateError(QStringLiteral("Unsupported backup format"));
    JsonObject payload = file.value(QStringLiteral("identity")).toObject();
    // An identity without its recovery object is damaged recovery data: an empty object is what
    // the library reads as such, with the sentence that says so.
    const JsonValue recovery = payload.value(QStringLiteral("recovery"));

    JsonObject recoverRequest{
        {QStringLiteral("op"), QStringLiteral("recover")},
        {QStringLiteral("recoveryKey"), recoveryKey.trimmed()},
        {QStringLiteral("recovery"), recovery.isNull() ? JsonValue(JsonObject{}) : recovery},
        {QStringLiteral("password"), newPassword},
    };
    JsonObject recovered = co_await cancellable(this, generation, m_security->call(std::move(recoverRequest)));
    checkUnlockGeneration(generation);
    if (recovered.value(QStringLiteral("publicIdentity")) != payload.value(QStringLiteral("publicIdentity")))
        throw StateError(QStringLiteral("Identity mismatch"));

    const JsonValue objectList = file.value(QStringLiteral("objects"));
    const JsonArray& objects = objectList.toList();
    QSet<QString> seen;
    bool metadataFound = false;
    for (const JsonValue& element : objects) {
        const JsonValue id = element[QStringLiteral("id")];
        const JsonValue envelope = element[QStringLiteral("envelope")];
        if (!element.isObject() || !id.isText() || !envelope.isText() || seen.contains(id.toText()))
            throw FormatError(QStringLiteral("Invalid or duplicate backup object"));
        seen.insert(id.toText());
        const bool isMetadata = id.toText() == QLatin1String("metadata");
        std::exception_ptr unreadable;
        try {
            const JsonValue parsed = strictJsonDecode(envelope.toText(), 64);
            JsonObject openRequest{{QStringLiteral("op"), QStringLiteral("open")},
                                   {QStringLiteral("context"), id.toText()},
                                   {QStringLiteral("envelope"), parsed}};
            const JsonObject opened = co_await m_security->call(std::move(openRequest));
            checkUnlockGeneration(generation);
            const JsonValue plaintext = storedJsonDecode(opened.value(QStringLiteral("plaintext")).toText());
            if (isMetadata) {
                // Everything the load after the commit reads, so that it cannot refuse what
                // replaced a working vault.
                checkMetadataApplies(plaintext.toObject());
                metadataFound = true;
            } else {
                const VaultRecord record = VaultRecord::fromJson(plaintext.toObject());
                if (id.toText() != record.server + QLatin1Char('/') + record.id)
                    throw FormatError(QStringLiteral("Record object context mismatch"));
            }
        } catch (...) {
            unreadable = std::current_exception();
        }
        if (unreadable) {
            checkUnlockGeneration(generation);
            if (isMetadata)
                throw StateError(QStringLiteral("The backup metadata is damaged. Nothing was replaced."));
            // Any other unreadable object is restored as it is and quarantined by the load.
        }
    }
    if (!metadataFound)
        throw StateError(QStringLiteral("The backup metadata is missing. Nothing was replaced."));

    co_await cancellable(this, generation, disableLocalHello());
    checkUnlockGeneration(generation);

    QString secret = recovered.value(QStringLiteral("secret")).toText();
    recovered.remove(QStringLiteral("secret"));
    payload.insert(QStringLiteral("identity"), recovered.value(QStringLiteral("identity")));
    const QString keyName = QStringLiteral("zr.accountSecret.") + newId();
    co_await cancellable(this, generation, m_keyStore->write(keyName, secret));
    wipe(secret);
    checkUnlockGeneration(generation);
    payload.insert(QStringLiteral("accountSecretStorageKey"), keyName);

    const std::shared_ptr<JsonObject> previous = m_identity;
    const auto replaceEverything = [&] {
        ImmediateTransaction transaction(*m_database);
        m_engines->lockPersonal();
        m_database->execute("DELETE FROM remote_states");
        m_identity = std::make_shared<JsonObject>(payload);
        saveIdentity();
        m_database->execute("DELETE FROM objects");
        // The table no longer holds what the last save left: a save before the reload below
        // must read its ids back.
        m_storedRowsComplete = false;
        for (const JsonValue& element : objects)
            m_database->execute("INSERT INTO objects VALUES (?,?)",
                                {element[QStringLiteral("id")].toText(), element[QStringLiteral("envelope")].toText()});
        transaction.commit();
    };
    bool emptied = false;
    try {
        // A file the start could not read is written anew at once.
        bool written = false;
        if (!m_databaseDamaged) {
            try {
                replaceEverything();
                written = true;
            } catch (const StateError& failure) {
                if (failure.message() != QLatin1String(kDamagedDatabase))
                    throw;
            }
        }
        if (!written) {
            // A damaged file cannot have its rows deleted, yet the restore is the way out that the
            // damage was reported with. Every row it holds is replaced by a restore anyway, the
            // local unlock already went above, so the file is emptied and written anew.
            emptied = true;
            m_database->resetToEmpty();
            store_detail::createSchema(*m_database);
            m_databaseDamaged = false;
            replaceEverything();
        }
    } catch (...) {
        // Once the file was emptied it holds no identity, and neither does the store.
        m_identity = emptied ? nullptr : previous;
        throw;
    }
    co_await loadUnlocked(generation, true);
}

}  // namespace quorvane
