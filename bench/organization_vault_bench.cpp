// Opening an organization vault of 1,000 and of 10,000 items that the loopback test server lists
// in pages of 40: every item's signed write verified and its key tree opened by the real security
// library, the result swapped into the vault store. The items are sealed and signed once before
// the timed opening (that is not what is measured). Prints, per vault size, the time of the first
// opening and of a reload, each per item, and the first opening's request floor (see
// request_floor.h); then the two goals: 10,000 items under 2 seconds, and
// the time per item flat within 20% from 1,000 to 10,000 items.
// Run from the build's bin folder inside a session with an unlocked keyring:
//   dbus-run-session -- scripts/with-keyring build/bin/organization_vault_bench
#include "tests/organization/vault_loading_fixture.h"

#include "bench/request_floor.h"

#include <QElapsedTimer>

#include <cstdio>
#include <ctime>
#include <map>

#include <sys/resource.h>

namespace quorvane::test {
namespace {

// Vault size -> milliseconds per item of the first opening.
std::map<int, double> perItem;

// CPU time of the calling thread in milliseconds: the interface thread's own work, which other
// programs on the machine do not change.
double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// Page faults of the whole process so far (every thread's memory counts), and its peak resident
// size in MiB: the memory an opening touches, which other programs do not change either.
struct MemoryUse {
    long faults = 0;
    double peakMiB = 0;
};

MemoryUse memoryUse()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return {usage.ru_minflt + usage.ru_majflt, double(usage.ru_maxrss) / 1024.0};
}

class OrganizationVaultBench : public VaultLoadingTest {
public:
    void printOps(const char* label)
    {
        std::map<QString, int> ops;
        for (const QString& op : nativeOps)
            ++ops[op];
        std::printf("        %s native requests:", label);
        for (const auto& [op, count] : ops)
            std::printf(" %s %d", qPrintable(op), count);
        std::printf("\n");
        nativeOps.clear();
    }

    void measure(int items)
    {
        // The fixture's root group holds two records already.
        for (int index = 3; index < items; ++index)
            addRecord(QStringLiteral("b%1").arg(index, 5, 10, QLatin1Char('0')), kVaultGroup, QStringLiteral("Item"));
        QElapsedTimer timer;
        nativeOps.clear();
        const int requestsBefore = server->inspect().count("", ".*");
        const qint64 firstSeq = bench::nextRequestSeq(*server);
        MemoryUse memory = memoryUse();
        double cpu = threadCpuMs();
        timer.start();
        const QString first = load();
        const double firstMs = double(timer.nsecsElapsed()) / 1e6;
        const double firstCpuMs = threadCpuMs() - cpu;
        const int requests = server->inspect().count("", ".*") - requestsBefore;
        std::printf("        first opening: %d server requests, interface thread %.1f ms of CPU, %ld page faults, "
                    "peak resident %.0f MiB (%.0f MiB before)\n",
                    requests, firstCpuMs, memoryUse().faults - memory.faults, memoryUse().peakMiB, memory.peakMiB);
        printOps("first opening");
        const bench::RequestFloor floor = bench::requestFloor(*server, firstSeq);
        floor.print(firstMs);
        const QByteArray flow = QStringLiteral("opening a vault of %1 items").arg(items).toUtf8();
        floor.printGoal(flow.constData(), firstMs);
        memory = memoryUse();
        cpu = threadCpuMs();
        timer.restart();
        const QString again = load();
        const double reloadMs = double(timer.nsecsElapsed()) / 1e6;
        std::printf("        reload: interface thread %.1f ms of CPU, %ld page faults\n", threadCpuMs() - cpu,
                    memoryUse().faults - memory.faults);
        printOps("reload");
        ASSERT_EQ(first, "");
        ASSERT_EQ(again, "");
        ASSERT_EQ(organization->itemCount, std::optional<qint64>(items));
        ASSERT_EQ(organization->notices, QStringList());
        perItem[items] = firstMs / items;
        std::printf("%6d items: first opening %9.1f ms (%.3f ms per item), reload %9.1f ms (%.3f ms per item)\n", items,
                    firstMs, firstMs / items, reloadMs, reloadMs / items);
        std::fflush(stdout);
    }
};

TEST_F(OrganizationVaultBench, Open1000) { measure(1'000); }

TEST_F(OrganizationVaultBench, Open10000)
{
    measure(10'000);
    if (!perItem.count(1'000))
        return;
    const double total = perItem[10'000] * 10'000;
    const double ratio = perItem[10'000] / perItem[1'000];
    std::printf("goal 10,000 items under 2,000 ms: %.1f ms %s\n", total, total < 2'000 ? "met" : "MISSED");
    std::printf("goal per item flat within 20%% from 1,000 to 10,000: ratio %.2f %s\n", ratio,
                ratio <= 1.2 ? "met" : "MISSED");
}

}  // namespace
}  // namespace quorvane::test
