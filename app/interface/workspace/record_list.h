#pragma once
// The record list column: the search row and the new-record button, the record type drop-down,
// the header with the list's title and count, the rows of the visible records and the footer.
// It owns no state: it reads the home state at each rebuild (filtering the records once) and
// writes `search`, `typeFilter`, `recordId` and `detailOpen` back to it. Interface thread only.

#include <QPointer>
#include <QWidget>

#include <QComboBox>

#include <optional>

#include "app/core/domain.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace quorvane {

class ElidedLabel;
class RecordRowsView;
class VaultHomeState;

class RecordListPanel : public QWidget {
    Q_OBJECT
public:
    // `state` outlives the panel.
    explicit RecordListPanel(VaultHomeState& state, QWidget* parent = nullptr);
    // The panel may hold the last copy of a record that the store has dropped (after a lock).
    ~RecordListPanel() override;

    // Redraws the parts whose content changed; the search field stays, keeping its focus.
    void refresh();

    QLineEdit* searchField() const { return m_search; }
    QComboBox* typeFilter() const { return m_typeBox; }
    RecordRowsView* rows() const { return m_rows; }
    // The shown record (the home state's `record`) as of the last refresh, taken from the same
    // filtering as the rows, so the workspace need not filter again on the same rebuild.
    const std::optional<VaultRecord>& shownRecord() const { return m_shown; }

protected:
    // Escape in a search field that holds text empties it, as search fields do.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildUi();
    void rebuildTypeFilter();
    void buildBody();
    void showEmptyState();

    VaultHomeState& m_state;
    QVBoxLayout* m_layout = nullptr;
    QLineEdit* m_search = nullptr;
    QLabel* m_searchHint = nullptr;
    QPushButton* m_newRecord = nullptr;
    QWidget* m_typeHolder = nullptr;
    QPointer<QComboBox> m_typeBox;
    QString m_typeSignature;
    // The part below the drop-down, made anew only when the theme changes; its rows and texts
    // are updated in place.
    QPointer<QWidget> m_body;
    QString m_bodyTheme;
    QVBoxLayout* m_bodyLayout = nullptr;
    ElidedLabel* m_title = nullptr;
    QLabel* m_count = nullptr;
    QToolButton* m_groupDetails = nullptr;
    RecordRowsView* m_rows = nullptr;
    QPointer<QWidget> m_empty;
    QString m_emptyKey;
    QLabel* m_note = nullptr;
    std::optional<VaultRecord> m_shown;
};

namespace Workspace {
// The record list column for the current state.
QWidget* recordList(VaultHomeState& state);
}  // namespace Workspace

}  // namespace quorvane
