// One keystroke in the record list's search field over a vault of 10,000 records: the sample
// vault's real window, offscreen, with the records added to its team workspace. Each keystroke is
// timed from the key press until everything it set off, painting included, has settled: in the
// list panel on its own and in the whole window. Beside them, in the same run: the widget-per-row
// list this panel replaced (kept below as it was, for the comparison only) and the bare
// `visibleRecords` call. Prints milliseconds.
//
// Usage: record_list_bench [--old-runs N]   (N widget-per-row rebuilds, default 3; 0 skips them)
// QUORVANE_BENCH_TRACE=1 prints every keystroke.
#include <QApplication>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "app/core/templates.h"
#include "app/core/vault_store.h"
#include "app/interface/app_main.h"
#include "app/interface/design.h"
#include "app/interface/home_state.h"
#include "app/interface/record_icons.h"
#include "app/interface/vault_home.h"
#include "app/interface/workspace/elided_label.h"
#include "app/interface/workspace/record_list.h"
#include "app/interface/workspace/record_rows.h"
#include "app/interface/workspace/selectable_row.h"
#include "app/interface/workspace/visible_records.h"
#include "bench/bench_records.h"
#include "bench/bench_timing.h"
#include "base/host_channel.h"

namespace {

using namespace quorvane;
using bench::Figures;
using bench::settle;

constexpr int kRecords = 10'000;

// A host that answers every call with success: the sample vault asks it nothing that matters here.
class QuietChannel : public HostChannel {
public:
    void call(const QString&, const JsonValue&, ReplyHandler reply) override
    {
        reply(ChannelReply::success(JsonValue(true)));
    }
    void setNoticeHandler(NoticeHandler) override {}
};


// --- The widget-per-row list as it was, for comparison --------------------------------------------

QWidget* legacyBadge(const QString& type, int side, QWidget* parent)
{
    auto* frame = new QLabel(parent);
    frame->setObjectName(QStringLiteral("record-type-badge"));
    frame->setFixedSize(side, side);
    frame->setAlignment(Qt::AlignCenter);
    frame->setPixmap(recordIcon(type, QColor::fromRgba(kJade)).pixmap(side * 5 / 9, side * 5 / 9));
    frame->setAccessibleName(recordTypeName(type));
    frame->setToolTip(recordTypeName(type));
    frame->setStyleSheet(QStringLiteral("QLabel#record-type-badge { border: 1px solid %1; border-radius: 7px; }")
                             .arg(activeVaultTheme().outline.name()));
    return frame;
}

// The body below the type drop-down, rebuilt whole on every change, with its signature check.
class LegacyRecordList : public QWidget {
public:
    explicit LegacyRecordList(VaultHomeState& state) : m_state(state)
    {
        m_layout = new QVBoxLayout(this);
        m_layout->setContentsMargins(0, 0, 0, 0);
    }

    void refresh()
    {
        const VisibleRecords visible = m_state.visibleRecords();
        const std::optional<VaultRecord> shown = m_state.record();
        const VaultGroup* group = m_state.group();
        QStringList parts{recordListTitle(group, m_state.listFilter), shown ? shown->id : QString(),
                          m_state.search.isEmpty() ? QString() : QStringLiteral("s")};
        for (const VaultRecord& record : visible)
            parts << record.id << record.title << record.subtitle() << record.recordType
                  << (record.favorite ? QStringLiteral("f") : QString());
        const QString signature = parts.join(QChar(0x1f));
        if (signature == m_signature && m_body)
            return;
        m_signature = signature;
        if (m_body) {
            m_body->hide();
            m_body->deleteLater();
        }
        m_body = buildBody();
        m_layout->addWidget(m_body, 1);
    }

private:
    QWidget* buildBody()
    {
        VaultHomeState& state = m_state;
        const VisibleRecords visible = state.visibleRecords();
        const std::optional<VaultRecord> shown = state.record();
        const VaultGroup* group = state.group();
        auto* body = new QWidget(this);
        auto* layout = new QVBoxLayout(body);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        layout->addWidget(divider(body));
        auto* header = new QWidget(body);
        auto* headerRow = new QHBoxLayout(header);
        auto* title = new ElidedLabel(recordListTitle(group, state.listFilter), header);
        title->setFont(vaultFont(13, QFont::DemiBold));
        headerRow->addWidget(title, 1);
        auto* count = new QLabel(QString::number(visible.size()), header);
        setTextStyle(count, TextStyle::Small);
        headerRow->addWidget(count);
        layout->addWidget(header);
        layout->addWidget(divider(body));
        auto* scroll = new QScrollArea(body);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto* rows = new QWidget;
        auto* rowsLayout = new QVBoxLayout(rows);
        rowsLayout->setContentsMargins(0, 4, 0, 4);
        rowsLayout->setSpacing(0);
        for (const VaultRecord& record : visible) {
            const QString id = record.id;
            auto* row = new SelectableRow([] {}, shown && shown->id == id, rows);
            row->setObjectName(QStringLiteral("record-row-") + id);
            row->setAccessibleName(record.title);
            auto* box = new QHBoxLayout(row);
            box->setContentsMargins(14, 8, 14, 8);
            box->setSpacing(10);
            box->addWidget(legacyBadge(record.recordType, 32, row));
            auto* texts = new QVBoxLayout;
            texts->setSpacing(2);
            auto* name = new ElidedLabel(record.title, row);
            name->setFont(vaultFont(13, QFont::Medium));
            texts->addWidget(name);
            auto* subtitle = new ElidedLabel(record.subtitle(), row);
            setTextStyle(subtitle, TextStyle::Small);
            texts->addWidget(subtitle);
            box->addLayout(texts, 1);
            if (record.favorite) {
                auto* star = new QLabel(row);
                star->setPixmap(symbolIcon(Symbol::StarFilled, QColor::fromRgba(kAmber)).pixmap(14, 14));
                box->addWidget(star);
            }
            rowsLayout->addWidget(row);
        }
        rowsLayout->addStretch(1);
        scroll->setWidget(rows);
        layout->addWidget(scroll, 1);
        return body;
    }

