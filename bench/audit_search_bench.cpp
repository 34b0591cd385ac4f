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

#include <algorithm>
#include <cstdio>
#include <vector>

#include "app/interface/management/audit_section.h"

namespace {

using namespace quorvane;

constexpr int kItems = 100'000;

void settle()
{
    for (int turn = 0; turn < 3; ++turn) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

struct Figures {
    std::vector<double> millis;
    void add(const QElapsedTimer& timer) { millis.push_back(double(timer.nsecsElapsed()) / 1e6); }
    void print(const char* name) const
    {
        std::vector<double> sorted = millis;
        std::sort(sorted.begin(), sorted.end());
        std::printf("%-48s median %8.2f ms   worst %8.2f ms   (%zu samples)\n", name, sorted[sorted.size() / 2],
                    sorted.back(), sorted.size());
    }
};

JsonValue auditReport()
{
    const char* actions[] = {"membership.change", "grant.offer", "organization.member-security", "observation.coverage",
                             "organization.access-revoke"};
    JsonArray rows;
    rows.reserve(kItems);
    for (int index = 0; index < kItems; ++index) {
        JsonObject row{{"id", QStringLiteral("event-%1").arg(index)},
                       {"scopeId", "org-acme"},
                       {"action", actions[index % 5]},
                       {"actor", QStringLiteral("identity-%1").arg(index % 97)},
                       {"target", QStringLiteral("resource-%1").arg(index % 1013)},
                       {"time", 1'700'000'000 + index * 30},
                       {"detail", QStringLiteral("Changed by the console of device %1").arg(index % 31)}};
        if (index % 5 == 3)
            row.insert(QStringLiteral("recentObservations"),
                       JsonArray{JsonObject{{"at", 1'700'000'000 + index}, {"action", "read"}, {"targetHash", "h"}}});
        rows.append(std::move(row));
    }
    return rows;
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    int runs = 5;
    for (int i = 1; i + 1 < argc; ++i)
        if (QByteArray(argv[i]) == "--runs")
            runs = std::max(1, atoi(argv[i + 1]));

    const JsonValue report = auditReport();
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
    build.print("index of a report (once per reload)");
    filterOnly.print("search keystroke: filter only");
    keystroke.print("search keystroke: filter, model and paint");
    bounded.print("search keystroke with From and Through set");
    return 0;
}
