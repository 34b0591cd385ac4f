// A key rotation of 1,000 items through the loopback test server: a member who could read the
// root group is removed, and the rotation run re-seals every item under a fresh key with the real
// security library, measures and signs its batches of 10, posts them, proves each commit from the
// replayed authority journal and loads the vault again. The items are sealed and signed once
// before the timed run (that is not what is measured). Prints the time of the run, per item, the
// server and native requests it made, and the goal: 1,000 items under 5 seconds. 100 and 300 items
// show how the time per item grows with the size of the vault.
// Run from the build's bin folder inside a session with an unlocked keyring:
//   dbus-run-session -- scripts/with-keyring build/bin/rotation_bench
#include "tests/organization/rotation_run_fixture.h"

#include <QElapsedTimer>

#include <cstdio>
#include <map>

namespace quorvane::test {
namespace {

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
        organization->expiresAt = store->clock().now().addSecs(7'200);
        nativeOps.clear();
        const int requestsBefore = server->inspect().count("", ".*");
        QElapsedTimer timer;
        timer.start();
        const QString failure = rotate();
        const double ms = double(timer.nsecsElapsed()) / 1e6;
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
        std::map<std::string, int> paths;
        const auto log = server->inspect().requests();
        for (size_t index = size_t(requestsBefore); index < log.size(); ++index)
            ++paths[log[index].method + " " + log[index].path.substr(0, 40)];
        std::printf("        server requests:");
        for (const auto& [path, count] : paths)
            std::printf(" [%s] %d", path.c_str(), count);
        std::printf("\n");
        std::printf("goal %d items under 5,000 ms: %.1f ms %s\n", items, ms, ms < 5'000 ? "met" : "MISSED");
        std::fflush(stdout);
    }
};

TEST_F(RotationBench, Rotate100) { measure(100); }

TEST_F(RotationBench, Rotate300) { measure(300); }

TEST_F(RotationBench, Rotate1000) { measure(1'000); }

}  // namespace
}  // namespace quorvane::test
