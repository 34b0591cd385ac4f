// A second identity for end-to-end tests: the security library holds one identity per process,
// so a test that needs two runs this program as the other person. It keeps its own vault store
// on its own data folder with the real security library, talks to the test server whose origin
// and authority it is given, and answers one JSON command per line on stdin with one JSON line
// on stdout.
//
//   organization_peer <origin> <ca.pem> <data folder> <library folder>
//   {"cmd":"signIn","totpTime":N}                 -> {"identityId","deviceId"}
//   {"cmd":"request","organizationId","token","method","path"}
//                                                 -> {"reply"} or {"error","status","code"},
//                                                    with the access's "reason" and "unlocked"
//   {"cmd":"create"}                              -> {"identityId"}: a vault, not yet on the server
//   {"cmd":"join","invitationToken","totpTime"}   -> {"identityId","pendingInvitationId","organizations"}:
//                                                    the server sign-in of the organization layer,
//                                                    which accepts the invitation the token names
//   {"cmd":"acceptInvitation","invitationId","invitationToken"?}
//                                                 -> {"statement","pendingInvitationId"} or {"error",...}
//   {"cmd":"open","scope","id","ancestors","envelope","binding","offer"}
//                                                 -> {"plaintext"} or {"error"}: accepts the key
//                                                    offer and opens the item through that share
//   {"cmd":"organizationDevice","organizationId","ownerId"}
//                                                 -> {"deviceId","certificate"}: this identity's device
//                                                    for the organization, in the control connection's
//                                                    state with the owner pinned as its authority (what
//                                                    joining leaves); the test registers it on the server
//   {"cmd":"respond","organizationId","token","grant","accept"}
//                                                 -> {"records"} or {"error",...}: answers the offer with
//                                                    the sharing road on a session of that device, then
//                                                    lists the workspace's records {id, title, password}
//   {"cmd":"quit"}

#include "app/core/domain.h"
#include "app/core/identity_id.h"
#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "app/organization/connection/invitations.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/store_engines.h"
#include "app/organization/rotation/share_offers.h"
#include "app/sync/personal_sync.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/strict_json.h"
#include "tests/server/server_crypto.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>

#include <QCoro/QCoroTask>

#include <cstdio>
#include <iostream>
#include <string>

#include <unistd.h>

namespace quorvane {
namespace {

// A finished call in storable form: settle and settleVoid set exactly one of the two members.
// Keeping the exception itself, not its text, lets one command turn it into an answer and another
// throw it on with its type intact.
struct Outcome {
    std::optional<JsonObject> value;
    std::exception_ptr failure;
};

// Awaits the task in a coroutine of its own, so that a throw lands in the Outcome and does not
// leave through QCoro::waitFor. The task is taken by value and so lives in this coroutine's frame
// until it has finished.
QCoro::Task<Outcome> settle(QCoro::Task<JsonObject> task)
{
    Outcome outcome;
    try {
        outcome.value = co_await std::move(task);
    } catch (...) {
        // current_exception keeps the thrown type, which failureObject needs to tell a server
        // refusal from a local error.
        outcome.failure = std::current_exception();
    }
    co_return outcome;
}

// The same for a task of any result type, whose result is dropped. Success is marked with an empty
// object, so that valueOrThrow finds a value to move out here too.
template <typename T>
QCoro::Task<Outcome> settleVoid(QCoro::Task<T> task)
{
    Outcome outcome;
    try {
        co_await std::move(task);
        outcome.value = JsonObject{};
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    co_return outcome;
}

// Rethrows the stored exception to sort it by type. RemoteFailure comes first because only its
// answer carries status and code; the other two give the message alone. The pointer must not be
// null, and an exception outside these three families leaves the function.
JsonObject failureObject(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const RemoteFailure& remote) {
        return JsonObject{{QStringLiteral("error"), remote.message()},
                          {QStringLiteral("status"), remote.status()},
                          {QStringLiteral("code"), remote.code()}};
    } catch (const QuorvaneError& error) {
        return JsonObject{{QStringLiteral("error"), error.message()}};
    } catch (const std::exception& error) {
        return JsonObject{{QStringLiteral("error"), QString::fromUtf8(error.what())}};
    }
}

// Takes the outcome by value so that the object can be moved out. Without a failure the value is
// dereferenced unchecked, which holds for outcomes made by settle and settleVoid.
JsonObject valueOrThrow(Outcome outcome)
{
    if (outcome.failure)
        std::rethrow_exception(outcome.failure);
    return std::move(*outcome.value);
}

// Runs one command at a time to its end: each handler starts the asynchronous call and blocks on
// it with QCoro::waitFor. State carries over between commands in the store, so their order
// matters: an identity must exist before the commands that sign in, join or open with it.
class Peer {
public:
    // Opens the store on the given folders but makes no identity; that waits for create or signIn.
    // The CA is kept because the HTTP client factories are installed later, per command.
    Peer(QString origin, QByteArray caPem, QString dataFolder, QString libraryFolder)
        : m_origin(std::move(origin)), m_caPem(std::move(caPem))
    {
        VaultStoreOptions options;
        options.dataFolder = std::move(dataFolder);
        options.libraryFolder = std::move(libraryFolder);
        options.engines = createStoreEngines;
        m_store = std::make_unique<VaultStore>(options);
        m_store->initialize();
    }

