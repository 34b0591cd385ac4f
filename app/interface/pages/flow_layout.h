#pragma once
// A layout that places its items in rows from the start edge and wraps to a new row when the
// next item does not fit: the wrapping button rows of the pages. Interface thread only.

#include <QLayout>
#include <QList>

namespace quorvane {

class FlowLayout : public QLayout {
public:
    // `spacing` between items of a row, `runSpacing` between rows.
    FlowLayout(int spacing, int runSpacing, QWidget* parent = nullptr);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return int(m_items.size()); }
    QLayoutItem* itemAt(int index) const override { return m_items.value(index); }
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

private:
    int arrange(const QRect& rect, bool place) const;

    QList<QLayoutItem*> m_items;
    int m_spacing;
    int m_runSpacing;
};

}  // namespace quorvane
