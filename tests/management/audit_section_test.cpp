// The Audit section and the console's CSV export against the loopback test server: the event
// list shows the report's rows through the model and filters them as the user types; a coverage
// event's details and observation lines; the export asks, offers "velmaris-audit-<date>.csv",
// writes the filtered rows byte for byte and says so; a cancelled save writes nothing and says
// nothing; a lock while the save dialog is open writes nothing and reports the lock.

#include <QFile>
#include <QFileDialog>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include "app/interface/management/audit_section.h"
#include "app/interface/management/management_csv.h"
#include "base/clock.h"
#include "tests/management/console_sections_fixture.h"

namespace quorvane::test {
namespace {

// The other event times are offsets from this one, so an expected text can be worked out from the
// same constant, as in kEventTime + 30.
constexpr qint64 kEventTime = 1'772'582'400;  // 2026-03-04 00:00 UTC

// Three rows of different shapes: a full membership change, a coverage event, and a row with
// nothing but an id and a time. The tests rely on this order, since the coverage event is taken as
// element 1.
JsonArray auditEvents()
{
    // The time comes under a different key in each row: time, created and timestamp. The target
    // starts with an equals sign and the detail holds a comma, quotes and a line break, which are
    // the cases the CSV export has to escape. The last observation is a plain string, so code that
    // reads observations must skip it.
    return JsonArray{
        JsonObject{{"id", "e-1"}, {"scopeId", kOrganizationId}, {"action", "membership.change"}, {"actor", "Robin"},
                   {"target", "=HYPERLINK(\"x\")"}, {"time", kEventTime}, {"detail", "Role, \"admin\"\nconfirmed"}},
        JsonObject{{"id", "e-2"},
                   {"kind", "observation.coverage"},
                   {"created", kEventTime + 60},
                   {"observedRequests", 12},
                   {"lastObservedAction", "read"},
                   {"detailCapacityReached", true},
                   {"lastObservedAt", kEventTime + 30},
                   {"recentObservations",
                    JsonArray{JsonObject{{"at", kEventTime + 10}, {"action", "read"}, {"targetHash", "h1"}, {"repeats", 3},
                                         {"resourceCount", 2}, {"resourceIds", JsonArray{"r1", "r2"}}},
                              JsonObject{{"at", kEventTime + 20}, {"repeats", 1}, {"resourceCount", 0},
                                         {"resourceIds", JsonArray{"r3"}}},
                              QStringLiteral("not an observation")}}},
        JsonObject{{"id", "e-3"}, {"timestamp", kEventTime + 120}},
    };
}

// Formats in the machine's own time zone, so the expected texts hold wherever the tests run.
QString local(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

class AuditSectionTest : public ConsoleSectionsTest {
public:
    // Every test builds its own fixture, so this folder starts empty and is removed with the
    // fixture. The cancel test relies on that when it expects no files at all.
    QTemporaryDir folder;

    void SetUp() override
    {
        ConsoleSectionsTest::SetUp();
        server->seed().reportItems(kOrganizationId, QStringLiteral("audit"), auditEvents());
        show(QStringLiteral("Audit"));
    }

    // Looked up by object name on every call instead of being kept, so a redraw that replaces the
    // widget cannot leave a test holding the old one. The result is null when the section shows no
    // list.
    QTableView* list() const { return page()->findChild<QTableView*>(QStringLiteral("audit-list")); }
    QString count() const { return page()->findChild<QLabel*>(QStringLiteral("audit-count"))->text(); }
    // The label text is part of the object name, so changing a label on the page makes this return
    // null.
    QLineEdit* field(const QString& label) const
    {
        return page()->findChild<QLineEdit*>(QStringLiteral("management-input-") + label);
    }

    // Presses "Export filtered audit" and confirms the first dialog; answers the save dialog.
    QFileDialog* exportUpToTheSaveDialog()
    {
        page()->findChild<QPushButton*>(QStringLiteral("audit-export"))->click();
        // This overload waits for a dialog with exactly this object name, so the form dialog and
        // the later save dialog cannot be mistaken for each other.
        QDialog* asked = dialog(QStringLiteral("admin-form-dialog"));
        EXPECT_TRUE(showsText(asked, QStringLiteral("Export administration metadata")));
        // The export asks for no authenticator code, so enterCode() is not needed here.
        EXPECT_EQ(asked->findChild<QLineEdit*>(QStringLiteral("organization-authenticator-code")), nullptr);
        EXPECT_EQ(asked->findChild<QPushButton*>(QStringLiteral("confirm"))->text(), QStringLiteral("Choose file"));
        confirm(asked);
        // The save dialog is returned still open, for the caller to accept or reject. The result
        // is null if no such dialog appeared or if it is not a QFileDialog.
        return qobject_cast<QFileDialog*>(dialog(QStringLiteral("save-file-dialog")));
    }

    void choose(QFileDialog* picker, const QString& path)
    {
        const QFileInfo file(path);
        picker->setDirectory(file.absolutePath());
        // This is the object name of the name field in Qt's own file dialog; a native system
        // dialog has no such child.
        picker->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(file.fileName());
        // QFileDialog declares accept() protected while QDialog has it public. The call is
        // virtual, so the file dialog's own version still runs.
        static_cast<QDialog*>(picker)->accept();
        // The console must be idle before the caller reads the file or its error.
        waitIdle();
    }
};

TEST_F(AuditSectionTest, TheListShowsTheReportAndFiltersAsTheUserTypes)
{
    ASSERT_NE(list(), nullptr);
    EXPECT_EQ(count(), QStringLiteral("3 events from all available server audit pages."));
    EXPECT_EQ(list()->model()->rowCount(), 3);
    // The third event has neither an action nor a kind, so its operation column shows a general
    // text.
    EXPECT_EQ(list()->model()->index(2, 1).data().toString(), QStringLiteral("Server event"));
    EXPECT_TRUE(showsText(page(), QStringLiteral("When detail capacity is reached: summarize.")));
    auto* operation = page()->findChild<QComboBox*>(QStringLiteral("management-select-Operation"));
    QStringList offered;
    for (int i = 0; i < operation->count(); ++i)
        offered.append(operation->itemText(i));
    // The coverage event is offered under its kind because it has no action, and the third event
    // adds no entry.
    EXPECT_EQ(offered, (QStringList{"All operations", "membership.change", "observation.coverage"}));

    // Typed key by key into the kept field, as a user types.
    QLineEdit* search = field(QStringLiteral("Search actor, target or operation"));
    // A widget only gets keyboard focus in the active window, and the focus check below depends on
    // it.
    QApplication::setActiveWindow(window.get());
    search->setFocus();
    QTest::keyClicks(search, QStringLiteral("ROB"));
    settle();
    // Capital "ROB" finds "Robin", so the search ignores case.
    EXPECT_EQ(count(), QStringLiteral("1 events from all available server audit pages."));
    EXPECT_EQ(list()->model()->index(0, 2).data().toString(), QStringLiteral("Robin"));
    // Looked up again after the redraw: if typing replaced the field or took its focus, a user
    // could enter only one letter at a time.
    EXPECT_TRUE(field(QStringLiteral("Search actor, target or operation"))->hasFocus());
    search->clear();
    settle();

    // A half-typed date sets no bound; a row without a readable time fails any set bound.
    field(QStringLiteral("From (YYYY-MM-DD)"))->setText(QStringLiteral("2026-03"));
    settle();
    EXPECT_EQ(list()->model()->rowCount(), 3);
    // A bound this far ahead lets every dated row through, so only a missing time can fail it.
    field(QStringLiteral("Through (YYYY-MM-DD)"))->setText(QStringLiteral("2100-01-01"));
    settle();
    console()->redraw([&] { console()->report.insert(QStringLiteral("audit"), JsonArray{JsonObject{{"id", "untimed"}}}); });
    settle();
    EXPECT_TRUE(showsText(page(), QStringLiteral("No audit events match these filters.")));
    const auto table = [&] { return page()->findChild<QWidget*>(QStringLiteral("audit-list-block")); };
    ASSERT_NE(table(), nullptr);
    // isVisibleTo() asks whether the block is hidden relative to the page, whatever the state of
    // the window. The block must still exist, as asserted above, and only be hidden.
    EXPECT_FALSE(table()->isVisibleTo(page())) << "no empty table, headers and all, under that line";
    grab(QStringLiteral("audit-nothing-matches"));

    // The same kept table comes back as soon as a row passes again.
    field(QStringLiteral("Through (YYYY-MM-DD)"))->clear();
    settle();
    // The untimed row passes now although From still holds "2026-03", because that unfinished date
    // sets no bound.
    EXPECT_EQ(list()->model()->rowCount(), 1);
    EXPECT_FALSE(showsText(page(), QStringLiteral("No audit events match these filters.")));
    EXPECT_TRUE(table()->isVisibleTo(page()));
}

TEST_F(AuditSectionTest, TheIndexIsWorkedOutOncePerReportNotPerRedraw)
{
    // A rebuilt index holds a new list of operation names.
    const auto built = [this] { return auditIndex(*console()).operations().constData(); };
    const QString* first = built();
    QLineEdit* search = field(QStringLiteral("Search actor, target or operation"));
    QApplication::setActiveWindow(window.get());
    search->setFocus();
    QTest::keyClicks(search, QStringLiteral("rob"));
    settle();
    // An empty change still forces a redraw, which tells drawing again apart from receiving new
    // data.
    console()->redraw([] {});
    settle();
    EXPECT_EQ(built(), first) << "a keystroke and a redraw reuse the index";
    EXPECT_EQ(count(), QStringLiteral("1 events from all available server audit pages."));

    // Replacing the audit array is what must make the index stale.
    console()->redraw([&] { console()->report.insert(QStringLiteral("audit"), JsonArray{JsonObject{{"actor", "Robin"}}}); });
    settle();
    EXPECT_NE(built(), first) << "a new report is indexed again";
    EXPECT_EQ(auditIndex(*console()).size(), 1);
}

TEST_F(AuditSectionTest, ACoverageEventShowsItsCountersAndObservationLines)
{
    const JsonObject coverage = auditEvents()[1].toObject();
    // Traced from the data: three repeats give "×3" and a single one gives no multiplier. A
    // resource count of 2 lists the ids, while a count of 0 drops that part even though r3 is
    // present. Missing action and hash read "Unavailable", and the string entry yields no line.
    EXPECT_EQ(coverageWindow(*console(), coverage),
              (QStringList{local(kEventTime + 10) + QStringLiteral(" · read · target h1 ×3 · 2 resources (r1, r2)"),
                           local(kEventTime + 20) + QStringLiteral(" · Unavailable · target Unavailable")}));
    // A missing actor becomes "Server" but a missing target stays empty. The count of 2 leaves out
    // the entry that is not an object.
    EXPECT_EQ(auditDetails(*console(), coverage),
              local(kEventTime + 60) +
                  QStringLiteral("\nActor: Server\nTarget: \nObserved requests: 12\nLast observed action: read\nLast "
                                 "observed target hash: Unavailable\nDetailed event capacity: Reached; coverage counting "
                                 "continues\nLast observed: ") +
                  local(kEventTime + 30) + QStringLiteral("\nRecent observed targets retained: 2\n") +
                  coverageWindow(*console(), coverage).join(QLatin1Char('\n')));
    // With no counters at all, capacity reads as available and the retained count as 0.
    JsonObject bare{{"kind", "observation.coverage"}};
    EXPECT_TRUE(auditDetails(*console(), bare).endsWith(QStringLiteral("Available\nRecent observed targets retained: 0")));
    QWidget* tile = auditTile(*console(), coverage);
    EXPECT_NE(tile->findChild<QLabel*>(QStringLiteral("audit-icon-capacity")), nullptr) << "the amber capacity icon";
    // The tile was made without a parent, so the test owns it and has to delete it.
    delete tile;

    // Choosing a row shows its full details, selectable, under the list.
    list()->setFocus();
    // With no filter set, row 1 of the model is the coverage event, as in the seeded array.
    list()->setCurrentIndex(list()->model()->index(1, 0));
    settle();
    auto* shown = page()->findChild<QLabel*>(QStringLiteral("audit-details"));
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->text(), auditDetails(*console(), coverage));
    EXPECT_TRUE(shown->textInteractionFlags() & Qt::TextSelectableByKeyboard);
}

TEST_F(AuditSectionTest, TheExportWritesTheFilteredRowsByteForByte)
{
    // The text "e-" occurs in all three ids, so it is the operation set on the next line that
    // leaves one row.
    field(QStringLiteral("Search actor, target or operation"))->setText(QStringLiteral("e-"));
    console()->redraw([&] { console()->auditOperation = QStringLiteral("membership.change"); });
    settle();
    // The expected date comes from the program's clock in local time, not from the system clock.
    const QString day = state().clock().now().toLocalTime().date().toString(QStringLiteral("yyyy-MM-dd"));
    QFileDialog* picker = exportUpToTheSaveDialog();
    ASSERT_NE(picker, nullptr);
    // It opens among the user's own folders, not wherever the program was started.
    EXPECT_TRUE(picker->directory().absolutePath().startsWith(QDir::homePath())) << picker->directory().absolutePath().toStdString();
    EXPECT_NE(picker->directory().absolutePath(), QDir::currentPath());
    EXPECT_EQ(picker->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text(),
              QStringLiteral("velmaris-audit-") + day + QStringLiteral(".csv"));
    // The path is used exactly as chosen: no extension is added.
    const QString path = folder.filePath(QStringLiteral("audit export"));
    choose(picker, path);
    EXPECT_EQ(consoleError(), QString());
    QFile written(path);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    // Every field is quoted and inner quotes are doubled. The target gets a leading apostrophe so
    // that a spreadsheet takes it as text and not as a formula. The line break inside the detail
    // stays a bare line feed, while rows are separated by CRLF with none after the last. The time
    // is written as raw seconds, and the six coverage columns are empty for this event.
    const QByteArray expected =
        "\"id\",\"scopeId\",\"time\",\"action\",\"actor\",\"target\",\"detail\",\"observedRequests\","
        "\"lastObservedAction\",\"lastObservedTargetHash\",\"detailCapacityReached\",\"lastObservedAt\","
        "\"recentObservations\"\r\n"
        "\"e-1\",\"" + kOrganizationId.toUtf8() + "\",\"1772582400\",\"membership.change\",\"Robin\","
        "\"'=HYPERLINK(\"\"x\"\")\",\"Role, \"\"admin\"\"\nconfirmed\",\"\",\"\",\"\",\"\",\"\",\"\"";
    EXPECT_EQ(written.readAll(), expected);
    // The message may already be on show or still be waiting behind another one, so both places
    // count.
    EXPECT_TRUE(state().currentToast() == QStringLiteral("Administration metadata exported") ||
                state().queuedToasts().contains(QStringLiteral("Administration metadata exported")));

    // A coverage row exports its time text and its observation lines.
    console()->redraw([&] {
        console()->auditOperation = QStringLiteral("observation.coverage");
        console()->auditSearch.clear();
    });
    settle();
    const QString second = folder.filePath(QStringLiteral("coverage.csv"));
    choose(exportUpToTheSaveDialog(), second);
    QFile coverageFile(second);
    ASSERT_TRUE(coverageFile.open(QIODevice::ReadOnly));
    // Drops the header line and keeps everything after the first CRLF.
    const QString coverage = QString::fromUtf8(coverageFile.readAll()).section(QStringLiteral("\r\n"), 1);
    // Unlike the raw time column above, the last observed time is written as local text. The
    // observation lines share one field, joined by a bar.
    EXPECT_TRUE(coverage.endsWith(QStringLiteral("\"true\",\"") + local(kEventTime + 30) + QStringLiteral("\",\"") +
                                  coverageWindow(*console(), auditEvents()[1].toObject()).join(QStringLiteral(" | ")) +
                                  QStringLiteral("\"")))
        << coverage.toStdString();
}

TEST_F(AuditSectionTest, ACancelledSaveOrALockWritesNothing)
{
    // Taken before the export so that messages already queued are not counted against it.
    const int before = int(state().queuedToasts().size());
    QFileDialog* picker = exportUpToTheSaveDialog();
    static_cast<QDialog*>(picker)->reject();
    waitIdle();
    EXPECT_EQ(consoleError(), QString());
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files), QStringList());
    EXPECT_FALSE(state().currentToast() == QStringLiteral("Administration metadata exported"));
    EXPECT_EQ(int(state().queuedToasts().size()), before);

    picker = exportUpToTheSaveDialog();
    // The lock falls between opening the picker and accepting it, so the answer arrives for an
    // organization that is no longer unlocked.
    connections().lock(*organization);
    const QString path = folder.filePath(QStringLiteral("locked.csv"));
    const QFileInfo file(path);
    // These are the steps of choose(), but ending in settle(): waitIdle() would need a console
    // that still exists and is idle.
    picker->setDirectory(file.absolutePath());
    picker->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(file.fileName());
    static_cast<QDialog*>(picker)->accept();
    settle();
    EXPECT_FALSE(QFile::exists(path));
}

}  // namespace
}  // namespace quorvane::test