    // Picks the handler by name. A handler may simply throw: the reader in main turns the
    // exception into the error line. The quit command is taken out there and does not arrive here.
    JsonObject handle(const JsonObject& command)
    {
        const QString name = command.value(QStringLiteral("cmd")).textOr();
        if (name == QLatin1String("signIn"))
            return signIn(command.value(QStringLiteral("totpTime")).toInteger());
        if (name == QLatin1String("request"))
            return request(command);
        if (name == QLatin1String("create"))
            return create();
        if (name == QLatin1String("join"))
            return join(command);
        if (name == QLatin1String("acceptInvitation"))
            return acceptInvitation(command);
        if (name == QLatin1String("open"))
            return open(command);
        if (name == QLatin1String("organizationDevice"))
            return organizationDevice(command);
        if (name == QLatin1String("respond"))
            return respond(command);
        throw StateError(QStringLiteral("Unknown command"));
    }

    // Locks an open vault while the store still exists, since members are destroyed after this
    // body. The Outcome is dropped on purpose: settleVoid has caught any exception, and one
    // leaving a destructor would end the process.
    ~Peer()
    {
        if (m_store->unlocked())
            QCoro::waitFor(settleVoid(m_store->lock()));
    }

private:
    // Makes the vault with default hosting, which signIn replaces afterwards. If no identity id
    // can be derived, the answer carries an empty one and no error.
    JsonObject create()
    {
        valueOrThrow(QCoro::waitFor(settleVoid(m_store->create(QStringLiteral("Sam"), QStringLiteral("peer passphrase long"),
                                                               PersonalHosting()))));
        return JsonObject{{QStringLiteral("identityId"), identityIdOf(m_store->identityId()).value_or(QString())}};
    }

    // Makes no vault itself, unlike signIn; that is the create command's part. The TOTP code
    // cannot be computed before prepare has returned the secret, so the two server steps have to
    // run in this order, both with the same invitation token.
    JsonObject join(const JsonObject& command)
    {
        OrganizationConnections& connections = m_store->organizationConnections();
        connections.setHttpClientFactory(trustingHttpClientFactory(m_caPem));
        // The id "srv" is the one access() passes when it registers an organization, so that
        // accesses refer to this server entry.
        m_store->servers.append(ServerConnection(QStringLiteral("srv"), QStringLiteral("Test"), m_origin, QStringLiteral("Saved")));
        // A copy, so that it stays valid across the waits below even if the list of servers
        // changes.
        const ServerConnection server = m_store->servers.last();
        const QString token = command.value(QStringLiteral("invitationToken")).toText();
        const JsonObject registration =
            valueOrThrow(QCoro::waitFor(settle(connections.prepare(server, std::nullopt, token, std::nullopt))));
        // The time comes from the command and not from this process's clock, so the test decides
        // which code is produced.
        const QString code = zrtest::crypto::totpCode(registration.value(QStringLiteral("totpSecret")).toText(),
                                                      command.value(QStringLiteral("totpTime")).toInteger());
        valueOrThrow(QCoro::waitFor(settleVoid(connections.authenticate(server, code, token))));
        // Read after authenticate, so that the answer shows the pending invitation and the
        // organizations as the sign-in left them. The state is an optional and must be filled by
        // now.
        const JsonObject state = *connections.control(m_origin).state();
        return JsonObject{{QStringLiteral("identityId"), state.value(QStringLiteral("device"))[QStringLiteral("identityId")]},
                          {QStringLiteral("pendingInvitationId"), state.value(QStringLiteral("pendingInvitationId"))},
                          {QStringLiteral("organizations"), state.value(QStringLiteral("organizations"))}};
    }

