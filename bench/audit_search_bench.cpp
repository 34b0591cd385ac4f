// The Audit section's search at the client's largest report (100,000 audit events), offscreen:
// working out each row's lower-cased text once for a report, then one search keystroke as the
// section pays it on every key (the filter over every row, handing the passing rows to the list
// model and painting the list). Each keystroke of "membership.ch" is measured, then the same
// keystrokes while both date bounds are set. Prints milliseconds, and the rows compared per
// keystroke, which the machine's load does not change.
//
// Usage: audit_search_bench [--runs N]   (default 5)
#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QTableView>

#include <cstdio>
#include <optional>

#include "app/interface/management/audit_section.h"
#include "bench/bench_timing.h"

namespace {

using namespace quorvane;
using bench::Figures;
using bench::settle;

constexpr int kItems = 100'000;

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const int runs = bench::runsArgument(argc, argv, 5);

    const JsonValue report = bench::auditReport(kItems);
    Figures build;
    std::optional<AuditIndex> index;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer timer;
        timer.start();
        index.emplace(report);
        build.add(timer);
    }

    QTableView view;
    auto* model = new AuditRowsModel([](const JsonValue& value) { return QString::number(value.integerOr(0)); }, &view);
    view.setModel(model);
    view.verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view.verticalHeader()->setDefaultSectionSize(28);
    view.resize(1100, 600);
    view.show();
    model->show(&*index, index->filter({}));
    settle();

    const QString typed = QStringLiteral("membership.ch");
    const QTimeZone zone = QTimeZone::systemTimeZone();
    Figures filterOnly, keystroke, bounded;
    qint64 compared = 0;
    int lastShown = 0;
    for (int run = 0; run < runs; ++run) {
        for (int length = 1; length <= typed.size(); ++length) {
            AuditIndex::Filter filter{.search = typed.left(length)};
            QElapsedTimer timer;
            timer.start();
            QVector<int> shown = index->filter(filter);
            filterOnly.add(timer);
            lastShown = int(shown.size());
            model->show(&*index, std::move(shown));
            view.repaint();
            keystroke.add(timer);
            compared += index->size();

            filter.from = auditFromBound(QStringLiteral("2023-11-15"), zone);
            filter.throughEnd = auditThroughEnd(QStringLiteral("2023-12-31"), zone);
            timer.restart();
            model->show(&*index, index->filter(filter));
            view.repaint();
            bounded.add(timer);
        }
    }
    std::printf("audit rows: %d; rows compared per keystroke: %d; rows shown after \"%s\": %d\n", index->size(),
                int(compared / (runs * typed.size())), qPrintable(typed), lastShown);
    build.print("index of a report (once per reload)", 48, "samples");
    filterOnly.print("search keystroke: filter only", 48, "samples");
    keystroke.print("search keystroke: filter, model and paint", 48, "samples");
    bounded.print("search keystroke with From and Through set", 48, "samples");
    return 0;
}
