#pragma once
// A clickable row of the workspace screens (side bar entries, group rows, record rows, chooser
// entries): a faint accent background and a 2-pixel accent bar on its left edge while highlighted.
// Interface thread only.

#include <QFrame>

#include <functional>

namespace quorvane {

class SelectableRow : public QFrame {
    Q_OBJECT
public:
    explicit SelectableRow(std::function<void()> onClick, bool highlighted = false, QWidget* parent = nullptr);

    bool highlighted() const { return m_highlighted; }
    // Runs the row's action as a click does.
    void activate();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    std::function<void()> m_onClick;
    bool m_highlighted;
    bool m_hovered = false;
};

}  // namespace quorvane