    // Creates the vault and signs it in on the server in one command, so it starts from a store
    // without an identity. Hosting is pointed at the test server and saved before the personal
    // connection is used.
    JsonObject signIn(qint64 totpTime)
    {
        create();
        m_store->personalHosting = PersonalHosting(QStringLiteral("self_hosted"), m_origin);
        valueOrThrow(QCoro::waitFor(settleVoid(m_store->persist())));
        PersonalSync& sync = m_store->personalSync();
        sync.setHttpClientFactory(trustingHttpClientFactory(m_caPem));
        // The organization registry opens its own connections, so it needs the test CA as well as
        // the personal connection does.
        m_store->organizationConnections().setHttpClientFactory(trustingHttpClientFactory(m_caPem));
        const JsonObject registration = valueOrThrow(QCoro::waitFor(settle(sync.prepare())));
        const QString code = zrtest::crypto::totpCode(registration.value(QStringLiteral("totpSecret")).toText(), totpTime);
        const Outcome confirmed = QCoro::waitFor(settleVoid(sync.authenticate(code)));
        valueOrThrow(confirmed);
        // The device entry is read after authenticate succeeded; acceptInvitation and
        // organizationDevice later use the same personal state.
        const JsonValue device = sync.state()->value(QStringLiteral("device"));
        return JsonObject{{QStringLiteral("identityId"), device[QStringLiteral("identityId")]},
                          {QStringLiteral("deviceId"), device[QStringLiteral("deviceId")]}};
    }

    // The commands count on getting the already registered access back for the same id: a request
    // without a token runs on the session that an earlier request put there.
    OrganizationAccess& access(const QString& organizationId)
    {
        return m_store->organizationConnections().registerOrganization(m_origin, organizationId, QStringLiteral("srv"));
    }

    // Sends one call on an organization's access and reports what it did to that access. A refusal
    // is an answer here, not an exception, because the test also wants the reason and the lock
    // state that follow it.
    JsonObject request(const JsonObject& command)
    {
        OrganizationConnections& connections = m_store->organizationConnections();
        OrganizationAccess& organization = access(command.value(QStringLiteral("organizationId")).toText());
        // Without a token the access is left as it is, so a test can send a second request and see
        // whether the first one ended the session.
        if (command.value(QStringLiteral("token")).isText()) {
            organization.accessToken = command.value(QStringLiteral("token")).toText();
            // The stopwatch and the expiry time start together and describe one session of 900
            // seconds, as an unlock would leave it.
            organization.sessionWatch = connections.startStopwatch();
            organization.expiresIn = 900;
            organization.expiresAt = m_store->clock().now().addSecs(900);
            organization.reason = QStringLiteral("Unlocked · TOTP verified");
        }
        OrganizationRequestOptions options;
        options.method = command.value(QStringLiteral("method")).textOr(QStringLiteral("GET"));
        const Outcome outcome =
            QCoro::waitFor(settle(connections.request(&organization, command.value(QStringLiteral("path")).toText(), options)));
        JsonObject answer = outcome.failure ? failureObject(outcome.failure)
                                            : JsonObject{{QStringLiteral("reply"), *outcome.value}};
        // Taken after the call, since a refusal that ends the session changes the reason and locks
        // the access.
        answer.insert(QStringLiteral("reason"), organization.reason);
        answer.insert(QStringLiteral("unlocked"), organization.unlocked());
        return answer;
    }

