#pragma once
// A one-line label that cuts its text with an ellipsis to the width it is given. Interface thread.

#include <QLabel>

namespace quorvane {

class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString& text, QWidget* parent = nullptr);
    // The whole text; text() holds what is shown.
    QString fullText() const { return m_full; }
    void setFullText(const QString& text);
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();
    QString m_full;
};

}  // namespace quorvane
