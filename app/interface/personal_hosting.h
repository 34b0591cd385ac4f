#pragma once
// Where the personal vault is kept, in the interface: PersonalHostingPicker edits a
// PersonalHosting choice (used while an identity is created and by the hosting dialog), and
// PersonalHostingPages::personalHostingCard shows the current mode, the personal connection's
// state and its actions. Interface thread only.

#include <QString>
#include <QWidget>

#include <functional>

#include "app/core/domain.h"

class QComboBox;
class QLabel;
class QLineEdit;

namespace quorvane {

class VaultHomeState;

// The texts that go with a hosting mode.
struct HostingModeTexts {
    QString mode;
    QString entry;        // the picker's entry
    QString cardTitle;    // the hosting card's title
    QString explanation;  // under the picker
};
// The three modes in the picker's order: hosted, self_hosted, local.
const QList<HostingModeTexts>& hostingModes();
// The texts of `mode`; those of "local" for a mode that is not known.
const HostingModeTexts& hostingModeTexts(const QString& mode);

// Edits a personal hosting choice and reports every change; it never validates the address
// (that happens when the choice is saved). Mode and address are read from `hosting` once.
class PersonalHostingPicker : public QWidget {
    Q_OBJECT
public:
    PersonalHostingPicker(const PersonalHosting& hosting, std::function<void(PersonalHosting)> onChanged,
                          QWidget* parent = nullptr);

    const QString& mode() const { return m_mode; }
    QComboBox* modeBox() const { return m_modeBox; }
    QLineEdit* address() const { return m_address; }
    // Builds the current value and passes it to onChanged.
    void changed();
    // The value the picker shows: the mode, and the trimmed address for "self_hosted".
    PersonalHosting value() const;

private:
    void buildUi(const QString& url);
    void showMode();

    std::function<void(PersonalHosting)> m_onChanged;
    QString m_mode;
    QComboBox* m_modeBox = nullptr;
    QWidget* m_addressBlock = nullptr;
    QLineEdit* m_address = nullptr;
    QLabel* m_explanation = nullptr;
};

namespace PersonalHostingPages {

// The hosting card: title and status tag, the address and explanation, the connection actions
// (not for "local"), one button per open conflict and the count of personal records with the
// time of the last sync.
QWidget* personalHostingCard(VaultHomeState& state);

}  // namespace PersonalHostingPages

}  // namespace quorvane
