// The record list's filter and order over a large vault: visibleRecords is computed afresh on
// every keystroke, so one call must stay well inside a 16 ms frame. Prints microseconds per call.
#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "app/core/templates.h"
#include "app/interface/workspace/visible_records.h"
#include "bench/bench_records.h"

namespace {

using namespace quorvane;

// 10,000 typed records over 40 groups (some nested, some restricted) in one workspace.
void buildVault(QList<VaultRecord>& records, QList<VaultGroup>& groups)
{
    const QString workspace = QStringLiteral("https://vault.example.org/acme");
    for (int g = 0; g < 40; ++g) {
        VaultGroup group(QStringLiteral("group-%1").arg(g), QStringLiteral("Team %1").arg(g), workspace);
        if (g >= 8)
            group.parent = QStringLiteral("group-%1").arg(g % 8);
        group.restricted = g % 13 == 0;
        group.permissions = g % 5 == 0 ? PermissionSet{right::owner} : PermissionSet{right::read};
        groups.append(group);
    }
    for (int i = 0; i < 10'000; ++i) {
        VaultRecord record = bench::benchRecord(i, QStringLiteral("record-%1").arg(i), workspace);
        record.group = QStringLiteral("group-%1").arg(i % 40);
        record.permissions = {};
        records.append(record);
    }
}

void measure(const char* name, const QList<VaultRecord>& records, const QList<VaultGroup>& groups,
             const RecordFilter& filter)
{
    // The machine is shared: the median of many single calls says more than their mean.
    constexpr int kRuns = 41;
    qsizetype shown = visibleRecords(records, groups, filter).size();  // warm-up
    std::vector<double> micros;
    for (int run = 0; run < kRuns; ++run) {
        QElapsedTimer timer;
        timer.start();
        shown = visibleRecords(records, groups, filter).size();
        micros.push_back(double(timer.nsecsElapsed()) / 1000.0);
    }
    std::sort(micros.begin(), micros.end());
    std::printf("%-28s median %7.0f us, fastest %7.0f us per call  (%lld records shown)\n", name,
                micros[micros.size() / 2], micros.front(), static_cast<long long>(shown));
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QList<VaultRecord> records;
    QList<VaultGroup> groups;
    buildVault(records, groups);
    RecordFilter filter;
    filter.workspace = QStringLiteral("https://vault.example.org/acme");
    std::printf("visibleRecords over %lld records, %lld groups\n", static_cast<long long>(records.size()),
                static_cast<long long>(groups.size()));
    filter.search = QStringLiteral("b");
    measure("search \"b\"", records, groups, filter);
    filter.search = QStringLiteral("gat");
    measure("search \"gat\"", records, groups, filter);
    filter.search = QStringLiteral("zzqx");
    measure("search \"zzqx\" (no match)", records, groups, filter);
    filter.search.clear();
    measure("no search", records, groups, filter);
    filter.listFilter = QStringLiteral("recent");
    measure("recently changed", records, groups, filter);
    return 0;
}
