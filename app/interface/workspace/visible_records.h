#pragma once
// Which records of the current workspace the user sees and in which order, and the small texts
// the record list derives from the same state. Pure functions over plain values, no widgets:
// usable from any thread, and fast enough to run on every keystroke.

#include <QList>
#include <QString>
#include <QStringList>

#include <initializer_list>
#include <iterator>
#include <optional>

#include "app/core/domain.h"

namespace quorvane {

// The part of the home state that narrows the record list.
struct RecordFilter {
    QString workspace = QStringLiteral("local");
    std::optional<QString> groupId;
    QString listFilter;  // "", "favorites", "recent" or "weak"
    QString typeFilter;  // "" for all types
    QString search;      // used as typed, never trimmed
    // The workspace can be browsed: the sample vault, the local vault or an open organization vault.
    bool browsable = true;
};

// Records in the order the list shows them, without copying one: the record list they were picked
// from, shared as it was (QList shares its elements until one holder changes them), and the
// positions of the shown ones in it. The store's list stays the one copy of every record while the
// interface shows it; once the store changes its list, this keeps the list as it was.
class VisibleRecords {
public:
    VisibleRecords() = default;
    // All of `records`, in their order.
    VisibleRecords(QList<VaultRecord> records);
    VisibleRecords(std::initializer_list<VaultRecord> records) : VisibleRecords(QList<VaultRecord>(records)) {}
    // The records of `all` at `positions`, in that order; every position is inside `all`.
    VisibleRecords(QList<VaultRecord> all, QList<qsizetype> positions)
        : m_all(std::move(all)), m_positions(std::move(positions))
    {
    }
    // Whatever this lets go of, it lets go of as release() does: the last holder of the records
    // wipes them, however it comes to be the last.
    VisibleRecords(const VisibleRecords&) = default;
    VisibleRecords(VisibleRecords&&) noexcept = default;
    VisibleRecords& operator=(VisibleRecords other) noexcept
    {
        release();
        m_all = std::move(other.m_all);
        m_positions = std::move(other.m_positions);
        return *this;
    }
    ~VisibleRecords() { release(); }

    qsizetype size() const { return m_positions.size(); }
    bool isEmpty() const { return m_positions.isEmpty(); }
    const VaultRecord& at(qsizetype row) const { return m_all.at(m_positions.at(row)); }
    const VaultRecord& first() const { return at(0); }

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = VaultRecord;
        using difference_type = qsizetype;
        using pointer = const VaultRecord*;
        using reference = const VaultRecord&;

        const_iterator() = default;
        const_iterator(const VisibleRecords* records, qsizetype row) : m_records(records), m_row(row) {}
        reference operator*() const { return m_records->at(m_row); }
        pointer operator->() const { return &m_records->at(m_row); }
        const_iterator& operator++()
        {
            ++m_row;
            return *this;
        }
        const_iterator operator++(int)
        {
            const_iterator before = *this;
            ++m_row;
            return before;
        }
        bool operator==(const const_iterator& other) const { return m_row == other.m_row; }

    private:
        const VisibleRecords* m_records = nullptr;
        qsizetype m_row = 0;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

    // Lets go of the records. Those that this holds alone (the store has let go of its list, as at
    // a lock, or has changed it since) have every text they alone hold zero-filled first; a list
    // still shared is left to its other holder to wipe.
    void release();

private:
    QList<VaultRecord> m_all;
    QList<qsizetype> m_positions;
};

// The records the list shows, in its order: records of the workspace (and of the selected group,
// not its subgroups) that the user may read, narrowed by the list filter, the type filter and the
// search text; newest change first for "recent", else by lower-case title in code-unit order.
// Computed afresh at every call (never cache it); the result shares `records` and copies none.
VisibleRecords visibleRecords(const QList<VaultRecord>& records, const QList<VaultGroup>& groups,
                              const RecordFilter& filter);

// The type ids the type drop-down offers after "All types": the built-in templates in template
// order, "legacy", the current type filter, then the types of the workspace's records, each once.
QStringList recordTypeChoices(const QList<VaultRecord>& records, const QString& workspace, const QString& typeFilter);

// The record list's title: the selected group's name, else the list filter's title, else "All records".
QString recordListTitle(const VaultGroup* group, const QString& listFilter);

// The short date of a time from its own calendar fields: "2024-03-07".
QString workspaceDate(const Timestamp& time);

namespace Workspace {
// The short date form of the record detail and the sync page.
inline QString date(const Timestamp& time)
{
    return workspaceDate(time);
}
}  // namespace Workspace

}  // namespace quorvane
