/*
 * Keeps the whole text apart from the shown one, so that each resize cuts it anew and a widened
 * label regains its words.
 */
#include "app/interface/workspace/elided_label.h"

#include <QResizeEvent>

namespace quorvane {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent), m_full(text)
{
    // The text's length must not drive the layout: the label takes whatever width it is given.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setTextFormat(Qt::PlainText);
    setToolTip(text);
    setAccessibleName(text);
    QLabel::setText(text);
}

void ElidedLabel::setFullText(const QString& text)
{
    m_full = text;
    setToolTip(text);
    setAccessibleName(text);
    elide();
}

QSize ElidedLabel::minimumSizeHint() const
{
    // Zero width lets a layout squeeze the label below its text.
    return {0, QLabel::minimumSizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::elide()
{
    const int width = contentsRect().width();
    // Without a positive width there is nothing to fit, so the whole text is set.
    QLabel::setText(width > 0 ? fontMetrics().elidedText(m_full, Qt::ElideRight, width) : m_full);
}

}  // namespace quorvane
