// Personal sync of a vault of 10,000 records against the loopback test server, with the real
// security library, database file and key store: the first pass that uploads every record (total
// and time per record, with its request floor, see request_floor.h), the pass that reads those
// writes back from the change feed, and a pass with nothing to do over the 10,000 synced records.
// Run from the build's bin folder inside a session with an unlocked keyring, for instance:
//   dbus-run-session -- scripts/with-keyring build/bin/personal_sync_bench [records] [idle passes]
// More idle passes than the default 3 make the idle pass the bulk of a profile.
#include "app/core/domain.h"
#include "app/core/local_database.h"
#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/vault/personal_vault.h"
#include "app/sync/http_client.h"
#include "app/sync/personal_sync.h"
#include "bench/request_floor.h"
#include "tests/server/server_crypto.h"
#include "tests/support/task_wait.h"
#include "tests/server/test_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMap>
#include <QTemporaryDir>

#include <QCoro/QCoroTask>

#include <QCryptographicHash>
#include <QHash>

#include <cmath>

#include <algorithm>
#include <cstdio>
#include <ctime>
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
// authorization document, the bytes of every answer, and the same by route. Every request comes
// on a connection of its own, so the requests are also the TLS connections opened.
qint64 requestsSeen = 0;

// The route of a logged request: its method and path with the scope and item ids left out.
QString routeOf(const zrtest::LoggedRequest& logged)
{
    const QString path = QString::fromStdString(logged.path);
    QStringList segments = path.split(QLatin1Char('/'));
    // /v1/scopes/<scope>/..., /v1/resources/<id>[/revisions/<n>]
    if (segments.size() > 3 && (segments.value(2) == QLatin1String("scopes") || segments.value(2) == QLatin1String("resources")))
        segments[3] = QStringLiteral("*");
    if (segments.size() > 5 && segments.value(4) == QLatin1String("revisions"))
        segments[5] = QStringLiteral("*");
    return QString::fromStdString(logged.method) + QLatin1Char(' ') + segments.join(QLatin1Char('/'));
}

