// The record list's rows as a model and a painting delegate: what each row carries, which row is
// highlighted, the keyboard's row kept across filter changes, Up/Down/Enter, and the marks the
// rows paint (the highlight bar and the focus mark).
#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/workspace/record_list.h"
#include "app/interface/workspace/record_rows.h"
#include "tests/workspace/workspace_fixture.h"

namespace quorvane {
namespace {

using test::SampleWorkspace;
using test::settle;

// Checks the rows of the record list on two levels: first RecordListModel alone, fed with
// hand-made records, then the RecordRowsView of a running sample window, driven with clicks, keys
// and state changes. TeamList opens that window on the whole team and finds the visible list for
// each question a test asks. Three things are followed separately: the selection in the state, the
// highlighted row in the model and the view's current index, which is the keyboard's row. Work on
// the window is followed by settle() before anything is read, because the list may have been
// redrawn meanwhile.
VaultRecord record(const char* id, const char* title, bool favorite = false)
{
    VaultRecord made{QString::fromUtf8(id), QString::fromUtf8(title)};
    made.favorite = favorite;
    return made;
}

// Reads the ids back through the model's own role, row by row, so a comparison with the result
// checks the order as well as the content.
QStringList ids(const RecordListModel& model)
{
    QStringList out;
    for (int row = 0; row < model.rowCount(); ++row)
        out.append(model.index(row).data(RecordListModel::IdRole).toString());
    return out;
}

// Goes through all rows instead of stopping at the first highlighted one, so a comparison with a
// single id also fails when two rows carry the highlight.
QStringList highlightedIds(const RecordListModel& model)
{
    QStringList out;
    for (int row = 0; row < model.rowCount(); ++row)
        if (model.index(row).data(RecordListModel::HighlightedRole).toBool())
            out.append(model.index(row).data(RecordListModel::IdRole).toString());
    return out;
}

TEST(RecordListModel, ResetsOnlyWhenTheRowsChangeAndHighlightsOneRow)
{
    RecordListModel model;
    // Both spies are attached before the first setRecords call, so filling the empty model counts
    // as reset number one.
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
    model.setRecords({record("a", "Alpha"), record("b", "Beta"), record("c", "Gamma")}, QStringLiteral("b"));
    EXPECT_EQ(ids(model), (QStringList{"a", "b", "c"}));
    EXPECT_EQ(highlightedIds(model), QStringList{"b"});
    EXPECT_EQ(resets.size(), 1);
    // A persistent index does not survive a model reset. That it is still valid after the next
    // call shows that the rows were updated in place.
    const QPersistentModelIndex kept(model.index(2));

    // The same rows with new texts and another highlight: repainted in place, nothing reset.
    model.setRecords({record("a", "Alpha"), record("b", "Beta renamed", true), record("c", "Gamma")},
                     QStringLiteral("c"));
    EXPECT_EQ(resets.size(), 1) << "the view keeps its scroll position and current row";
    // At least one signal is asked for, not an exact number: the model may report the changed rows
    // together or one by one.
    EXPECT_GE(changes.size(), 1);
    EXPECT_TRUE(kept.isValid());
    EXPECT_EQ(model.index(1).data(Qt::DisplayRole).toString(), QStringLiteral("Beta renamed"));
    EXPECT_TRUE(model.index(1).data(RecordListModel::FavoriteRole).toBool());
    EXPECT_EQ(highlightedIds(model), QStringList{"c"});

    // Another order is another list.
    model.setRecords({record("c", "Gamma"), record("a", "Alpha")}, std::nullopt);
    // Here "b" is gone and "c" has moved to the front, so the ids no longer match row by row and
    // the count goes from 1 to 2.
    EXPECT_EQ(resets.size(), 2);
    EXPECT_EQ(ids(model), (QStringList{"c", "a"}));
    EXPECT_TRUE(highlightedIds(model).isEmpty()) << "no shown record, no highlight";
    EXPECT_EQ(model.rowOf(QStringLiteral("a")), 1);
    // An id that is not in the list gives -1, so callers must check the result before they use it
    // as a row.
    EXPECT_EQ(model.rowOf(QStringLiteral("b")), -1);

    // The rows are the ones already listed. Only the highlight differs: an id is given this time,
    // but no row has it.
    model.setRecords({record("c", "Gamma"), record("a", "Alpha")}, QStringLiteral("gone"));
    EXPECT_TRUE(highlightedIds(model).isEmpty()) << "a record that is not listed highlights nothing";
}

// The sample team's records, all of them, in title order.
class TeamList {
public:
    // The width chooses the layout: the default 1200 shows the list beside the detail, while 420
    // gives the compact layout, where an opened detail replaces the list.
    explicit TeamList(int width = 1200) : workspace(width, 800)
    {
        VaultHomeState& state = workspace.state();
        // Without a group the list spans the whole workspace. The tests count on these five
        // records, in this order: cloud-root, code-hosting, dns, payments, postgres.
        state.mutate([&] { state.groupId.reset(); });
        settle();
        workspace.app.window.show();
        // Focus checks such as hasFocus() hold only in an active window, so the window is shown
        // and activated before a test sets any focus.
        QApplication::setActiveWindow(&workspace.app.window);
        settle();
    }

