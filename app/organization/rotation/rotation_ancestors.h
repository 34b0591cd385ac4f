#pragma once
// OrganizationRotation, the ancestor lists of many items over one view: items under the same
// group share every list entry above themselves, so a run that judges hundreds of items per batch
// walks each parent chain once. Each list is the one OrganizationVault::ancestors gives, with the
// same refusals. Interface thread only.

#include "base/strict_json.h"

#include <QHash>
#include <QSet>
#include <QString>

namespace quorvane {

class OrganizationAccess;

namespace OrganizationRotation {

class ViewAncestors {
public:
    // `view` (item id -> resource) and `access` are not owned and must outlive this. While it is in
    // use, the view may change only where `changed` is told.
    ViewAncestors(const JsonObject& view, const OrganizationAccess* access) : m_view(view), m_access(access) {}

    // OrganizationVault::ancestors(view, item, access).
    JsonArray of(const JsonObject& item);
    // The same list with its compact JSON text.
    std::pair<JsonArray, QString> withText(const JsonObject& item);
    // The view's entry `id` was replaced: every list that read it is walked again.
    void changed(const QString& id);

private:
    struct Walk {
        JsonArray list;
        QString text;
        bool hasText = false;
        // Every id the walk read from the view: the list's groups and the parent it stopped at.
        QSet<QString> read;
    };
    // The walk shared by `item`, or none when the item has to be walked on its own.
    Walk* shared(const JsonObject& item);

    const JsonObject& m_view;
    const OrganizationAccess* m_access;
    QHash<QString, Walk> m_walks;  // parent id and scope id -> walk
    QSet<QString> m_read;          // union of the walks' `read`
};

}  // namespace OrganizationRotation

}  // namespace quorvane