// The bytes of the authorization documents fetched from `fromSeq` on (each fetch is its first
// page and the pages after it), and what the same pass fetches for other vault sizes: the document
// is fetched afresh after every 25 uploads. Sizes up to this run's are summed from this run's own
// fetches in order; beyond it, the fetches go on growing as this run's last tenth did.
void printAuthorizationBytes(zrtest::TestServer& server, qint64 fromSeq, int records)
{
    std::vector<double> fetches;
    for (const zrtest::LoggedRequest& logged : server.inspect().requests()) {
        if (logged.seq < fromSeq || logged.path.size() <= 14
            || logged.path.compare(logged.path.size() - 14, 14, "/authorization") != 0)
            continue;
        if (logged.query.find("after=") == std::string::npos || fetches.empty())
            fetches.push_back(0);
        fetches.back() += double(logged.reply.size());
    }
    if (fetches.size() < 10 || records <= 0)
        return;
    const size_t n = fetches.size();
    const size_t tenth = std::max<size_t>(1, n / 10);
    const double growth = (fetches[n - 1] - fetches[n - 1 - tenth]) / double(tenth);
    double total = 0;
    for (const double bytes : fetches)
        total += bytes;
    std::printf("  authorization documents fetched: %zu, %.1f MB; the 1st, a middle and the last: %.2f, %.2f, %.2f MB\n",
                n, total / 1e6, fetches.front() / 1e6, fetches[n / 2] / 1e6, fetches.back() / 1e6);
    for (const int size : {1'000, 10'000, 20'000}) {
        const size_t count = size_t(std::llround(double(n) * size / records));
        double bytes = 0;
        for (size_t k = 0; k < count; ++k)
            bytes += k < n ? fetches[k] : fetches[n - 1] + growth * double(k - n + 1);
        std::printf("    first upload of %6d records: %zu fetches, %.0f MB of authorization documents (%s)\n", size, count,
                    bytes / 1e6, count <= n ? "measured" : "extrapolated");
    }
}

QString requestSummary(zrtest::TestServer& server)
{
    const std::vector<zrtest::LoggedRequest> log = server.inspect().requests();
    qint64 requests = 0;
    qint64 authorization = 0;
    qint64 bytes = 0;
    QMap<QString, std::pair<qint64, qint64>> routes;
    for (const zrtest::LoggedRequest& logged : log) {
        if (logged.seq < requestsSeen)
            continue;
        ++requests;
        bytes += logged.reply.size();
        if (logged.path.size() > 14 && logged.path.compare(logged.path.size() - 14, 14, "/authorization") == 0)
            ++authorization;
        std::pair<qint64, qint64>& route = routes[routeOf(logged)];
        ++route.first;
        route.second += logged.body.size() + logged.reply.size();
        requestsSeen = logged.seq + 1;
    }
    QStringList byRoute;
    for (auto route = routes.cbegin(); route != routes.cend(); ++route)
        byRoute.append(QStringLiteral("%1: %2 (%3 MB)").arg(route.key()).arg(route->first).arg(route->second / 1e6, 0, 'f', 1));
    return QStringLiteral("%1 (%2 of them authorization pages), %3 MB answered\n    by route (requests, MB sent and answered): %4")
        .arg(requests)
        .arg(authorization)
        .arg(bytes / 1e6, 0, 'f', 1)
        .arg(byRoute.join(QStringLiteral("; ")));
}

// CPU time of the calling (interface) thread.
double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Row key -> digest of the payload, of the sync rows and the vault rows.
QHash<QString, QByteArray> storedRows(VaultStore& store)
{
    QHash<QString, QByteArray> rows;
    for (const char* table : {"remote_states", "objects"}) {
        const bool vault = QLatin1String(table) == QLatin1String("objects");
        const QString query = vault ? QStringLiteral("SELECT id, envelope FROM objects")
                                    : QStringLiteral("SELECT origin, payload FROM remote_states");
        for (const QStringList& row : store.database()->query(query.toUtf8().constData()))
            rows.insert(QLatin1String(table) + QLatin1Char(':') + row.value(0),
                        QCryptographicHash::hash(row.value(1).toUtf8(), QCryptographicHash::Sha256));
    }
    return rows;
}

// What the timed pass wrote: rows written or removed, and the bytes of the rows written.
QString writtenSummary(VaultStore& store, const QHash<QString, QByteArray>& before)
{
    const QHash<QString, QByteArray> after = storedRows(store);
    qint64 written = 0;
    qint64 bytes = 0;
    qint64 removed = 0;
    for (auto row = after.cbegin(); row != after.cend(); ++row) {
        if (before.value(row.key()) == row.value())
            continue;
        ++written;
        const bool sync = row.key().startsWith(QLatin1String("remote_states:"));
        const QString key = row.key().mid(row.key().indexOf(QLatin1Char(':')) + 1);
        bytes += store.database()
                     ->queryText(sync ? "SELECT length(payload) FROM remote_states WHERE origin=?"
                                      : "SELECT length(envelope) FROM objects WHERE id=?",
                                 {key})
                     .value_or(QString())
                     .toLongLong();
    }
    for (auto row = before.cbegin(); row != before.cend(); ++row)
        removed += after.contains(row.key()) ? 0 : 1;
    return QStringLiteral("%1 rows written (%2 MB), %3 removed").arg(written).arg(bytes / 1e6, 0, 'f', 2).arg(removed);
}

struct Timed {
    double ms = 0;
    double cpuMs = 0;
};

Timed timedPass(PersonalSync& sync)
{
    nativeCalls.clear();
    QElapsedTimer clock;
    const double cpu = threadCpuMs();
    clock.start();
    waitFor(sync.sync());
    const Timed timed{clock.nsecsElapsed() / 1e6, threadCpuMs() - cpu};
    if (sync.status() != QLatin1String("Up to date"))
        throw std::runtime_error(("the pass ended with: " + sync.status()).toStdString());
    return timed;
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

        QHash<QString, QByteArray> rows = storedRows(store);
        const qint64 uploadSeq = requestsSeen;
        const Timed upload = timedPass(sync);
        std::printf("first pass, %d records uploaded: %.0f ms (%.2f ms per record; goal under 60000 ms), interface "
                    "thread CPU %.0f ms\n",
                    records, upload.ms, upload.ms / records, upload.cpuMs);
        std::printf("  native requests: %s\n", qPrintable(callSummary()));
        std::printf("  server requests: %s\n", qPrintable(requestSummary(server)));
        std::printf("  stored: %s\n", qPrintable(writtenSummary(store, rows)));
        printAuthorizationBytes(server, uploadSeq, records);
        const bench::RequestFloor floor = bench::requestFloor(server, uploadSeq);
        floor.print(upload.ms);
        const QByteArray flow = QStringLiteral("the first upload of %1 records").arg(records).toUtf8();
        floor.printGoal(flow.constData(), upload.ms);
        // The replay's own requests are no pass's.
        requestSummary(server);
        rows = storedRows(store);
        const Timed readBack = timedPass(sync);
        std::printf("second pass, reading the %d writes back from the change feed: %.0f ms, interface thread CPU "
                    "%.0f ms\n",
                    records, readBack.ms, readBack.cpuMs);
        std::printf("  native requests: %s\n", qPrintable(callSummary()));
        std::printf("  server requests: %s\n", qPrintable(requestSummary(server)));
        std::printf("  stored: %s\n", qPrintable(writtenSummary(store, rows)));
        Timed best{1e18, 1e18};
        QString calls;
        QString stored;
        for (int round = 0; round < idlePasses; ++round) {
            rows = storedRows(store);
            const Timed idle = timedPass(sync);
            calls = callSummary();
            stored = writtenSummary(store, rows);
            best.ms = std::min(best.ms, idle.ms);
            best.cpuMs = std::min(best.cpuMs, idle.cpuMs);
        }
        std::printf("idle pass over %d synced records (best of %d): %.1f ms (goal under 300 ms), interface thread "
                    "CPU %.1f ms\n",
                    records, idlePasses, best.ms, best.cpuMs);
        std::printf("  native requests (last idle pass): %s\n", qPrintable(calls));
        std::printf("  server requests (all idle passes): %s\n", qPrintable(requestSummary(server)));
        std::printf("  stored (last idle pass): %s\n", qPrintable(stored));
        waitFor(store.lock());
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "personal_sync_bench: %s\n", failure.what());
        return 1;
    }
    return 0;
}