    VaultHomeState& m_state;
    QVBoxLayout* m_layout;
    QPointer<QWidget> m_body;
    QString m_signature;
};

// --- Driving -----------------------------------------------------------------------------------------

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    int oldRuns = 3;
    for (int i = 1; i + 1 < argc; ++i)
        if (QByteArray(argv[i]) == "--old-runs")
            oldRuns = QByteArray(argv[i + 1]).toInt();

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
    auto* home = window.findChild<VaultHome*>();
    VaultStore& store = *window.findChild<VaultStore*>();
    VaultHomeState& state = home->state();
    bench::addBenchRecords(store, state.workspace, kRecords);
    state.mutate([&] {
        state.groupId.reset();
        state.recordId.reset();
    });
    settle();

    QLineEdit* field = nullptr;
    for (auto* candidate : home->findChildren<QLineEdit*>(QStringLiteral("search-records")))
        if (candidate->isVisibleTo(home))
            field = candidate;
    if (!field) {
        std::fprintf(stderr, "the record list is not on screen\n");
        return 1;
    }
    std::printf("Record list, %d records added to workspace \"%s\", %lld shown without a search\n", kRecords,
                qPrintable(state.workspace), static_cast<long long>(state.visibleRecords().size()));
    const bool trace = qEnvironmentVariableIsSet("QUORVANE_BENCH_TRACE");
    const std::vector<bench::SearchStroke> typing = bench::searchStrokes();
    // Types the words twice into `input`; false when a keystroke did not reach the search.
    auto type = [&](QLineEdit* input, Figures& figures) {
        for (int round = 0; round < 2; ++round)
            for (const bench::SearchStroke& stroke : typing) {
                QElapsedTimer timer;
                timer.start();
                QTest::keyClick(input, stroke.typed.isNull() ? Qt::Key_Backspace : Qt::Key(stroke.typed.toUpper().unicode()));
                settle();
                figures.add(timer);
                if (trace)
                    std::printf("  %7.2f ms  \"%s\"\n", figures.millis.back(), qPrintable(stroke.searchAfter));
                if (state.search != stroke.searchAfter)
                    return false;
            }
        return true;
    };

    // 1. Keystrokes in the whole window: besides the list, the record detail follows the first
    //    match (a new detail whenever that record changes) and the side bar checks its signature.
    Figures inWindow;
    if (!type(field, inWindow)) {
        std::fprintf(stderr, "the search field did not take the keystroke\n");
        return 1;
    }

    // With QUORVANE_SCREENSHOT_DIR set, a picture of the window for review: a search typed, the
    // keyboard in the list two rows down from the shown record.
    if (const QString folder = qEnvironmentVariable("QUORVANE_SCREENSHOT_DIR"); !folder.isEmpty()) {
        QTest::keyClicks(field, QStringLiteral("gat"));
        settle();
        if (auto* rows = home->findChild<RecordRowsView*>()) {
            window.activateWindow();
            rows->setFocus();
            QTest::keyClick(rows, Qt::Key_Down);
            QTest::keyClick(rows, Qt::Key_Down);
            settle();
        }
        window.grab().save(folder + QStringLiteral("/record-list-10000.png"));
        field->clear();
        settle();
    }

    // 2. Keystrokes in the list panel alone: its own window of the list column's size, the only
    //    screen still following the home state's rebuilds, so a keystroke costs the filter, the
    //    list and its painting (and the home screen's own cheap check).
    QObject::disconnect(&state, &VaultHomeState::rebuilt, nullptr, nullptr);
    Figures inPanel;
    {
        RecordListPanel panel(state);
        panel.resize(302, 800);
        panel.show();
        settle();
        if (!type(panel.searchField(), inPanel)) {
            std::fprintf(stderr, "the panel's search field did not take the keystroke\n");
            return 1;
        }
    }

    // The bare filter for the same search texts.
    Figures bare;
    for (const bench::SearchStroke& stroke : typing) {
        state.search = stroke.searchAfter;
        QElapsedTimer timer;
        timer.start();
        const qsizetype shown = state.visibleRecords().size();
        bare.add(timer);
        if (shown < 0)
            return 1;
    }

    // 3. The widget-per-row list it replaced, in a column of the same size.
    Figures old;
    QStringList oldRows;
    if (oldRuns > 0) {
        QWidget column;
        column.resize(302, 640);
        auto* layout = new QVBoxLayout(&column);
        auto* legacy = new LegacyRecordList(state);
        layout->addWidget(legacy);
        column.show();
        const QStringList searches{QStringLiteral("g"), QStringLiteral("ga"), QString()};
        for (int run = 0; run < oldRuns; ++run) {
            state.search = searches.at(run % searches.size());
            oldRows.append(QStringLiteral("\"%1\" %2 rows").arg(state.search).arg(state.visibleRecords().size()));
            QElapsedTimer timer;
            timer.start();
            legacy->refresh();
            settle();
            old.add(timer);
        }
    }
    state.search.clear();

    inPanel.print("keystroke, list panel (new)", 46);
    inWindow.print("keystroke, whole window (new list)", 46);
    old.print("list panel refresh (old widget per row)", 46);
    bare.print("bare visibleRecords", 46);
    if (!oldRows.isEmpty())
        std::printf("(old list rebuilt for %s)\n", qPrintable(oldRows.join(QStringLiteral(", "))));
    return 0;
}
