// Personal sync of a vault of 10,000 records against the loopback test server, with the real
// security library, database file and key store: the first pass that uploads every record (total
// and time per record), the pass that reads those writes back from the change feed, and a pass
// with nothing to do over the 10,000 synced records. Run from the build's bin folder inside a
// session with an unlocked keyring, for instance:
//   dbus-run-session -- scripts/with-keyring build/bin/personal_sync_bench [records] [idle passes]
// More idle passes than the default 3 make the idle pass the bulk of a profile.
#include "app/core/domain.h"
#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/vault/personal_vault.h"
#include "app/sync/http_client.h"
#include "app/sync/personal_sync.h"
#include "tests/server/server_crypto.h"
#include "tests/support/task_wait.h"
#include "tests/server/test_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMap>
#include <QTemporaryDir>

#include <QCoro/QCoroTask>

#include <algorithm>
#include <cstdio>
#include <exception>

using namespace quorvane;

namespace {

const QString kPassword = QStringLiteral("benchmark master password");

using test::waitFor;

QCoro::Task<> prepareAndConfirm(PersonalSync* sync, zrtest::TestServer* server)
{
    const JsonObject registration = co_await sync->prepare();
    const QString code = zrtest::crypto::totpCode(registration.value(QStringLiteral("totpSecret")).toText(),
                                                  server->clock().totpNow());
    co_await sync->authenticate(code);
}

// Native requests of the pass being timed, by operation.
QMap<QString, int> nativeCalls;

QString callSummary()
{
    QStringList parts;
    for (auto call = nativeCalls.cbegin(); call != nativeCalls.cend(); ++call)
        parts.append(call.key() + QLatin1Char(' ') + QString::number(call.value()));
    nativeCalls.clear();
    return parts.join(QStringLiteral(", "));
}

// Requests the server answered since the last summary: how many, how many of them pages of the
// authorization document, and the bytes of every answer.
qint64 requestsSeen = 0;

QString requestSummary(zrtest::TestServer& server)
{
    const std::vector<zrtest::LoggedRequest> log = server.inspect().requests();
    qint64 requests = 0;
    qint64 authorization = 0;
    qint64 bytes = 0;
    for (const zrtest::LoggedRequest& logged : log) {
        if (logged.seq < requestsSeen)
            continue;
        ++requests;
        bytes += logged.reply.size();
        if (logged.path.size() > 14 && logged.path.compare(logged.path.size() - 14, 14, "/authorization") == 0)
            ++authorization;
        requestsSeen = logged.seq + 1;
    }
    return QStringLiteral("%1 (%2 of them authorization pages), %3 MB answered")
        .arg(requests)
        .arg(authorization)
        .arg(bytes / 1e6, 0, 'f', 1);
}

double timedPass(PersonalSync& sync)
{
    nativeCalls.clear();
    QElapsedTimer clock;
    clock.start();
    waitFor(sync.sync());
    const double ms = clock.nsecsElapsed() / 1e6;
    if (sync.status() != QLatin1String("Up to date"))
        throw std::runtime_error(("the pass ended with: " + sync.status()).toStdString());
    return ms;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const int records = argc > 1 ? std::atoi(argv[1]) : 10'000;
    const int idlePasses = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    try {
        zrtest::TestServer server;
        server.start();
        QTemporaryDir folder;
        VaultStoreOptions options;
        options.dataFolder = folder.path();
        options.engines = createSyncingStoreEngines;
        VaultStore store(options);
        store.initialize();
        waitFor([](VaultStore* s) -> QCoro::Task<> { co_await s->create(QStringLiteral("Bench"), kPassword, PersonalHosting()); }(&store));
        store.personalHosting = PersonalHosting(QStringLiteral("self_hosted"), server.origin());
        waitFor(store.persist());
        PersonalSync& sync = store.personalSync();
        sync.setHttpClientFactory(trustingHttpClientFactory(server.caPem()));
        store.organizationConnections().setHttpClientFactory(trustingHttpClientFactory(server.caPem()));
        waitFor(prepareAndConfirm(&sync, &server));
        store.security().setRequestHook([](SecurityCore::NativeStage stage, const QString& op) {
            if (stage == SecurityCore::NativeStage::SentToWorker)
                ++nativeCalls[op];
        });

        for (int index = 0; index < records; ++index) {
            VaultRecord record(newId(), QStringLiteral("Record %1").arg(index));
            record.username = QStringLiteral("user%1@example.com").arg(index);
            record.password = QStringLiteral("correct-horse-%1").arg(index);
            record.urls = QStringLiteral("https://site%1.example.com").arg(index);
            store.records.append(record);
        }
        waitFor(store.persist());
        requestSummary(server);

        const double upload = timedPass(sync);
        std::printf("first pass, %d records uploaded: %.0f ms (%.2f ms per record; goal under 60000 ms)\n", records,
                    upload, upload / records);
        std::printf("  native requests: %s\n", qPrintable(callSummary()));
        std::printf("  server requests: %s\n", qPrintable(requestSummary(server)));
        const double readBack = timedPass(sync);
        std::printf("second pass, reading the %d writes back from the change feed: %.0f ms\n", records, readBack);
        std::printf("  native requests: %s\n", qPrintable(callSummary()));
        std::printf("  server requests: %s\n", qPrintable(requestSummary(server)));
        double best = 1e18;
        for (int round = 0; round < idlePasses; ++round)
            best = std::min(best, timedPass(sync));
        std::printf("idle pass over %d synced records (best of %d): %.1f ms (goal under 300 ms)\n", records, idlePasses,
                    best);
        std::printf("  native requests: %s\n", qPrintable(callSummary()));
        std::printf("  server requests (all idle passes): %s\n", qPrintable(requestSummary(server)));
        waitFor(store.lock());
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "personal_sync_bench: %s\n", failure.what());
        return 1;
    }
    return 0;
}
