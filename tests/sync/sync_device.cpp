// Another device of the same identity for personal sync tests: the security library holds one
// identity per process, so the second device runs as this program, on its own data folder with
// the real security library and keyring, against the test server whose origin and authority it
// is given. One JSON command per line on stdin, one JSON answer line on stdout.
//
//   sync_device <origin> <ca.pem> <data folder> <library folder>
//   {"cmd":"restore","backup","recoveryKey","password"} -> {}: the identity from a backup
//   {"cmd":"unlock","password"}                       -> {}: after a restart on the same folder
//   {"cmd":"prepare"}                                 -> the prepare answer ({"existing":true})
//   {"cmd":"authenticate","code"}                     -> {"status"}
//   {"cmd":"sync"}                                    -> {"status","cursor"}
//   {"cmd":"load"}                                    -> {"items"}: the state document's item count
//   {"cmd":"list"}                                    -> {"records":[{id,title,group}],"groups":[{id,parent}]}
//   {"cmd":"saveRecord","id","title","group"?}        -> {}
//   {"cmd":"deleteRecord","id"}                       -> {}
//   {"cmd":"saveGroup","id","parent"?}                -> {}
//   {"cmd":"conflicts"}                               -> {"conflicts":{id:{"reason","parentId","serverTitle","serverDeleted"}}}
//   {"cmd":"resolve","id","server"}                   -> {"status"}: after the closing pass
//   {"cmd":"recover","id"} / {"cmd":"discard","id"}   -> {"status"}: after the closing pass
//   {"cmd":"quit"}
// A failure answers {"error"}.

#include "app/core/domain.h"
#include "app/core/vault_store.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/vault/personal_vault.h"
#include "app/sync/personal_sync.h"
#include "base/errors.h"
#include "base/strict_json.h"
#include "tests/server/server_crypto.h"
#include "tests/support/task_wait.h"

#include <QCoreApplication>
#include <QFile>

#include <QCoro/QCoroTask>

#include <iostream>
#include <string>

namespace quorvane {
namespace {

using test::waitFor;

// The pointer is copied into the coroutine, so the PersonalSync must outlive the task. The
// "prepare" command meets this by blocking until the task ends.
QCoro::Task<JsonObject> prepareTask(PersonalSync* sync)
{
    co_return co_await sync->prepare();
}

// Owns one vault store for the life of the process and turns each command into a store or sync
// call, blocking until that work is done. Commands therefore run strictly one after another.
// "restore" or "unlock" has to succeed before the commands that need an open vault or the server,
// since those two also install the HTTP clients.
class Device {
public:
    Device(QString origin, QByteArray caPem, QString dataFolder, QString libraryFolder)
        : m_origin(std::move(origin)), m_caPem(std::move(caPem))
    {
        VaultStoreOptions options;
        options.dataFolder = std::move(dataFolder);
        options.libraryFolder = std::move(libraryFolder);
        options.engines = createSyncingStoreEngines;
        m_store = std::make_unique<VaultStore>(options);
        // The store is initialized but stays locked here, so the same start serves an empty folder
        // (then "restore") and a used one (then "unlock").
        m_store->initialize();
    }

    // Locks an open vault and waits for it before m_store is destroyed. A process that is killed
    // never gets here, which is what the tests of interrupted passes depend on.
    ~Device()
    {
        if (m_store->unlocked())
            QCoro::waitFor(test::settled(m_store->lock()));
    }

