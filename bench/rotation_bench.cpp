// A key rotation of 1,000 items through the loopback test server: a member who could read the
// root group is removed, and the rotation run re-seals every item under a fresh key with the real
// security library, measures and signs its batches of 10, posts them, proves each commit from the
// replayed authority journal and loads the vault again. The items are sealed and signed once
// before the timed run (that is not what is measured). Prints the time of the run, per item, the
// server and native requests it made, the trust document's saves and the rows and sealed bytes
// they wrote, the JSON they packed and deflated, the trust document's size at the end, the
// process's CPU time, the run's request floor (see request_floor.h), and the goal: 1,000 items
// under 5 seconds. 100 and 300 items show how the time per item grows with the size of the vault.
// Run from the build's bin folder inside a session with an unlocked keyring:
//   dbus-run-session -- scripts/with-keyring build/bin/rotation_bench
#include "tests/organization/rotation_run_fixture.h"

#include "bench/request_floor.h"

#include "app/core/local_database.h"
#include "app/core/vault_store.h"
#include "app/organization/authority/organization_trust.h"
#include "app/organization/connection/organization_connections.h"
#include "base/strict_json.h"

#include <QElapsedTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <map>

namespace quorvane::test {
namespace {

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class RotationBench : public RotationRunTest {
public:
    void measure(int items)
    {
        // The fixture's root group holds two records already.
        for (int index = 3; index < items; ++index)
            addRecord(QStringLiteral("b%1").arg(index, 5, 10, QLatin1Char('0')), kVaultGroup, QStringLiteral("Item"));
        ASSERT_EQ(load(), QString());
        removePeer();
        // A session long enough for the largest run: the measure is the run, not the sign-in.
        organization->accessToken = server->seed().organizationSession(kOrganizationId, identityId(), orgDeviceId(), 7'200);
        organization->sessionWatch = connections().startStopwatch();
        organization->expiresIn = 7'200;
        organization->expiresAt = store->clock().now().addSecs(7'200).toUTC();
        nativeOps.clear();
        const int requestsBefore = server->inspect().count("", ".*");
        const qint64 firstSeq = bench::nextRequestSeq(*server);
        // Every write of a trust row (the head and any part), with the size of its sealed envelope.
        LocalDatabase& database = *store->database();
        database.execute("CREATE TEMP TABLE trust_writes(head INTEGER, bytes INTEGER)");
        database.execute("CREATE TEMP TRIGGER trust_written AFTER INSERT ON main.remote_states "
                         "WHEN NEW.origin LIKE 'trust%' BEGIN INSERT INTO trust_writes "
                         "VALUES (NEW.origin LIKE 'trust/%', length(NEW.payload)); END");
        const auto packed = [&] {
            const TrustEncoding* encoding = organization->trustEncoding.get();
            return encoding ? std::pair(encoding->packedBytes, encoding->deflatedBytes) : std::pair<qint64, qint64>(0, 0);
        };
        const auto packedBefore = packed();
        const double cpuBefore = cpuSeconds();
        QElapsedTimer timer;
        timer.start();
        const QString failure = rotate();
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        const double cpu = cpuSeconds() - cpuBefore;
        ASSERT_EQ(failure, QString());
        ASSERT_EQ(job(), nullptr);
        ASSERT_EQ(organization->trust->value("lastRotationStatus")["completedCount"], JsonValue(qint64(items)));
        ASSERT_EQ(organization->notices, QStringList());
        const int requests = server->inspect().count("", ".*") - requestsBefore;
        std::map<QString, int> ops;
        for (const QString& op : nativeOps)
            ++ops[op];
        std::printf("%6d items rotated in %9.1f ms (%.3f ms per item), %d batches\n", items, ms, ms / items,
                    int(rotatePosts().size()));
        std::printf("        %d server requests; native requests:", requests);
        for (const auto& [op, count] : ops)
            std::printf(" %s %d", qPrintable(op), count);
        std::printf("\n");
        std::map<std::string, std::pair<int, qint64>> paths;
        const auto log = server->inspect().requests();
        for (size_t index = size_t(requestsBefore); index < log.size(); ++index) {
            auto& [count, bytes] = paths[log[index].method + " " + log[index].path.substr(0, log[index].path.find('?')).substr(0, 80)];
            ++count;
            bytes += qint64(log[index].reply.size());
        }
        std::printf("        server requests (count, MB answered):");
        for (const auto& [path, seen] : paths)
            std::printf(" [%s] %d %.1f MB", path.c_str(), seen.first, double(seen.second) / 1e6);
        std::printf("\n");
        const QStringList written = database.query(
            "SELECT count(*), coalesce(sum(head), 0), coalesce(sum(bytes), 0) FROM temp.trust_writes").value(0);
        const double batches = std::max(1.0, double(rotatePosts().size()));
        std::printf("        trust saves %d (%.1f per batch), rows written %d, sealed bytes written %.1f MB "
                    "(%.2f MB per batch); process CPU %.1f s\n",
                    written.value(1).toInt(), written.value(1).toDouble() / batches, written.value(0).toInt(),
                    written.value(2).toDouble() / 1e6, written.value(2).toDouble() / 1e6 / batches, cpu);
        const auto packedAfter = packed();
        std::printf("        trust document %.1f MB of JSON at the end; the saves wrote %.1f MB of JSON afresh and "
                    "deflated %.1f MB (%.2f MB per save)\n",
                    double(strictJsonEncodeUtf8(*organization->trust).size()) / 1e6,
                    double(packedAfter.first - packedBefore.first) / 1e6,
                    double(packedAfter.second - packedBefore.second) / 1e6,
                    double(packedAfter.second - packedBefore.second) / 1e6 / std::max(1.0, written.value(1).toDouble()));
        // The compressed size of the last save's stretches against the document deflated whole.
        if (const TrustEncoding* encoding = organization->trustEncoding.get(); encoding && !encoding->stretches.empty()) {
            qsizetype stretched = 0;
            for (const TrustEncoding::Stretch& stretch : encoding->stretches)
                stretched += stretch.deflated.size();
            const QByteArray json = encoding->joinedJson();
            std::printf("        last save: %.2f MB of JSON in %d stretches, deflated to %.2f MB (whole: %.2f MB)\n",
                        double(json.size()) / 1e6, int(encoding->stretches.size()), double(stretched) / 1e6,
                        double(OrganizationTrust::packTrust(strictJsonDecode(QString::fromUtf8(json)).toObject()).size())
                            * 3 / 4 / 1e6);
        }
        const bench::RequestFloor floor = bench::requestFloor(*server, firstSeq);
        floor.print(ms);
        const QByteArray flow = QStringLiteral("rotating %1 items").arg(items).toUtf8();
        floor.printGoal(flow.constData(), ms);
        std::printf("goal %d items under 5,000 ms: %.1f ms %s\n", items, ms, ms < 5'000 ? "met" : "MISSED");
        std::fflush(stdout);
    }
};

TEST_F(RotationBench, Rotate100) { measure(100); }

TEST_F(RotationBench, Rotate300) { measure(300); }

TEST_F(RotationBench, Rotate1000) { measure(1'000); }

}  // namespace
}  // namespace quorvane::test
