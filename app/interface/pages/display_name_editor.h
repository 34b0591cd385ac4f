#pragma once
// LocalDisplayNameEditor: shows and saves the identity's local display name (the name offered
// when the identity next signs in to a server). It normalises and checks the name, runs the save
// action it was given and shows the outcome below the input. Interface thread only.

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace quorvane {

// The typed name trimmed, with every run of white space made one space; none when the result is
// empty, longer than 80 UTF-16 code units, or holds a control, zero-width or direction character.
std::optional<QString> normalizedDisplayName(const QString& typed);

class LocalDisplayNameEditor : public QWidget {
    Q_OBJECT
public:
    using SaveAction = std::function<QCoro::Task<>(QString name)>;
    // The input starts with `currentName`; later changes of the name do not reach it.
    LocalDisplayNameEditor(const QString& currentName, SaveAction save, QWidget* parent = nullptr);

    QLineEdit* input() const { return m_input; }
    QPushButton* saveButton() const { return m_save; }
    bool saving() const { return m_saving; }
    // The message under the input, or none.
    std::optional<QString> message() const { return m_message; }

private:
    void buildUi(const QString& currentName);
    void saveName();
    void setMessage(std::optional<QString> message);
    void setSaving(bool saving);
    static QCoro::Task<> runSave(QPointer<LocalDisplayNameEditor> self, SaveAction save, QString name);

    SaveAction m_saveAction;
    bool m_saving = false;
    std::optional<QString> m_message;
    QLineEdit* m_input = nullptr;
    QPushButton* m_save = nullptr;
    QLabel* m_messageLabel = nullptr;
};

}  // namespace quorvane