    // Accepts an invitation over the personal connection, which is this server's signed-in account.
    JsonObject acceptInvitation(const JsonObject& command)
    {
        // Needs signIn first: the answer below dereferences the state of this connection.
        PersonalSync& sync = m_store->personalSync();
        // The token is optional; when it is missing or not text, the invitation is accepted by its
        // id alone.
        const JsonValue token = command.value(QStringLiteral("invitationToken"));
        const Outcome outcome = QCoro::waitFor(settle(OrganizationAuthority::acceptOrganizationInvitation(
            m_store->organizationConnections(), &sync, command.value(QStringLiteral("invitationId")).toText(),
            token.isText() ? std::optional<QString>(token.toText()) : std::nullopt)));
        JsonObject answer = outcome.failure ? failureObject(outcome.failure)
                                            : JsonObject{{QStringLiteral("statement"), *outcome.value}};
        // Read after the call and added on failure too, so the test sees whether the invitation is
        // still pending.
        answer.insert(QStringLiteral("pendingInvitationId"), sync.state()->value(QStringLiteral("pendingInvitationId")));
        return answer;
    }

    // What a member holding a share can read: the offered key accepted with this identity's
    // keys, then the item opened through that access alone.
    JsonObject open(const JsonObject& command)
    {
        // Two calls into the security library, the second built on the first: share_accept turns
        // the offer into an envelope, and tree_open gets that envelope as its access, together
        // with the same binding.
        SecurityCore& security = m_store->security();
        JsonObject accept{{QStringLiteral("op"), QStringLiteral("share_accept")},
                          {QStringLiteral("binding"), command.value(QStringLiteral("binding"))},
                          {QStringLiteral("offer"), command.value(QStringLiteral("offer"))}};
        // A refused offer throws here, so tree_open is not tried without an accepted key.
        const JsonObject accepted = valueOrThrow(QCoro::waitFor(settle(security.call(std::move(accept)))));
        // The item's envelope is passed under both names, envelope and epochEnvelope. The accepted
        // share is the only access in the request.
        JsonObject request{{QStringLiteral("op"), QStringLiteral("tree_open")},
                           {QStringLiteral("scope"), command.value(QStringLiteral("scope"))},
                           {QStringLiteral("id"), command.value(QStringLiteral("id"))},
                           {QStringLiteral("ancestors"), command.value(QStringLiteral("ancestors"))},
                           {QStringLiteral("envelope"), command.value(QStringLiteral("envelope"))},
                           {QStringLiteral("epochEnvelope"), command.value(QStringLiteral("envelope"))},
                           {QStringLiteral("access"), JsonObject{{QStringLiteral("binding"), command.value(QStringLiteral("binding"))},
                                                                 {QStringLiteral("envelope"), accepted}}}};
        return valueOrThrow(QCoro::waitFor(settle(security.call(std::move(request)))));
    }

    // Builds by hand the state that respond relies on. Run it after signIn, whose personal state
    // supplies the account device, and before respond.
    JsonObject organizationDevice(const JsonObject& command)
    {
        const QString organizationId = command.value(QStringLiteral("organizationId")).toText();
        PersonalSync& control = m_store->organizationConnections().control(m_origin);
        // load has to come first: the state is an optional, and the inserts below write into it.
        valueOrThrow(QCoro::waitFor(settleVoid(control.load())));
        // The control connection takes over the account device of the personal connection, so both
        // speak for the same device on the one server.
        control.state()->insert(QStringLiteral("device"), m_store->personalSync().state()->value(QStringLiteral("device")));
        JsonObject request{{QStringLiteral("op"), QStringLiteral("remote_device")},
                           {QStringLiteral("origin"), m_origin},
                           {QStringLiteral("deviceId"), newId()},
                           {QStringLiteral("organizationId"), organizationId}};
        const JsonObject device = valueOrThrow(QCoro::waitFor(settle(m_store->security().call(std::move(request)))));
        // The map is replaced, not extended: it names just the organization of this command.
        control.state()->insert(QStringLiteral("organizationDevices"), JsonObject{{organizationId, device}});
        control.state()->insert(QStringLiteral("createdOrganizations"),
                                JsonObject{{organizationId, command.value(QStringLiteral("ownerId"))}});
        return JsonObject{{QStringLiteral("deviceId"), device.value(QStringLiteral("deviceId"))},
                          {QStringLiteral("certificate"), device.value(QStringLiteral("certificate"))}};
    }

