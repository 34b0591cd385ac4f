#pragma once
// A vault store with its engines, on a fresh data folder with the real security library and
// keyring, whose personal connection talks over real TLS to a loopback test server and trusts
// only that server's per-run authority. Helpers read as the steps of a test.

#include "app/organization/connection/store_engines.h"
#include "app/sync/personal_sync.h"
#include "base/clock.h"
#include "tests/server/server_crypto.h"
#include "tests/server/test_server.h"
#include "tests/store/store_fixture.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <atomic>
#include <functional>
#include <map>
#include <memory>

namespace quorvane::test {

// The requests a fault applies to: method, path pattern and, for continuations, query text.
inline zrtest::FaultMatch match(std::string method, std::string path, std::string query = {})
{
    return zrtest::FaultMatch{std::move(method), std::move(path), std::move(query), {}, {}};
}

// The system clock moved by an offset, for a store that lives "a year later".
class ShiftedClock : public Clock {
public:
    qint64 nowMs() const override { return Clock::system().nowMs() + offsetMs.load(); }
    std::atomic<qint64> offsetMs{0};
};

class ServerRoadTest : public ::testing::Test {
public:
    TempDataDir folder;
    FakeChannel channel;
    ShiftedClock clock;
    std::unique_ptr<zrtest::TestServer> server;
    std::unique_ptr<VaultStore> store;
    QStringList nativeOps;
    // The recovery key of the identity createIdentity made.
    QString recoveryKey;

    // What SetUp starts the server with, and the host channel the store is given (the fake
    // channel when none); a fixture sets them before SetUp.
    zrtest::ServerOptions serverOptions;
    HostChannel* hostChannel = nullptr;

    void SetUp() override { startServer(serverOptions); }

    void TearDown() override
    {
        if (store && store->unlocked()) {
            // The library's clock and unlocked identity are process-wide: leave both as found.
            try {
                moveLibraryClock(0);
                run(store->lock());
            } catch (...) {
            }
        }
        store.reset();
        server.reset();
    }

    void startServer(zrtest::ServerOptions options = {})
    {
        server = std::make_unique<zrtest::TestServer>(std::move(options));
        server->start();
    }

    // A new identity whose personal vault is hosted on the test server; not yet signed in.
    void createIdentity()
    {
        VaultStoreOptions options;
        options.dataFolder = folder.path();
        options.libraryFolder = binaryDir();
        options.channel = hostChannel ? hostChannel : &channel;
        options.clock = &clock;
        options.engines = createStoreEngines;
        store = std::make_unique<VaultStore>(options);
        store->security().setRequestHook([this](SecurityCore::NativeStage stage, const QString& op) {
            if (stage != SecurityCore::NativeStage::SentToWorker)
                return;
            nativeOps.append(op);
            const auto planned = whileNative.find(op);
            if (planned == whileNative.end())
                return;
            // From the event loop while the library works on the request, never inside the call.
            QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(planned->second), Qt::QueuedConnection);
            whileNative.erase(planned);
        });
        store->initialize();
        recoveryKey = run(store->create(QStringLiteral("Robin"), kPassword, PersonalHosting()));
        store->personalHosting = PersonalHosting(QStringLiteral("self_hosted"), server->origin());
        run(store->persist());
        sync().setHttpClientFactory(trustingHttpClientFactory(server->caPem(), timeouts));
    }

    PersonalSync& sync() { return store->personalSync(); }
    QString identityId() { return sync().state()->value(QStringLiteral("device"))[QStringLiteral("identityId")].toText(); }

    // Registers the device and confirms it with the authenticator code of the registration.
    QStringList signIn()
    {
        const JsonObject registration = run(sync().prepare());
        const QString secret = registration.value(QStringLiteral("totpSecret")).toText();
        return run(sync().authenticate(zrtest::crypto::totpCode(secret, server->clock().totpNow())));
    }

    // A fresh authenticator code of the account (the next step, so no code is reused).
    QString nextCode()
    {
        server->clock().advanceTotp(30);
        return server->totpCode(identityId());
    }

    QString identityPath() { return QStringLiteral("/v1/identities/") + identityId(); }

    // Whether the security library was built with the test clock ("test_clock"), which only
    // test builds have; tests that move it skip with kNoLibraryClock otherwise.
    bool libraryClockAvailable()
    {
        try {
            moveLibraryClock(0);
            return true;
        } catch (...) {
            return false;
        }
    }
    static constexpr char kNoLibraryClock[] = "needs the security library's test clock (a QUORVANE_FAST_KDF build)";

    void moveLibraryClock(qint64 seconds)
    {
        JsonObject request{{QStringLiteral("op"), QStringLiteral("test_clock")}, {QStringLiteral("offsetSeconds"), seconds}};
        run(store->security().call(std::move(request)));
    }

    // A body of a signed statement of `device`, by default this connection's server-account device.
    JsonObject signedBody(const QString& operation, const JsonObject& data, std::optional<JsonObject> signer = std::nullopt)
    {
        const JsonObject device = signer ? *signer : sync().state()->value(QStringLiteral("device")).toObject();
        JsonObject request{{QStringLiteral("op"), QStringLiteral("remote_sign")},
                           {QStringLiteral("origin"), server->origin()},
                           {QStringLiteral("deviceId"), device.value(QStringLiteral("deviceId"))},
                           {QStringLiteral("device"), device},
                           {QStringLiteral("operationId"), newId()},
                           {QStringLiteral("operation"), operation},
                           {QStringLiteral("data"), data}};
        return run(store->security().call(std::move(request)));
    }

    // Requests the server has logged for `path` whose body names `purpose`.
    int challenges(const QString& purpose) const
    {
        int count = 0;
        for (const zrtest::LoggedRequest& logged : server->inspect().requests()) {
            if (logged.path == "/auth/challenge" && logged.body.contains("\"" + purpose.toUtf8() + "\""))
                ++count;
        }
        return count;
    }

    // Whether `task` finished once the events already posted have run: the work that ends it
    // was done, not left to a time-out.
    template <typename T>
    static bool finishesWithoutWaiting(const QCoro::Task<T>& task)
    {
        for (int round = 0; round < 20 && !task.isReady(); ++round)
            QCoreApplication::processEvents();
        return task.isReady();
    }

    // Runs the event loop until `done` holds.
    template <typename Predicate>
    static void waitUntil(Predicate done)
    {
        while (!done())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }

    HttpTimeouts timeouts;
    // Native op -> what a test does while the library works on the next request of that op.
    std::map<QString, std::function<void()>> whileNative;
};

// The message of a RemoteFailure, or of any other failure, of a finished task.
template <typename T>
QString failureOfSettled(const Outcome<T>& outcome)
{
    if (!outcome.failure)
        return {};
    try {
        std::rethrow_exception(outcome.failure);
    } catch (const QuorvaneError& error) {
        return error.message();
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    }
}

}  // namespace quorvane::test
