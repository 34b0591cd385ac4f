// The record type picker: the built-in record types, narrowed by a search over name and description.
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <memory>

#include "app/core/templates.h"
#include "app/interface/design.h"
#include "app/interface/dialogs/dialog_frame.h"
#include "app/interface/dialogs/dialogs.h"
#include "app/interface/home_state.h"
#include "app/interface/record_icons.h"
#include "app/interface/vault_home.h"
#include "app/interface/workspace/elided_label.h"
#include "app/interface/workspace/selectable_row.h"

namespace quorvane {

namespace {

constexpr int kPickerWidth = 520;

// A pick, by Enter or by a click on a row, writes the type id into the shared `m_chosen` and then
// accepts the dialog. Cancel writes nothing, so an empty value means that no type was chosen.
class RecordTypePickerDialog : public QDialog {
public:
    RecordTypePickerDialog(QWidget* parent, std::shared_ptr<std::optional<QString>> chosen, bool wide, int height)
        : QDialog(parent), m_chosen(std::move(chosen))
    {
        setObjectName(QStringLiteral("record-type-picker"));
        buildUi(wide, height);
    }

protected:
    // Up and Down move the highlight through the listed types, Enter picks the highlighted one:
    // the search field keeps the focus while the user types and chooses.
    void keyPressEvent(QKeyEvent* event) override
    {
        // The highlight keys are tried first, then Enter, before QDialog sees the event: its own
        // handling of Enter could press a default button. When no type matches, the list size is
        // 0, the highlight 0 is out of range, and Enter goes on to QDialog without picking
        // anything.
        if (moveHighlight(event->key()))
            return;
        const int key = event->key();
        if ((key == Qt::Key_Return || key == Qt::Key_Enter) && m_highlight < m_shownIds.size()) {
            *m_chosen = m_shownIds.at(m_highlight);
            accept();
            return;
        }
        QDialog::keyPressEvent(event);
    }

    // The search field would take Up and Down for its own cursor.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Only the keys that moveHighlight accepts are swallowed. Every other key, and the arrows
        // while the list is empty, still reach the search field.
        if (watched == m_search && event->type() == QEvent::KeyPress &&
            moveHighlight(static_cast<QKeyEvent*>(event)->key()))
            return true;
        return QDialog::eventFilter(watched, event);
    }

private:
    // Returns true when the key was used, which tells both callers to stop handling the event.
    bool moveHighlight(int key)
    {
        if ((key != Qt::Key_Down && key != Qt::Key_Up) || m_shownIds.isEmpty())
            return false;
        const qsizetype count = m_shownIds.size();
        // The highlight wraps at both ends. With 5 types, Down from 4 gives (4 + 1) % 5 = 0 and Up
        // from 0 gives (0 + 4) % 5 = 4. Up adds count - 1 instead of subtracting 1 because % of a
        // negative number is not positive in C++.
        m_highlight = (m_highlight + (key == Qt::Key_Down ? 1 : count - 1)) % count;
        showTypes(m_search->text(), m_highlight);
        return true;
    }

    void buildUi(bool wide, int height)
    {
        DialogFrame frame(this, QStringLiteral("Choose record type"), kPickerWidth);
        QWidget* content = frame.contentWidget();
        // The height is fixed and the list takes what the search field leaves, so a long list
        // scrolls within its own area and the search field stays in place.
        content->setFixedHeight(height);
        frame.scroll()->setMinimumHeight(std::min(height, 470));
        QVBoxLayout* layout = frame.content();
        m_search = new QLineEdit(content);
        m_search->setObjectName(QStringLiteral("search-record-types"));
        m_search->setPlaceholderText(QStringLiteral("Search record types"));
        m_search->setAccessibleName(QStringLiteral("Search record types"));
        m_search->addAction(symbolIcon(Symbol::Search, activeVaultTheme().smallBody), QLineEdit::LeadingPosition);
        m_search->installEventFilter(this);
        // A new query starts again at the first match, since the old index may lie beyond the
        // shorter list.
        connect(m_search, &QLineEdit::textChanged, this, [this](const QString& query) { showTypes(query, 0); });
        layout->addWidget(m_search);
        layout->addWidget(gap(12, content));
        m_list = new QScrollArea(content);
        m_list->setObjectName(QStringLiteral("record-type-list"));
        m_list->setFrameShape(QFrame::NoFrame);
        // The rows take the width of the viewport. With the horizontal scroll bar off, wider rows
        // would be cut off with no way to reach the rest.
        m_list->setWidgetResizable(true);
        m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m_list->setFocusPolicy(Qt::NoFocus);
        layout->addWidget(m_list, 1);
        // The first fill needs both `m_search` and `m_list` to exist. The empty query is contained
        // in every text, so all types are listed.
        showTypes(QString(), 0);
        // In the compact layout the dialog itself takes the focus instead of the search field; Up,
        // Down and Enter then arrive directly in keyPressEvent.
        if (wide)
            m_search->setFocus(Qt::OtherFocusReason);
        else
            setFocus(Qt::OtherFocusReason);

        QPushButton* cancel = vaultButton(QStringLiteral("Cancel"), ButtonKind::Text, this);
        cancel->setObjectName(QStringLiteral("record-type-cancel"));
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
        frame.actions()->addWidget(cancel);
    }

