// Elements that outlive a rebuild of the content they sit in. A page or console that replaces its
// whole content on every change asks for its stateful controls (a field being typed in, a message)
// by key, and gets the same widget back on each rebuild, with its text, cursor and focus.
#pragma once

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>

namespace quorvane {

class KeptElements {
public:
    // During a rebuild: the element kept under `key` by the innermost content being rebuilt, made
    // by `make` the first time and handed back afterwards. Outside a rebuild: a fresh element.
    static QWidget* keep(const QString& key, const std::function<QWidget*()>& make);

    // Whether `focused` is one of the kept elements or inside one.
    bool holdsFocus(const QWidget* focused) const;

    // Takes the kept elements out of the old content into `holder` (so that they survive its
    // deletion), runs `build` with this set as the one `keep` fills, then drops the elements the
    // new content did not ask for and shows the rest, except those `build` hid itself. Returns
    // what `build` made.
    QWidget* rebuild(QWidget* holder, const std::function<QWidget*()>& build);

private:
    QHash<QString, QPointer<QWidget>> m_kept;
    QSet<QString> m_used;
    static KeptElements* s_building;
};

}  // namespace quorvane