    // Runs one command to its end and returns its answer; an empty object means success with
    // nothing to report. Failures leave as exceptions, which main turns into the {"error"} answer.
    JsonObject handle(const JsonObject& command)
    {
        const QString name = command.value(QStringLiteral("cmd")).textOr();
        auto text = [&command](const char* key) { return command.value(QString::fromLatin1(key)).textOr(); };
        // Keeps an absent field apart from a given one: a missing, null or non-text value gives
        // nullopt, while an empty string is still a value.
        auto optionalText = [&command](const char* key) {
            const JsonValue value = command.value(QString::fromLatin1(key));
            return value.isText() ? std::optional<QString>(value.toText()) : std::nullopt;
        };
        if (name == QLatin1String("restore")) {
            waitFor(m_store->restore(text("backup"), text("recoveryKey"), text("password")));
            // Reached only when the restore succeeded, because a failure throws past it.
            connect();
            return {};
        }
        if (name == QLatin1String("unlock")) {
            waitFor(m_store->unlock(text("password")));
            connect();
            return {};
        }
        if (name == QLatin1String("prepare")) {
            JsonObject answer;
            std::exception_ptr failure;
            try {
                answer = QCoro::waitFor(prepareTask(&m_store->personalSync()));
            } catch (...) {
                failure = std::current_exception();
            }
            // The exception is carried out of the catch block and thrown again here, so a failed
            // prepare reaches main like any other failure.
            if (failure)
                std::rethrow_exception(failure);
            return answer;
        }
        if (name == QLatin1String("authenticate")) {
            // The lambda takes the sync object and the code as parameters instead of capturing
            // them: parameters are copied into the coroutine's own frame, while captures live in
            // the lambda object and are lost with it.
            QCoro::waitFor(test::settled([](PersonalSync* sync, QString code) -> QCoro::Task<> {
                co_await sync->authenticate(std::move(code));
            }(&m_store->personalSync(), text("code"))));
            return JsonObject{{QStringLiteral("status"), m_store->personalSync().status()}};
        }
        if (name == QLatin1String("sync")) {
            waitFor(m_store->personalSync().sync());
            const PersonalSync& sync = m_store->personalSync();
            // State and status are read after the pass, so they show its outcome. The cursor is
            // null when there is no state document.
            return JsonObject{{QStringLiteral("status"), sync.status()},
                              {QStringLiteral("cursor"), sync.state() ? sync.state()->value(QStringLiteral("cursor")) : JsonValue()}};
        }
        if (name == QLatin1String("load")) {
            waitFor(m_store->personalSync().load());
            const PersonalSync& sync = m_store->personalSync();
            const JsonValue items = sync.state() ? sync.state()->value(QStringLiteral("items")) : JsonValue();
            // A missing state document or a missing item table counts as 0 items.
            return JsonObject{{QStringLiteral("items"), items.isObject() ? items.toObject().size() : 0}};
        }
        if (name == QLatin1String("list"))
            return list();
        if (name == QLatin1String("saveRecord")) {
            VaultRecord record(text("id"), text("title"));
            // An existing record is copied first, so an edit changes the title and keeps the
            // fields the command does not carry.
            for (const VaultRecord& existing : m_store->records) {
                if (existing.id == record.id) {
                    record = existing;
                    record.title = text("title");
                }
            }
            // The group is set even for an existing record, so leaving it out moves the record to
            // the top level: r-mail saved with only an id and title ends up without a group.
            record.group = optionalText("group");
            waitFor(m_store->saveRecord(record));
            return {};
        }
        if (name == QLatin1String("deleteRecord")) {
            for (const VaultRecord& existing : m_store->records) {
                if (existing.id == text("id")) {
                    waitFor(m_store->deleteRecord(existing));
                    // Returns at once, so the loop never steps on through a list the deletion may
                    // have changed.
                    return {};
                }
            }
            throw StateError(QStringLiteral("No such record"));
        }
        if (name == QLatin1String("saveGroup")) {
            // Built anew, with no fields taken over from a group of the same id. The title comes
            // from the id: "g-root" becomes "Group g-root".
            VaultGroup group(text("id"), QStringLiteral("Group ") + text("id"), QStringLiteral("local"));
            group.parent = optionalText("parent");
            waitFor(m_store->saveGroup(group));
            return {};
        }
        if (name == QLatin1String("conflicts"))
            return conflicts();
        if (name == QLatin1String("resolve") || name == QLatin1String("recover") || name == QLatin1String("discard")) {
            PersonalSync& sync = m_store->personalSync();
            // Only a JSON true takes the server's version; false, a missing field or the text
            // "true" keeps the local one.
            if (name == QLatin1String("resolve"))
                waitFor(sync.resolve(text("id"), command.value(QStringLiteral("server")) == JsonValue(true)));
            else if (name == QLatin1String("recover"))
                waitFor(sync.recoverDeletedParentConflict(text("id")));
            else
                waitFor(sync.discardDeletedParentConflict(text("id")));
            return JsonObject{{QStringLiteral("status"), sync.status()}};
        }
        throw StateError(QStringLiteral("Unknown command"));
    }

private:
    // Makes both the personal sync and the organization connections accept the test server's
    // certificate authority. It runs after each restore or unlock, before any request to the
    // server.
    void connect()
    {
        m_store->personalSync().setHttpClientFactory(trustingHttpClientFactory(m_caPem));
        m_store->organizationConnections().setHttpClientFactory(trustingHttpClientFactory(m_caPem));
    }

