#pragma once
// The application started on the sample vault in a window of a chosen width, with helpers that
// read the workspace the way a user sees it: which rows, in which order, with which texts.

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDialog>
#include <QLabel>
#include <QTimer>

#include <QCoro/QCoroTask>

#include "app/interface/home_state.h"
#include "app/interface/workspace/elided_label.h"
#include "app/interface/workspace/record_rows.h"
#include "tests/interface/home_fixture.h"

namespace quorvane::test {

class SampleWorkspace {
public:
    explicit SampleWorkspace(int width = 1200, int height = 800)
    {
        app.window.setMinimumSize(0, 0);
        // The wide layout's minimum can hold back a narrower size: size again once compact.
        for (int attempt = 0; attempt < 2; ++attempt) {
            app.window.resize(width, height);
            settle();
        }
    }

    VaultHomeState& state() const { return app.state(); }
    VaultStore& store() const { return app.store(); }
    VaultHome* home() const { return app.home(); }

    // The visible widgets and painted rows under the home screen whose element keys start with
    // `prefix`, top to bottom, as keys without the prefix.
    QStringList keys(const QString& prefix) const
    {
        QList<std::pair<int, QString>> found;
        for (QWidget* widget : home()->findChildren<QWidget*>())
            if (widget->objectName().startsWith(prefix) && widget->isVisibleTo(home()))
                found.append({widget->mapTo(home(), QPoint()).y(), widget->objectName()});
        for (RecordRowsView* view : visibleRowViews())
            for (int row = 0; row < view->model()->rowCount(); ++row) {
                const QModelIndex index = view->model()->index(row, 0);
                const QString key = index.data(RecordListModel::ElementKeyRole).toString();
                if (key.startsWith(prefix))
                    found.append({view->viewport()->mapTo(home(), view->visualRect(index).topLeft()).y(), key});
            }
        std::stable_sort(found.begin(), found.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        QStringList out;
        for (const auto& [y, key] : found)
            out.append(key.mid(prefix.size()));
        return out;
    }

    // The list views of painted rows that are visible under the home screen.
    QList<RecordRowsView*> visibleRowViews() const
    {
        QList<RecordRowsView*> views;
        for (RecordRowsView* view : home()->findChildren<RecordRowsView*>())
            if (view->isVisibleTo(home()))
                views.append(view);
        return views;
    }

    // The painted row with this element key in a visible list view, or an invalid index.
    QModelIndex row(const QString& key) const
    {
        for (RecordRowsView* view : visibleRowViews())
            for (int row = 0; row < view->model()->rowCount(); ++row) {
                const QModelIndex index = view->model()->index(row, 0);
                if (index.data(RecordListModel::ElementKeyRole).toString() == key)
                    return index;
            }
        return {};
    }

    // The one visible widget with this element key, or null.
    template <typename T = QWidget>
    T* find(const QString& key) const
    {
        for (T* widget : home()->findChildren<T*>(key))
            if (widget->isVisibleTo(home()))
                return widget;
        return nullptr;
    }

    // The full text of a visible label with this key ("" when none).
    QString text(const QString& key) const
    {
        if (auto* elided = find<ElidedLabel>(key))
            return elided->fullText();
        if (auto* label = find<QLabel>(key))
            return label->text();
        return {};
    }

    // Clicks a visible row or button by its key and lets the interface settle.
    bool click(const QString& key) const;

    // The dialog opened last through the home state, or null.
    QDialog* dialog() const
    {
        const QList<QDialog*> open = state().openDialogs();
        return open.isEmpty() ? nullptr : open.last();
    }

    StartedApp app;
};

}  // namespace quorvane::test

#include <QMouseEvent>
#include <QTest>

#include "app/interface/workspace/selectable_row.h"

namespace quorvane::test {

inline bool SampleWorkspace::click(const QString& key) const
{
    QWidget* target = find(key);
    if (!target) {
        const QModelIndex index = row(key);
        for (RecordRowsView* view : visibleRowViews())
            if (index.isValid() && index.model() == view->model()) {
                view->scrollTo(index);
                QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(index).center());
                settle();
                return true;
            }
        return false;
    }
    if (auto* row = qobject_cast<SelectableRow*>(target))
        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(row->width() / 2, row->height() / 2));
    else if (auto* button = qobject_cast<QAbstractButton*>(target))
        button->click();
    else
        return false;
    settle();
    return true;
}

}  // namespace quorvane::test
