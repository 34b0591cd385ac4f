#include "app/organization/rotation/rotation_ancestors.h"

#include "app/organization/connection/organization_vault.h"

namespace quorvane {

namespace {

const QString kId = QStringLiteral("id");
const QString kParentId = QStringLiteral("parentId");
const QString kScopeId = QStringLiteral("scopeId");
const QString kRestricted = QStringLiteral("restricted");

}  // namespace

OrganizationRotation::ViewAncestors::Walk* OrganizationRotation::ViewAncestors::shared(const JsonObject& item)
{
    // Only an item whose walk goes on to a parent in the view is shared; the rest stop at once.
    const JsonValue* parentId = item.find(kParentId);
    const JsonValue* scopeId = item.find(kScopeId);
    if (!parentId || !parentId->isText() || !scopeId || !scopeId->isText()
        || item.value(kRestricted) == JsonValue(true) || !m_view.contains(parentId->toText()))
        return nullptr;
    // The parent's length first, so that no two pairs of ids make the same key.
    const QString key = QString::number(parentId->toText().size()) + QLatin1Char(':') + parentId->toText()
        + scopeId->toText();
    auto found = m_walks.find(key);
    if (found == m_walks.end()) {
        // The first item under this parent is walked in full: a refusal is the walk's own, and
        // nothing is kept from it.
        Walk walk;
        walk.list = OrganizationVault::ancestors(m_view, item, m_access);
        for (const JsonValue& entry : std::as_const(walk.list))
            walk.read.insert(entry[kId].textOr());
        if (!walk.list.isEmpty()) {
            // The walk stopped at the first group's parent: its arrival would lengthen the list.
            const JsonValue stop = m_view.value(walk.list.first()[kId].textOr())[kParentId];
            if (stop.isText())
                walk.read.insert(stop.toText());
        }
        m_read.unite(walk.read);
        found = m_walks.insert(key, std::move(walk));
    }
    // An item met again inside its own chain is a cycle, which the full walk refuses.
    if (found->read.contains(item.value(kId).textOr()))
        return nullptr;
    return &*found;
}

JsonArray OrganizationRotation::ViewAncestors::of(const JsonObject& item)
{
    if (Walk* walk = shared(item))
        return walk->list;
    return OrganizationVault::ancestors(m_view, item, m_access);
}

std::pair<JsonArray, QString> OrganizationRotation::ViewAncestors::withText(const JsonObject& item)
{
    Walk* walk = shared(item);
    if (!walk) {
        JsonArray list = OrganizationVault::ancestors(m_view, item, m_access);
        QString text = jsonEncode(list);
        return {std::move(list), std::move(text)};
    }
    if (!walk->hasText) {
        walk->text = jsonEncode(walk->list);
        walk->hasText = true;
    }
    return {walk->list, walk->text};
}

void OrganizationRotation::ViewAncestors::changed(const QString& id)
{
    if (!m_read.contains(id))
        return;
    m_walks.clear();
    m_read.clear();
}

}  // namespace quorvane
