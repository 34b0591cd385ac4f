// The management console's long report list at the client's largest report (100,000 audit
// items), offscreen: making the model over the report, showing its view with the first paint,
// scrolling to the end and painting, and replacing the rows after a reload; beside them, the copy
// of the whole list that the console's row reader makes (what a section would pay per redraw
// without the model). Prints milliseconds, and the cells texted per paint, which the machine's
// load does not change.
//
// Usage: report_rows_bench [--runs N]   (default 15)
#include <QApplication>
#include <QElapsedTimer>
#include <QTableView>

#include <cstdio>

#include "app/interface/management/report_rows_model.h"
#include "app/organization/management/organization_management_api.h"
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
    const int runs = bench::runsArgument(argc, argv, 15);

    const JsonValue report = bench::auditReport(kItems);
    const JsonValue reloaded = bench::auditReport(kItems);
    qint64 texted = 0;
    const auto column = [&texted](const char* key) {
        return [&texted, key](const JsonObject& row) {
            ++texted;
            const JsonValue value = row.value(QString::fromLatin1(key));
            return value.isText() ? value.toText() : QString::number(value.integerOr(0));
        };
    };
    const QList<ReportColumn> columns{{QStringLiteral("Event"), column("id")},
                                      {QStringLiteral("Operation"), column("action")},
                                      {QStringLiteral("Actor"), column("actor")},
                                      {QStringLiteral("Target"), column("target")},
                                      {QStringLiteral("Time"), column("time")}};

    Figures make, show, scroll, replace, copy;
    qint64 textedFirst = 0;
    qint64 textedScrolled = 0;
    for (int run = 0; run < runs; ++run) {
        QWidget window;
        window.resize(1100, 800);
        QElapsedTimer timer;
        timer.start();
        auto* model = new ReportRowsModel(report, columns, &window);
        make.add(timer);

        texted = 0;
        timer.restart();
        QTableView* view = reportRowsView(model, &window);
        window.show();
        settle();
        view->viewport()->repaint();
        show.add(timer);
        textedFirst = texted;

        texted = 0;
        timer.restart();
        view->scrollToBottom();
        view->viewport()->repaint();
        settle();
        scroll.add(timer);
        textedScrolled = texted;

        timer.restart();
        model->setRows(reloaded);
        view->viewport()->repaint();
        settle();
        replace.add(timer);

        timer.restart();
        const QList<JsonObject> rows = managementRows(report);
        copy.add(timer);
        if (rows.size() != kItems)
            return 1;
    }
    std::printf("report of %d audit items, %d columns\n", kItems, int(columns.size()));
    make.print("model over the report");
    show.print("view shown, first paint");
    scroll.print("scrolled to the end, painted");
    replace.print("rows replaced after a reload, painted");
    copy.print("row reader's copy of the list (for scale)");
    std::printf("cells texted: first paint %lld, after scrolling %lld\n", static_cast<long long>(textedFirst),
                static_cast<long long>(textedScrolled));
    return 0;
}
