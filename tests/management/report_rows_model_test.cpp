// The model of the console's long report lists over a report of the client's largest size
// (100,000 items): it shares the report's rows instead of copying them, leaves out elements that
// are not maps as the row reader does, texts a cell only when asked, and its view measures no
// row it does not paint, so showing the list costs the same whatever its length.

#include <QHeaderView>
#include <QTableView>

#include <gtest/gtest.h>

#include "app/interface/management/report_rows_model.h"
#include "app/organization/management/organization_management_api.h"
#include "tests/pages/page_fixture.h"

namespace quorvane {
namespace {

constexpr int kItems = 100'000;

JsonValue auditReport(int items)
{
    JsonArray rows;
    rows.reserve(items);
    for (int index = 0; index < items; ++index)
        rows.append(JsonObject{{"id", QStringLiteral("event-%1").arg(index)},
                               {"action", "membership.change"},
                               {"time", 1'700'000'000 + index}});
    return rows;
}

TEST(ReportRowsModel, AHundredThousandItemsAreSharedAndTextedOnlyWhenShown)
{
    const JsonValue report = auditReport(kItems);
    int texted = 0;
    ReportRowsModel model(report, {{QStringLiteral("Event"),
                                    [&texted](const JsonObject& row) {
                                        ++texted;
                                        return row.value(QStringLiteral("id")).textOr();
                                    }},
                                   {QStringLiteral("Operation"),
                                    [](const JsonObject& row) { return row.value(QStringLiteral("action")).textOr(); }}});
    EXPECT_TRUE(report.sharesStorage()) << "the model holds the report's rows, not a copy";
    EXPECT_EQ(model.rowCount(), kItems);
    EXPECT_EQ(model.columnCount(), 2);
    EXPECT_EQ(texted, 0);
    EXPECT_EQ(model.data(model.index(kItems - 1, 0)).toString(), QStringLiteral("event-99999"));
    EXPECT_EQ(model.headerData(1, Qt::Horizontal).toString(), QStringLiteral("Operation"));
    EXPECT_FALSE(model.data(model.index(kItems, 0)).isValid());

    QWidget window;
    window.resize(900, 600);
    QTableView* view = reportRowsView(&model, &window);
    window.show();
    test::settle();
    texted = 0;
    view->viewport()->repaint();
    EXPECT_GT(texted, 0);
    EXPECT_LT(texted, 200) << "only the rows on screen are asked for their text";
    EXPECT_EQ(view->verticalHeader()->sectionResizeMode(0), QHeaderView::Fixed);
    EXPECT_LT(window.findChildren<QWidget*>().size(), 40) << "no widget per row";

    view->scrollToBottom();
    texted = 0;
    view->viewport()->repaint();
    EXPECT_LT(texted, 200);
    EXPECT_EQ(model.row(kItems - 1).value(QStringLiteral("id")), JsonValue("event-99999"));
}

TEST(ReportRowsModel, ElementsThatAreNotMapsAreLeftOutAsTheRowReaderLeavesThem)
{
    const JsonValue mixed = JsonArray{JsonObject{{"id", "a"}}, 7, "text", JsonValue(), JsonObject{{"id", "b"}}};
    ReportRowsModel model(mixed, {{QStringLiteral("Id"), [](const JsonObject& row) {
                                       return row.value(QStringLiteral("id")).textOr();
                                   }}});
    ASSERT_EQ(model.rowCount(), managementRows(mixed).size());
    EXPECT_EQ(model.data(model.index(1, 0)).toString(), QStringLiteral("b"));

    // A new report replaces the rows; a value that is not a list shows none.
    model.setRows(JsonObject{{"id", "c"}});
    EXPECT_EQ(model.rowCount(), 0);
    model.setRows(auditReport(3));
    EXPECT_EQ(model.rowCount(), 3);
}

}  // namespace
}  // namespace quorvane
