#pragma once
// JoinPanel: the invitation-link panel of the join page. It checks only the form of a pasted
// link, shows the server the link points to as not verified and hands the reviewed link to the
// page's save action; it never redeems the invitation. Interface thread only.

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace quorvane {

class Notice;

class JoinPanel : public QWidget {
    Q_OBJECT
public:
    // Given the parsed link; completes when the page has done its work.
    using SaveAction = std::function<QCoro::Task<>(QUrl link)>;

    JoinPanel(SaveAction onSave, const QString& identityName, QWidget* parent = nullptr);
    ~JoinPanel() override;

    QLineEdit* linkInput() const { return m_link; }
    const std::optional<QUrl>& reviewedLink() const { return m_reviewed; }
    const std::optional<QString>& linkError() const { return m_error; }
    bool saving() const { return m_saving; }

    // "Review link": parses the field's text; shows the destination or the error sentence.
    void review();

private:
    void buildUi(const QString& identityName);
    void showState();
    void save();
    static QCoro::Task<> runSave(QPointer<JoinPanel> self, SaveAction onSave, QUrl link);

    SaveAction m_onSave;
    std::optional<QUrl> m_reviewed;
    std::optional<QString> m_error;
    bool m_saving = false;
    QLineEdit* m_link = nullptr;
    QWidget* m_errorGap = nullptr;
    Notice* m_errorNotice = nullptr;
    QWidget* m_destination = nullptr;
    QLabel* m_origin = nullptr;
    QPushButton* m_saveButton = nullptr;
};

}  // namespace quorvane
