#include "app/interface/kept_elements.h"

namespace quorvane {

KeptElements* KeptElements::s_building = nullptr;

QWidget* KeptElements::keep(const QString& key, const std::function<QWidget*()>& make)
{
    KeptElements* kept = s_building;
    if (!kept)
        return make();
    kept->m_used.insert(key);
    QPointer<QWidget>& element = kept->m_kept[key];
    if (!element)
        element = make();
    return element;
}

bool KeptElements::holdsFocus(const QWidget* focused) const
{
    if (!focused)
        return false;
    for (const QPointer<QWidget>& element : m_kept)
        if (element && (element == focused || element->isAncestorOf(focused)))
            return true;
    return false;
}

QWidget* KeptElements::rebuild(QWidget* holder, const std::function<QWidget*()>& build)
{
    for (const QPointer<QWidget>& element : std::as_const(m_kept))
        if (element) {
            element->setParent(holder);
            // Forgets an earlier build's choice, so what this build says about it is told apart
            // below from what it left alone.
            element->setAttribute(Qt::WA_WState_ExplicitShowHide, false);
        }
    m_used.clear();
    KeptElements* outer = s_building;
    s_building = this;
    QWidget* content = nullptr;
    try {
        content = build();
    } catch (...) {
        s_building = outer;
        throw;
    }
    s_building = outer;
    for (auto it = m_kept.begin(); it != m_kept.end();) {
        if (!m_used.contains(it.key())) {
            if (*it)
                (*it)->deleteLater();
            it = m_kept.erase(it);
        } else {
            // Reparenting hid it; the new content shows it with its layout, unless the build hid
            // it on purpose (an empty list under its "nothing matches" line).
            if (*it && !((*it)->isHidden() && (*it)->testAttribute(Qt::WA_WState_ExplicitShowHide)))
                (*it)->show();
            ++it;
        }
    }
    return content;
}

}  // namespace quorvane
