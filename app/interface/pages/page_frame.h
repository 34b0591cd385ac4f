#pragma once
// The frame of every page beside the side bar (all page names except "workspace"): a column that
// scrolls as a whole, the address line of the current workspace and the page the name selects;
// and the heading every page starts with. Pages are functions over the home screen state; the
// frame builds its page afresh after each rebuild of the home screen, keeping only the few
// elements with state of their own (see PageFrame::keep). Interface thread only.

#include "app/interface/focus_handover.h"
#include "app/interface/kept_elements.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QPointer>
#include <QScrollArea>
#include <QSet>
#include <QString>

#include <functional>

namespace quorvane {

class VaultHomeState;

namespace Pages {

// The framed page for the state's page name; the home screen places it for every name other
// than "workspace".
QWidget* pageContent(VaultHomeState& state);
// The page that `build` makes, in the frame of every page (scrolling column, address line), rebuilt
// with the home screen.
QWidget* framedPage(VaultHomeState& state, std::function<QWidget*(VaultHomeState&)> build);
// The page that `page` selects, without the frame (unknown names give the settings page).
QWidget* pageFor(VaultHomeState& state, const QString& page);
// Title in the section-title style, the subtitle below it, and the optional action beside the
// title block (wide layout) or below it (compact layout); a clear space follows. Takes ownership
// of `action`.
QWidget* heading(VaultHomeState& state, const QString& title, const QString& subtitle, QWidget* action = nullptr);
// Runs a dialog or action that keeps its own guard, without waiting for it; a failure that still
// reaches this point is shown as a toast (its text form without the first "Bad state: ").
void launch(VaultHomeState& state, std::function<QCoro::Task<>()> action);
// The host's protected copy of `value`, whose toast names `label`; a failed copy shows nothing.
void copyQuietly(VaultHomeState& state, QString value, QString label);
// The failure's text form with its first "Bad state: " removed.
QString withoutBadState(const QString& text);

}  // namespace Pages

// The scrolling frame of one page. It rebuilds its page once per turn of the event loop after the
// home screen asked for a rebuild (never while a control of the old page is still emitting), and
// keeps the scroll position and the keyboard focus.
class PageFrame : public QScrollArea {
    Q_OBJECT
public:
    using Builder = std::function<QWidget*(VaultHomeState&)>;
    // `state` outlives the frame.
    PageFrame(VaultHomeState& state, Builder build, QWidget* parent = nullptr);

    // During a build: the element kept under `key` by the frame being built, made by `make` on
    // the first build and handed back on every later one, so its own state (typed text, a
    // message) survives rebuilds. Outside a build: a fresh element from `make`.
    static QWidget* keep(const QString& key, const std::function<QWidget*()>& make);

    // Builds the page now (tests and the first show).
    void rebuildNow();

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void scheduleRebuild();
    // Hands the focus of the old page to the new one after a rebuild (see rebuildNow): to the kept
    // element that held it, else to the successor of the control that held it.
    void refocus(QWidget* page, QWidget* kept, const FocusHandover& handover);

    VaultHomeState& m_state;
    Builder m_build;
    bool m_pending = false;
    KeptElements m_kept;
    // A control that had the focus when a rebuild made it disabled; the focus waits on the frame
    // and goes back to it once it is enabled, unless the keyboard went elsewhere. A dialog the
    // control opened does not end the wait: it hands the focus back to the frame when it closes.
    FocusHandover m_waiting{nullptr};
};

}  // namespace quorvane