    // Gives null unless exactly one list is visible. Tests use the null as a sign that the compact
    // detail covers the list, and ask again after a redraw instead of trusting an older pointer.
    RecordRowsView* rows() const
    {
        const QList<RecordRowsView*> views = workspace.visibleRowViews();
        return views.size() == 1 ? views.first() : nullptr;
    }
    // Needs a visible list, since rows() is used unchecked. With no current row the index is
    // invalid and the result is an empty string.
    QString currentId() const { return rows()->currentIndex().data(RecordListModel::IdRole).toString(); }
    QStringList highlighted() const { return highlightedIds(*rows()->rowModel()); }
    // The key goes straight to the list, whichever widget has the focus. A test that depends on
    // the focus must set it itself.
    void press(Qt::Key key) const
    {
        QTest::keyClick(rows(), key);
        settle();
    }
    void search(const QString& text) const
    {
        auto* field = workspace.find<QLineEdit>(QStringLiteral("search-records"));
        field->setFocus();
        // Selecting the old text first makes the typed text replace it instead of being added to
        // it.
        field->selectAll();
        // Typing an empty string would send no key and leave the old search in place, so the
        // selected text is deleted with Backspace.
        if (text.isEmpty())
            QTest::keyClick(field, Qt::Key_Backspace);
        else
            QTest::keyClicks(field, text);
        settle();
    }