    // Lists the types that match `query`, the one at `highlight` highlighted.
    void showTypes(const QString& query, qsizetype highlight)
    {
        // The ids are rebuilt together with the rows, so that an index into `m_shownIds` always
        // means the row at that position.
        m_shownIds.clear();
        m_highlight = highlight;
        auto* rows = new QWidget;
        auto* layout = new QVBoxLayout(rows);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(2);
        const QString needle = query.toLower();
        for (const RecordTemplate& recordTemplate : recordTemplates()) {
            // The query must occur as one piece in name and description joined, ignoring case. The
            // space keeps the last word of the name from running into the first of the
            // description.
            const QString text = (recordTemplate.name + QLatin1Char(' ') + recordTemplate.description).toLower();
            if (!text.contains(needle))
                continue;
            const QString id = recordTemplate.typeId;
            // Compared before the id is appended, when the size equals the index this row is about
            // to get: with highlight 2, the third match is the highlighted one.
            const bool highlighted = m_shownIds.size() == m_highlight;
            m_shownIds.append(id);
            QPointer<RecordTypePickerDialog> self(this);
            auto* row = new SelectableRow(
                [self, id] {
                    if (!self)
                        return;
                    *self->m_chosen = id;
                    self->accept();
                },
                highlighted, rows);
            row->setObjectName(QStringLiteral("type-") + id);
            row->setAccessibleName(recordTemplate.name);
            auto* box = new QHBoxLayout(row);
            box->setContentsMargins(10, 8, 10, 8);
            box->setSpacing(12);
            auto* icon = new QLabel(row);
            icon->setPixmap(recordIcon(id, QColor::fromRgba(kJade)).pixmap(22, 22));
            box->addWidget(icon);
            auto* texts = new QVBoxLayout;
            texts->setSpacing(2);
            auto* name = new QLabel(recordTemplate.name, row);
            name->setObjectName(QStringLiteral("record-type-name"));
            name->setFont(vaultFont(13, QFont::Medium));
            texts->addWidget(name);
            auto* description = new ElidedLabel(recordTemplate.description, row);
            setTextStyle(description, TextStyle::Small);
            texts->addWidget(description);
            box->addLayout(texts, 1);
            auto* chevron = new QLabel(row);
            chevron->setPixmap(symbolIcon(Symbol::ChevronRight, activeVaultTheme().smallBody).pixmap(16, 16));
            box->addWidget(chevron);
            layout->addWidget(row);
        }
        layout->addStretch(1);
        // setWidget would delete the previous rows at once, possibly while one of them is still
        // handling an event. takeWidget hands them back instead, and deleteLater removes them once
        // control is back in the event loop.
        if (QWidget* old = m_list->takeWidget()) {
            old->hide();
            old->deleteLater();
        }
        m_list->setWidget(rows);
        // value() tolerates an index out of range, which at() does not: when nothing matches, no
        // row is found and nothing is scrolled.
        if (QWidget* shown = rows->findChild<QWidget*>(QStringLiteral("type-") + m_shownIds.value(m_highlight)))
            m_list->ensureWidgetVisible(shown);
    }

    // Shared with pickRecordType, which reads it after the dialog has closed and may already be
    // destroyed.
    std::shared_ptr<std::optional<QString>> m_chosen;
    QLineEdit* m_search = nullptr;
    QScrollArea* m_list = nullptr;
    QStringList m_shownIds;
    // Index into `m_shownIds`; it is 0 while the list is empty, so it must be checked against the
    // size before use.
    qsizetype m_highlight = 0;
};

}  // namespace

namespace TypedRecords {

// The 240 is kept free of the window height, and the rest is held between 180 and 470. A window of
// 600 gives 360, one of 900 gives 470 instead of 660, and 600 with a keyboard of 300 gives 180
// instead of 60.
int recordTypePickerHeight(int windowHeight, int keyboardHeight)
{
    return std::clamp(windowHeight - keyboardHeight - 240, 180, 470);
}

QCoro::Task<std::optional<QString>> pickRecordType(VaultHomeState& state)
{
    auto chosen = std::make_shared<std::optional<QString>>();
    QWidget* window = state.home() ? state.home()->window() : nullptr;
    // Without a window the assumed height of 900 leads to the upper limit of 470.
    const int height = recordTypePickerHeight(window ? window->height() : 900);
    const bool wide = !state.compactNavigation();
    // Requested in a statement of its own, then awaited (see Dialogs::ask).
    std::function<QDialog*(QWidget*)> build = [chosen, wide, height](QWidget* parent) -> QDialog* {
        return new RecordTypePickerDialog(parent, chosen, wide, height);
    };
    QCoro::Task<std::optional<int>> closing = state.managedDialog(std::move(build));
    const std::optional<int> result = co_await std::move(closing);
    // No result means no choice. A cancel that does arrive as a result code gives an empty
    // optional as well, because only a pick fills `chosen`.
    if (!result)
        co_return std::nullopt;
    co_return *chosen;
}

}  // namespace TypedRecords

}  // namespace quorvane
