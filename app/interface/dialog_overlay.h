#pragma once
// DialogOverlay: how a dialog is shown inside the one top-level window. The overlay covers the
// home screen with a dimming barrier and carries the dialog as a child widget centred on it, so
// the dialog is never a window of its own (whatever keeps the window out of screen captures keeps
// the dialog out too). While it is the topmost overlay it holds the keyboard focus inside the
// dialog, answers Enter with the dialog's emphasised action and Escape and a click on the barrier
// by the dialog's dismissal rule. Interface thread only.

#include <QPointer>
#include <QWidget>

#include "app/interface/focus_handover.h"

class QDialog;

namespace quorvane {

class DialogOverlay : public QWidget {
    Q_OBJECT
public:
    // Takes `dialog` as its child and covers `host` (both stay owned by the Qt parent tree: the
    // overlay by `host`, the dialog by the overlay). `dismissible`: a click on the barrier and
    // Escape reject the dialog; otherwise both do nothing.
    DialogOverlay(QDialog* dialog, QWidget* host, bool dismissible);
    ~DialogOverlay() override;

    QDialog* dialog() const { return m_dialog; }
    bool dismissible() const { return m_dismissible; }
    // Shows the barrier and the dialog and gives the dialog's first input the focus.
    void open();
    // Hides the barrier and hands the focus back to where it was before `open`.
    void close();

    // The push button of the dialog's emphasised action: the visible filled button, or null.
    static QWidget* emphasisedButton(const QWidget* dialog);
    // The widget that takes the focus when `dialog` opens: the one the dialog chose itself, else
    // its first field (text input, drop-down, number box), else its emphasised button, else its
    // first focusable widget.
    static QWidget* initialFocus(QDialog* dialog);

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void place();
    bool topmost() const;
    bool handleKey(QKeyEvent* event);
    void focusChanged(QWidget* old, QWidget* now);
    QList<QWidget*> focusChain() const;

    QPointer<QDialog> m_dialog;
    QPointer<QWidget> m_host;
    QPointer<QWidget> m_focusBefore;
    // The keys of m_focusBefore, for its successor when a redraw replaced it while the dialog was
    // open (a saved record is drawn anew under its editor).
    FocusHandover m_handBack{nullptr};
    QPointer<QWidget> m_lastInside;
    bool m_dismissible;
    bool m_answersEnter = false;
};

}  // namespace quorvane
