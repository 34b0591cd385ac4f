#pragma once
// The multi-line counterpart of the secret inputs (record notes, revealed multi-line fields): copy
// and cut do nothing, nothing leaves by drag or by the selection clipboard, the context menu holds
// only Paste and Select All, and input methods are told not to predict or learn. With `protect`
// on, assistive technology reads "Protected value" instead of the content. The height follows the
// content between a least and a most number of lines. Interface thread only.

#include <QPlainTextEdit>

class QMimeData;

namespace quorvane {

class SecretTextArea : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit SecretTextArea(bool protect, QWidget* parent = nullptr);
    ~SecretTextArea() override;

    bool protect() const { return m_protect; }
    // Shows at least `least` and at most `most` lines; longer content scrolls.
    void setVisibleLines(int least, int most);
    // Empties the input and zero-fills the text it held.
    void wipeText();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    QMimeData* createMimeDataFromSelection() const override;

private:
    int heightForLines(int lines) const;
    void fitHeight();

    bool m_protect;
    int m_least = 1;
    int m_most = 3;
};

}  // namespace quorvane
