#pragma once
// The record list column: the search row and the new-record button, the record type drop-down,
// the header with the list's title and count, the rows of the visible records and the footer.
// It owns no state: it reads the home state at each rebuild and writes `search`, `typeFilter`,
// `recordId` and `detailOpen` back to it. Interface thread only.

#include <QPointer>
#include <QWidget>

#include <QComboBox>
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace quorvane {

class VaultHomeState;

class RecordListPanel : public QWidget {
    Q_OBJECT
public:
    // `state` outlives the panel.
    explicit RecordListPanel(VaultHomeState& state, QWidget* parent = nullptr);

    // Redraws the parts whose content changed; the search field stays, keeping its focus.
    void refresh();

    QLineEdit* searchField() const { return m_search; }
    QComboBox* typeFilter() const { return m_typeBox; }

private:
    void buildUi();
    void rebuildTypeFilter();
    QWidget* buildBody();

    VaultHomeState& m_state;
    QVBoxLayout* m_layout = nullptr;
    QLineEdit* m_search = nullptr;
    QLabel* m_searchHint = nullptr;
    QPushButton* m_newRecord = nullptr;
    QWidget* m_typeHolder = nullptr;
    QPointer<QComboBox> m_typeBox;
    QString m_typeSignature;
    QPointer<QWidget> m_body;
    QString m_bodySignature;
};

namespace Workspace {
// The record list column for the current state.
QWidget* recordList(VaultHomeState& state);
}  // namespace Workspace

}  // namespace quorvane
