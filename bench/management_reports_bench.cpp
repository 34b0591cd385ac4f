// Reading a management report of 100,000 audit items, 200 a page, through the paged read with
// all its checks (paging, byte count, item identities, copies). The pages come from memory, so
// the figures are the client's own work: wall time and process CPU time per read, the median of
// several rounds, and the page bytes counted.

#include "app/organization/management/organization_management_api.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QCoro/QCoroTask>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace quorvane;

namespace {

constexpr int kItems = 100'000;
constexpr int kPageItems = 200;
constexpr int kRounds = 5;

std::vector<JsonObject> makePages()
{
    std::vector<JsonObject> pages;
    for (int start = 0; start < kItems; start += kPageItems) {
        JsonArray items;
        for (int i = start; i < std::min(kItems, start + kPageItems); ++i)
            items.append(JsonObject{{"id", QStringLiteral("audit-%1").arg(i)},
                                    {"action", "resource.write"},
                                    {"time", 1'700'000'000 + i},
                                    {"actor", "actor-identity-0123456789abcdefghijklmnopqrstu"},
                                    {"target", QStringLiteral("resource-%1").arg(i % 977)},
                                    {"detail", "A write of one record by its editor"}});
        const int end = std::min(kItems, start + kPageItems);
        pages.push_back(JsonObject{{"items", items}, {"cursor", end}, {"hasMore", end < kItems}, {"snapshot", "bench"}});
    }
    return pages;
}

const std::vector<JsonObject>* servedPages = nullptr;
int served = 0;

QCoro::Task<JsonObject> servePage(QString)
{
    co_return (*servedPages)[size_t(served++)];
}

QCoro::Task<> readOnce(int* count)
{
    ManagementPagesOptions options;
    options.audit = true;
    const QList<JsonObject> items = co_await readManagementAccessPages(&servePage, QStringLiteral("org"), options);
    *count = int(items.size());
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const std::vector<JsonObject> pages = makePages();
    servedPages = &pages;
    qint64 bytes = 0;
    for (const JsonObject& page : pages)
        bytes += strictJsonEncodeUtf8(page).size();

    std::vector<double> wall;
    std::vector<double> cpu;
    for (int round = 0; round < kRounds; ++round) {
        served = 0;
        int count = 0;
        QElapsedTimer timer;
        timer.start();
        const std::clock_t cpuStart = std::clock();
        QCoro::waitFor(readOnce(&count));
        cpu.push_back(double(std::clock() - cpuStart) * 1000.0 / CLOCKS_PER_SEC);
        wall.push_back(double(timer.nsecsElapsed()) / 1e6);
        if (count != kItems) {
            std::fprintf(stderr, "read %d items instead of %d\n", count, kItems);
            return 1;
        }
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf("management report read: %d items, %zu pages, %lld page bytes\n", kItems, pages.size(),
                static_cast<long long>(bytes));
    std::printf("  wall ms per read: median %.1f, best %.1f\n", wall[kRounds / 2], wall.front());
    std::printf("  CPU ms per read:  median %.1f, best %.1f\n", cpu[kRounds / 2], cpu.front());
    return 0;
}
