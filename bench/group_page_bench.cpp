// Opening the group page of a group that holds 10,000 records, in the sample vault's real window,
// offscreen: from the tap that selects the group until everything it set off, painting included,
// has settled; beside it, in the same runs, the page of a group of a few records; then a rebuild
// of the open page (what every store change costs it) and the overview page of the same
// workspace. Prints milliseconds and the number of records listed.
//
// Usage: group_page_bench [--runs N]   (default 15)
#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>

#include "app/core/templates.h"
#include "app/core/vault_store.h"
#include "app/interface/app_main.h"
#include "app/interface/home_state.h"
#include "app/interface/pages/page_rows.h"
#include "app/interface/vault_home.h"
#include "base/host_channel.h"
#include "bench/bench_records.h"
#include "bench/bench_timing.h"

namespace {

using namespace quorvane;
using bench::Figures;
using bench::settle;

constexpr int kRecords = 10'000;

class QuietChannel : public HostChannel {
public:
    void call(const QString&, const JsonValue&, ReplyHandler reply) override
    {
        reply(ChannelReply::success(JsonValue(true)));
    }
    void setNoticeHandler(NoticeHandler) override {}
};


}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const int runs = bench::runsArgument(argc, argv, 15);

    QTemporaryDir data;
    QuietChannel channel;
    QWidget window;
    window.resize(1280, 860);
    VaultStoreOptions options;
    options.dataFolder = data.path();
    options.libraryFolder = QCoreApplication::applicationDirPath();
    if (startApplication({QStringLiteral("--demo")}, &window, &channel, std::move(options)) != 0) {
        std::fprintf(stderr, "the sample vault did not start\n");
        return 1;
    }
    window.show();
    settle();
    VaultHomeState& state = window.findChild<VaultHome*>()->state();
    VaultStore& store = *window.findChild<VaultStore*>();
    const VaultGroup* first = nullptr;
    const VaultGroup* second = nullptr;
    for (const VaultGroup& group : store.groups) {
        if (group.server != state.workspace)
            continue;
        if (!first)
            first = &group;
        else if (!second)
            second = &group;
    }
    if (!first || !second) {
        std::fprintf(stderr, "the sample workspace has too few groups\n");
        return 1;
    }
    const QString groupId = first->id;
    // The same page for a group of the sample's own few records, opened in the same runs: what
    // the page costs without the 10,000.
    const QString smallGroupId = second->id;
    const qsizetype before = store.records.size();
    bench::addBenchRecords(store, state.workspace, kRecords);
    for (qsizetype index = before; index < store.records.size(); ++index)
        store.records[index].group = groupId;
    state.rebuild();
    settle();

    std::printf("Group page, %d records added to group \"%s\" of workspace \"%s\"\n", kRecords, qPrintable(first->name),
                qPrintable(state.workspace));
    Figures open;
    Figures small;
    Figures rebuild;
    Figures overview;
    int shownRows = 0;
    for (int run = 0; run < runs; ++run) {
        state.mutate([&] {
            state.groupId.reset();
            state.page = QStringLiteral("workspace");
        });
        settle();
        QElapsedTimer timer;
        timer.start();
        state.mutate([&] {
            state.groupId = groupId;
            state.detailOpen = false;
            state.page = QStringLiteral("group");
        });
        settle();
        open.add(timer);
        auto* records = window.findChild<PageRowsView*>(QStringLiteral("group-records"));
        if (!records || records->model()->rowCount() < kRecords) {
            std::fprintf(stderr, "the group page does not list the records\n");
            return 1;
        }
        shownRows = records->model()->rowCount();

        timer.restart();
        state.rebuild();
        settle();
        rebuild.add(timer);

        state.mutate([&] { state.page = QStringLiteral("workspace"); });
        settle();
        timer.restart();
        state.mutate([&] {
            state.groupId = smallGroupId;
            state.page = QStringLiteral("group");
        });
        settle();
        small.add(timer);

        timer.restart();
        state.navigate(QStringLiteral("org"));
        settle();
        overview.add(timer);
    }
    // With QUORVANE_SCREENSHOT_DIR set, a picture of the group page scrolled into its records.
    if (const QString folder = qEnvironmentVariable("QUORVANE_SCREENSHOT_DIR"); !folder.isEmpty()) {
        state.mutate([&] {
            state.groupId = groupId;
            state.page = QStringLiteral("group");
        });
        settle();
        if (auto* records = window.findChild<PageRowsView*>(QStringLiteral("group-records"))) {
            records->setFocus();
            records->setCurrentIndex(records->model()->index(40, 0));
            settle();
        }
        window.grab().save(folder + QStringLiteral("/group-page-10000.png"));
    }
    std::printf("records listed: %d\n", shownRows);
    open.print("open the group page (tap to settled)");
    small.print("open a group page of a few records");
    rebuild.print("rebuild of the open group page");
    overview.print("open the overview page");
    return 0;
}