    // Puts a session on the access, answers the share and then reads the store, so the records
    // returned are those the sharing road has loaded. A failed answer returns at once, without
    // records.
    JsonObject respond(const JsonObject& command)
    {
        OrganizationConnections& connections = m_store->organizationConnections();
        OrganizationAccess& organization = access(command.value(QStringLiteral("organizationId")).toText());
        organization.accessToken = command.value(QStringLiteral("token")).toText();
        organization.sessionWatch = connections.startStopwatch();
        organization.expiresIn = 900;
        organization.expiresAt = m_store->clock().now().addSecs(900).toUTC();
        organization.reason = QStringLiteral("Unlocked · TOTP verified");
        const Outcome answered = QCoro::waitFor(settleVoid(OrganizationSharing::respondShare(
            connections, &organization, command.value(QStringLiteral("grant")).toObject(),
            command.value(QStringLiteral("accept")).toBool())));
        if (answered.failure)
            return failureObject(answered.failure);
        JsonArray records;
        // The store may hold records of other places as well; the key in record.server picks those
        // of this workspace.
        for (const VaultRecord& record : m_store->records) {
            if (record.server == organization.key())
                records.append(JsonObject{{QStringLiteral("id"), record.id},
                                          {QStringLiteral("title"), record.title},
                                          {QStringLiteral("password"), record.password}});
        }
        JsonObject answer{{QStringLiteral("records"), records}};
        // Sent even when empty, so a test can tell a quiet success from one with warnings.
        JsonArray notices;
        for (const QString& notice : std::as_const(organization.notices))
            notices.append(notice);
        answer.insert(QStringLiteral("notices"), notices);
        return answer;
    }

    // One server plays both parts, personal hosting and organization server, so one origin serves
    // all connections.
    QString m_origin;
    QByteArray m_caPem;
    std::unique_ptr<VaultStore> m_store;
};

}  // namespace
}  // namespace quorvane

// Returns 2 for a wrong argument count or an unreadable CA file, otherwise the event loop's
// result. The application object comes first because the socket notifier and the waits need its
// event loop, and it outlives the peer, whose destructor still waits for the lock.
int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (argc != 5) {
        std::fprintf(stderr, "usage: organization_peer <origin> <ca.pem> <data folder> <library folder>\n");
        return 2;
    }
    QFile ca(QString::fromLocal8Bit(argv[2]));
    if (!ca.open(QIODevice::ReadOnly))
        return 2;
    quorvane::Peer peer(QString::fromLocal8Bit(argv[1]), ca.readAll(), QString::fromLocal8Bit(argv[3]),
                        QString::fromLocal8Bit(argv[4]));
    // Commands are read as they arrive, so the event loop keeps running in between: work the
    // last command left in the background (a revocation) goes on while the test waits.
    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &application, [&] {
        char chunk[4096];
        // Reads the descriptor directly: a buffered stream could swallow several lines at once,
        // and the notifier would not fire for those already in its buffer.
        const ssize_t count = ::read(STDIN_FILENO, chunk, sizeof chunk);
        // End of input or a read error ends the program. The notifier is switched off first,
        // because a closed pipe stays readable and would fire again.
        if (count <= 0) {
            input.setEnabled(false);
            application.quit();
            return;
        }
        // Chunks do not follow line ends: a command of 5000 bytes arrives in at least two reads,
        // and nothing runs until its newline is there.
        pending.append(chunk, count);
        qsizetype end;
        // One chunk can also hold several commands, so the loop goes on until no full line is
        // left; a partial one stays for the next read.
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end);
            // Taken off the buffer before the command runs: the handler waits in a nested event
            // loop, where this reader may fire again and must not find the same line.
            pending.remove(0, end + 1);
            quorvane::JsonObject answer;
            try {
                const quorvane::JsonValue command = quorvane::strictJsonDecode(QString::fromUtf8(line), 24);
                if (command[QStringLiteral("cmd")].textOr() == QLatin1String("quit")) {
                    input.setEnabled(false);
                    application.quit();
                    return;
                }
                answer = peer.handle(command.toObject());
            } catch (...) {
                // Covers malformed JSON as well as a failed command, so the test gets a line back
                // in both cases.
                answer = quorvane::failureObject(std::current_exception());
            }
            // endl flushes, which matters on a pipe: without it the answer could sit in the buffer
            // while the test waits for it.
            std::cout << quorvane::jsonEncode(answer).toStdString() << std::endl;
        }
    });
    return application.exec();
}