    SampleWorkspace workspace;
};

// Enough rows to scroll: 60 copies of the first sample record, "filler-00" to "filler-59",
// titled to sort after the others.
void addFillers(TeamList& team)
{
    VaultHomeState& state = team.workspace.state();
    VaultStore& store = team.workspace.store();
    // Taken as a copy, not a reference: the appends below can move the list's storage, and a
    // reference to its first record would then dangle.
    const VaultRecord model = store.records.first();
    state.mutate([&] {
        for (int i = 0; i < 60; ++i) {
            VaultRecord copy = model;
            // The number is padded to two digits, 7 becoming "filler-07", so that sorting as text
            // gives the same order as counting.
            copy.id = QStringLiteral("filler-%1").arg(i, 2, 10, QLatin1Char('0'));
            copy.title = QStringLiteral("zz filler %1").arg(i, 2, 10, QLatin1Char('0'));
            // The copied record may carry the star. Clearing it keeps the fillers from adding
            // favourites.
            copy.favorite = false;
            store.records.append(copy);
        }
    });
    settle();
}

TEST(RecordRows, CarryTheRecordTextsTheStarAndTheTypeName)
{
    TeamList team;
    ASSERT_NE(team.rows(), nullptr);
    const QModelIndex dns = team.workspace.row(QStringLiteral("record-row-dns"));
    ASSERT_TRUE(dns.isValid());
    EXPECT_EQ(dns.data(Qt::DisplayRole).toString(), QStringLiteral("DNS provider · studio account"));
    // A painted row has no label widget that a screen reader could read, so the model has to
    // supply the title under the accessible role too.
    EXPECT_EQ(dns.data(Qt::AccessibleTextRole).toString(), QStringLiteral("DNS provider · studio account"));
    EXPECT_EQ(dns.data(RecordListModel::SubtitleRole).toString(), QStringLiteral("dns@harborlantern.example"));
    EXPECT_EQ(dns.data(RecordListModel::TypeNameRole).toString(), QStringLiteral("Website credential"));
    QStringList favourites;
    // The keys come back without the prefix they were asked for with, so it is put in front again
    // to look up each row.
    for (const QString& key : team.workspace.keys(QStringLiteral("record-row-")))
        if (team.workspace.row(QStringLiteral("record-row-") + key).data(RecordListModel::FavoriteRole).toBool())
            favourites.append(key);
    EXPECT_EQ(favourites, QStringList{"cloud-root"});
    EXPECT_EQ(team.highlighted(), QStringList{"cloud-root"}) << "the wide layout shows the first record";

    // A switch of appearance draws the list anew, with the same rows and highlight.
    ASSERT_TRUE(team.workspace.click(QStringLiteral("switch-appearance")));
    ASSERT_NE(team.rows(), nullptr);
    EXPECT_EQ(team.workspace.keys(QStringLiteral("record-row-")),
              (QStringList{"cloud-root", "code-hosting", "dns", "payments", "postgres"}));
    EXPECT_EQ(team.highlighted(), QStringList{"cloud-root"});
    EXPECT_EQ(team.workspace.text(QStringLiteral("record-count")), QStringLiteral("5"));
}

TEST(RecordRows, UpAndDownMoveTheKeyboardRowAndEnterOpensIt)
{
    // Qt reports the main key as Return and the keypad key as Enter, so both are tried. Each round
    // gets a new window because the first one changes the selection.
    for (const Qt::Key open : {Qt::Key_Return, Qt::Key_Enter}) {
        SCOPED_TRACE(open == Qt::Key_Return ? "Return" : "Enter");
        TeamList team;
        VaultHomeState& state = team.workspace.state();
        team.rows()->setFocus();
        EXPECT_EQ(team.currentId(), QStringLiteral("cloud-root")) << "the keyboard starts on the shown record";
        // Kept as it is, set or not: the wide layout can highlight its first record without one
        // being selected. The comparison below shows that the arrows leave it alone.
        const std::optional<QString> selected = state.recordId;

        // Two steps down from row 0, cloud-root, pass code-hosting and reach dns in row 2.
        team.press(Qt::Key_Down);
        team.press(Qt::Key_Down);
        EXPECT_EQ(team.currentId(), QStringLiteral("dns"));
        EXPECT_EQ(team.highlighted(), QStringList{"cloud-root"}) << "moving does not open";
        EXPECT_EQ(state.recordId, selected);

        team.press(open);
        EXPECT_EQ(state.recordId, QStringLiteral("dns"));
        EXPECT_TRUE(state.detailOpen);
        EXPECT_EQ(team.highlighted(), QStringList{"dns"});
        EXPECT_EQ(team.workspace.text(QStringLiteral("record-detail-title")),
                  QStringLiteral("DNS provider · studio account"));
        EXPECT_TRUE(team.rows()->hasFocus()) << "opening keeps the list's focus";

        // Moves from row 2 to row 1, which shows that the arrows go on from the opened record and
        // that a second one can be opened in the same list.
        team.press(Qt::Key_Up);
        EXPECT_EQ(team.currentId(), QStringLiteral("code-hosting"));
        team.press(open);
        EXPECT_EQ(state.recordId, QStringLiteral("code-hosting"));
    }
}

TEST(RecordRows, EnterInTheCompactLayoutOpensTheDetailInsteadOfTheList)
{
    TeamList team(420);
    ASSERT_NE(team.rows(), nullptr);
    EXPECT_TRUE(team.highlighted().isEmpty()) << "no record is shown beside the compact list";
    team.rows()->setFocus();
    // Starts on payments in row 3, so that one Down reaches postgres, the last of the five rows.
    team.rows()->setCurrentIndex(team.workspace.row(QStringLiteral("record-row-payments")));
    team.press(Qt::Key_Down);
    EXPECT_EQ(team.currentId(), QStringLiteral("postgres"));
    team.press(Qt::Key_Return);
    EXPECT_EQ(team.workspace.state().recordId, QStringLiteral("postgres"));
    // The detail has taken the place of the list, so from here on rows() and the helpers built on
    // it cannot be used.
    EXPECT_EQ(team.workspace.find(QStringLiteral("record-list")), nullptr);
    EXPECT_EQ(team.workspace.text(QStringLiteral("record-detail-title")), QStringLiteral("PostgreSQL · production"));
}

TEST(RecordRows, TheKeyboardRowAndTheHighlightFollowTheirRecordsAcrossFilterChanges)
{
    TeamList team;
    VaultHomeState& state = team.workspace.state();
    ASSERT_TRUE(team.workspace.click(QStringLiteral("record-row-dns")));
    // Moves only the keyboard's row, to row 1, while the click has left the highlight on dns in
    // row 2. With the two apart, each can be followed by itself through the filters.
    team.rows()->setCurrentIndex(team.workspace.row(QStringLiteral("record-row-code-hosting")));
    ASSERT_EQ(team.rows()->currentIndex().row(), 1);

    team.search(QStringLiteral("o"));  // every title holds an "o": the same rows, repainted
    EXPECT_EQ(team.currentId(), QStringLiteral("code-hosting"));
    EXPECT_EQ(team.highlighted(), QStringList{"dns"});

    // Drops postgres, the one database record, so the list of ids changes. The keyboard's row must
    // be found again by its record, not merely kept by number.
    state.mutate([&] { state.typeFilter = QStringLiteral("website"); });
    settle();
    EXPECT_FALSE(team.workspace.keys(QStringLiteral("record-row-")).contains(QStringLiteral("postgres")));
    EXPECT_EQ(team.currentId(), QStringLiteral("code-hosting")) << "other rows, the same keyboard row";
    EXPECT_EQ(team.highlighted(), QStringList{"dns"});
    state.mutate([&] { state.typeFilter.clear(); });
    settle();

    // Only code-hosting matches. The selected dns is filtered out, so the highlight falls back to
    // the first match while the state still holds dns.
    team.search(QStringLiteral("hosting"));
    EXPECT_EQ(team.workspace.keys(QStringLiteral("record-row-")), QStringList{"code-hosting"});
    EXPECT_EQ(team.currentId(), QStringLiteral("code-hosting")) << "the keyboard row stays on its record";
    EXPECT_EQ(team.highlighted(), QStringList{"code-hosting"}) << "the wide layout shows the first match";
    EXPECT_EQ(state.recordId, QStringLiteral("dns")) << "filtering does not change the selection";

    // Now the keyboard's own record, code-hosting, is the one filtered out, and its row passes to
    // the highlighted record.
    team.search(QStringLiteral("dns"));
    EXPECT_EQ(team.currentId(), QStringLiteral("dns")) << "a row that left the list hands over to the shown one";
    EXPECT_EQ(team.highlighted(), QStringList{"dns"});

    team.search(QString());
    EXPECT_EQ(team.workspace.keys(QStringLiteral("record-row-")),
              (QStringList{"cloud-root", "code-hosting", "dns", "payments", "postgres"}));
    EXPECT_EQ(team.highlighted(), QStringList{"dns"}) << "the selected record is highlighted again";
    EXPECT_EQ(team.currentId(), QStringLiteral("dns"));
    EXPECT_EQ(team.workspace.text(QStringLiteral("record-count")), QStringLiteral("5"));
}

// A record saved from the editor is shown while the keyboard is in the editor: Tab into the list
// then lands on it, not on the row the keyboard last stood on. In the list, the keys keep theirs.
TEST(RecordRows, ARecordShownAnewTakesTheKeyboardRowUnlessTheListHasTheKeyboard)
{
    TeamList team;
    VaultHomeState& state = team.workspace.state();
    team.rows()->setCurrentIndex(team.workspace.row(QStringLiteral("record-row-code-hosting")));
    // Any focus outside the list will do for this case. The search field takes the place of the
    // editor here.
    team.workspace.find<QLineEdit>(QStringLiteral("search-records"))->setFocus();
    state.mutate([&] { state.recordId = QStringLiteral("postgres"); });
    settle();
    ASSERT_EQ(team.highlighted(), QStringList{"postgres"});
    EXPECT_EQ(team.currentId(), QStringLiteral("postgres"));

    team.rows()->setFocus();
    // From postgres in row 4 up to payments in row 3, so the keyboard stands on a row other than
    // the highlighted one before the selection changes again.
    team.press(Qt::Key_Up);
    ASSERT_EQ(team.currentId(), QStringLiteral("payments"));
    state.mutate([&] { state.recordId = QStringLiteral("cloud-root"); });
    settle();
    ASSERT_EQ(team.highlighted(), QStringList{"cloud-root"});
    // The highlight has gone to cloud-root, but a user who is moving through the list must not
    // have the row pulled away under the keys.
    EXPECT_EQ(team.currentId(), QStringLiteral("payments"));
}

TEST(RecordRows, ARecordShownAnewIsScrolledIntoViewAndARedrawKeepsTheScroll)
{
    TeamList team;
    VaultHomeState& state = team.workspace.state();
    addFillers(team);
    RecordRowsView* rows = team.rows();
    ASSERT_NE(rows, nullptr);
    // The whole row must lie inside the viewport, so a row cut off at the edge does not count. The
    // lambda holds the variable rows by reference and thus follows a later assignment to it.
    const auto inView = [&](const char* id) {
        const QRect row = rows->visualRect(team.workspace.row(QStringLiteral("record-row-") + QLatin1String(id)));
        return rows->viewport()->rect().contains(row);
    };
    // Makes sure the test can prove something: with 65 rows, 5 samples and 60 fillers, the last
    // one must start out of view.
    ASSERT_FALSE(inView("filler-59"));

    // A record shown from outside the list (as after a save) comes into view.
    state.mutate([&] { state.recordId = QStringLiteral("filler-59"); });
    settle();
    rows = team.rows();
    EXPECT_EQ(team.highlighted(), QStringList{"filler-59"});
    EXPECT_TRUE(inView("filler-59"));

    // The user scrolls away; a redraw of the same shown record leaves the list where it is.
    rows->verticalScrollBar()->setValue(0);
    // Redraws without changing the selection. Scrolling to the shown record on every redraw, not
    // just on a new selection, would move the bar away from 0 here.
    state.rebuild();
    settle();
    EXPECT_EQ(team.rows()->verticalScrollBar()->value(), 0);
    EXPECT_FALSE(inView("filler-59"));
}

TEST(RecordRows, BackFromACompactDetailReturnsToItsRowWithTheKeyboard)
{
    TeamList team(420);
    VaultHomeState& state = team.workspace.state();
    addFillers(team);
    team.rows()->setFocus();
    // Puts the keyboard on a row far down the list, so that coming back to the top would be
    // noticed. Return then opens that record.
    team.rows()->bringToRow(QStringLiteral("filler-40"));
    team.press(Qt::Key_Return);
    ASSERT_EQ(state.recordId, QStringLiteral("filler-40"));
    ASSERT_EQ(team.rows(), nullptr) << "the detail covers the list";

    auto* back = team.workspace.find<QAbstractButton>(QStringLiteral("back-to-records"));
    ASSERT_NE(back, nullptr);
    back->setFocus();
    QTest::keyClick(back, Qt::Key_Return);
    settle();
    RecordRowsView* rows = team.rows();
    ASSERT_NE(rows, nullptr);
    // Going back clears the selection, so the row to return to cannot be read from recordId and
    // has to be remembered separately.
    EXPECT_FALSE(state.recordId.has_value());
    EXPECT_EQ(team.currentId(), QStringLiteral("filler-40"));
    const QRect row = rows->visualRect(team.workspace.row(QStringLiteral("record-row-filler-40")));
    EXPECT_TRUE(rows->viewport()->rect().contains(row)) << "the row is in view";
    EXPECT_TRUE(rows->hasFocus()) << "the keyboard goes on in the list";

    // Only the list drawn right after the detail returns there.
    rows->bringToRow(QStringLiteral("cloud-root"));
    // If the remembered row were still in force after its first use, this redraw would take the
    // keyboard back to filler-40.
    state.rebuild();
    settle();
    EXPECT_EQ(team.currentId(), QStringLiteral("cloud-root"));
}

TEST(RecordRows, PaintTheHighlightBarAndAFocusMarkOnTheKeyboardRow)
{
    TeamList team;
    RecordRowsView* rows = team.rows();
    // The two rows are not neighbours, being rows 0 and 2, so the marks of one cannot reach into
    // the other.
    const QRect shown = rows->visualRect(team.workspace.row(QStringLiteral("record-row-cloud-root")));
    const QRect other = rows->visualRect(team.workspace.row(QStringLiteral("record-row-dns")));
    auto picture = [&] { return rows->viewport()->grab().toImage(); };
    const QColor jade = QColor::fromRgba(kJade);
    // The rows paint on a transparent viewport: the faint fills stay translucent, the marks do not.
    auto isJade = [&](QColor c) {
        // The alpha limit shuts out the translucent fills, and the margin of less than 12 per
        // channel allows for slight differences in the painted colour.
        return c.alpha() > 200 && std::abs(c.red() - jade.red()) < 12 && std::abs(c.green() - jade.green()) < 12 &&
               std::abs(c.blue() - jade.blue()) < 12;
    };

    // With the focus in the search field the first picture shows the highlight bar without any
    // focus mark, and serves as the one to compare with.
    team.workspace.find<QLineEdit>(QStringLiteral("search-records"))->setFocus();
    settle();
    const QImage unfocused = picture();
    const qreal scale = unfocused.devicePixelRatio();
    // Rectangles are in logical units but the image is in device pixels: at a ratio of 2, the
    // point (0, 30) is read from pixel (0, 60).
    auto at = [&](const QImage& image, int x, int y) { return image.pixelColor(int(x * scale), int(y * scale)); };
    EXPECT_TRUE(isJade(at(unfocused, 0, shown.center().y()))) << "the shown record's accent bar";
    EXPECT_FALSE(isJade(at(unfocused, 0, other.center().y())));

    rows->setFocus();
    // The keyboard's row is moved to a row without the highlight, so jade found there cannot come
    // from the highlight bar.
    rows->setCurrentIndex(team.workspace.row(QStringLiteral("record-row-dns")));
    settle();
    ASSERT_TRUE(rows->hasFocus()) << "the window must be active for focus";
    const QImage focused = picture();
    bool marked = false;
    // Looks at four columns, 2 to 5 units in from the left edge, so the test does not depend on
    // the exact inset of the outline.
    for (int x = other.left() + 2; x <= other.left() + 5 && !marked; ++x)
        marked = isJade(at(focused, x, other.center().y()));
    EXPECT_TRUE(marked) << "a jade outline marks the keyboard row";
    EXPECT_NE(focused.copy(QRect(other.topLeft() * scale, other.size() * scale)),
              unfocused.copy(QRect(other.topLeft() * scale, other.size() * scale)));
}

}  // namespace
}  // namespace quorvane