    // Keeps the store's own order, which the tests use to check that parent groups come before
    // their children. A null group or parent means the top level.
    JsonObject list() const
    {
        JsonArray records;
        for (const VaultRecord& record : m_store->records) {
            records.append(JsonObject{{QStringLiteral("id"), record.id},
                                      {QStringLiteral("title"), record.title},
                                      {QStringLiteral("group"), record.group ? JsonValue(*record.group) : JsonValue()}});
        }
        JsonArray groups;
        for (const VaultGroup& group : m_store->groups) {
            groups.append(JsonObject{{QStringLiteral("id"), group.id},
                                     {QStringLiteral("parent"), group.parent ? JsonValue(*group.parent) : JsonValue()}});
        }
        return JsonObject{{QStringLiteral("records"), records}, {QStringLiteral("groups"), groups}};
    }

    // Keyed by the id that "resolve", "recover" and "discard" expect. The comparison with true
    // makes serverDeleted a plain boolean even when the resource carries no such flag.
    JsonObject conflicts() const
    {
        JsonObject shown;
        for (const auto& [id, conflict] : m_store->personalSync().conflicts()) {
            shown.insert(id, JsonObject{{QStringLiteral("reason"), conflict[QStringLiteral("reason")]},
                                        {QStringLiteral("parentId"), conflict[QStringLiteral("parentId")]},
                                        {QStringLiteral("serverTitle"), conflict[QStringLiteral("item")][QStringLiteral("value")][QStringLiteral("title")]},
                                        {QStringLiteral("serverDeleted"), conflict[QStringLiteral("resource")][QStringLiteral("deleted")] == JsonValue(true)}});
        }
        return JsonObject{{QStringLiteral("conflicts"), shown}};
    }

    QString m_origin;
    // Kept because connect() needs it again for each restore or unlock.
    QByteArray m_caPem;
    std::unique_ptr<VaultStore> m_store;
};

}  // namespace
}  // namespace quorvane

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    // The program name plus four arguments makes five. Bad arguments or an unreadable authority
    // file end the process with code 2 before any answer is written.
    if (arguments.size() < 5)
        return 2;
    QFile ca(arguments.at(2));
    if (!ca.open(QIODevice::ReadOnly))
        return 2;
    // Declared after the application object and so destroyed before it: the lock in the destructor
    // still has a Qt application to run its event loop on.
    quorvane::Device device(arguments.at(1), ca.readAll(), arguments.at(3), arguments.at(4));
    std::string line;
    // A closed stdin ends the loop just as "quit" does, so the device also shuts down in order
    // when its parent goes away.
    while (std::getline(std::cin, line)) {
        quorvane::JsonObject answer;
        try {
            // Decoding is inside the try block, so a malformed line is answered with an error and
            // the next command can still be read.
            const quorvane::JsonValue command = quorvane::strictJsonDecode(QString::fromStdString(line), 64);
            // "quit" gets no answer line; a caller must wait for the process to end instead.
            if (command[QStringLiteral("cmd")] == quorvane::JsonValue("quit"))
                break;
            answer = device.handle(command.toObject());
        } catch (const quorvane::QuorvaneError& error) {
            answer = quorvane::JsonObject{{QStringLiteral("error"), error.message()}};
        } catch (const std::exception& error) {
            answer = quorvane::JsonObject{{QStringLiteral("error"), QString::fromUtf8(error.what())}};
        }
        // std::endl flushes as well as ending the line. Without the flush the answer could stay in
        // the pipe's buffer while the parent waits for it and this process waits for the next
        // command.
        std::cout << quorvane::jsonEncode(answer).toStdString() << std::endl;
    }
    return 0;
}
