/*
 * Walks the grant list page by page, asking `fetch` for what follows the last id held, and returns
 * the items in one array. A page is checked against the total size and item limits before its
 * items are appended, and its cursor must then match the last id read. A refusal throws
 * StateError, so the caller gets the whole list or nothing.
 */
#include "app/sync/paged_response.h"

#include "base/errors.h"

#include <QSet>

namespace quorvane {

namespace {

constexpr int kMaxPages = 10'000;
constexpr qint64 kMaxPageBytes = 268'435'456;
constexpr qsizetype kMaxItems = 100'000;

[[noreturn]] void refuse(const char* sentence)
{
    throw StateError(QString::fromLatin1(sentence));
}

// A grant id or page cursor: at most 108 characters of A-Z, a-z, 0-9, "_" and "-".
QString checkedCursor(const JsonValue& value)
{
    if (!value.isText() || value.toText().size() > 108)
        refuse("Invalid grant page cursor");
    for (const QChar c : value.toText()) {
        const char16_t u = c.unicode();
        if (!((u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'_' || u == u'-'))
            refuse("Invalid grant page cursor");
    }
    return value.toText();
}

}  // namespace

QCoro::Task<JsonArray> readPages(AnswerFetch fetch)
{
    JsonArray result;
    QSet<QString> seen;
    qint64 bytes = 0;
    QString after;
    for (int page = 0; page < kMaxPages;) {
        QString path = QStringLiteral("/v1/grants?limit=40");
        if (!after.isEmpty())
            path += QStringLiteral("&after=") + after;
        const JsonObject answer = co_await fetch(path);
        const JsonValue items = answer.value(QStringLiteral("items"));
        if (!items.isList())
            refuse("Invalid paginated item list");
        bytes += strictJsonEncodeUtf8(answer).size();
        if (bytes > kMaxPageBytes)
            refuse("Paginated response exceeds client capacity");
        if (result.size() + items.toList().size() > kMaxItems)
            refuse("Paginated response exceeds client capacity");
        // An answer with neither field is taken as the whole list. Its order is not checked, so
        // `seen` is what catches a duplicate id there.
        const bool legacy = page == 0 && !answer.contains(QStringLiteral("cursor")) && !answer.contains(QStringLiteral("hasMore"));
        QString last = after;
        for (const JsonValue& item : items.toList()) {
            if (!item.isObject())
                refuse("Invalid paginated item");
            const QString id = checkedCursor(item[QStringLiteral("id")]);
            // Plain code-unit order: QString's operator< compares UTF-16 code units.
            if (id.isEmpty() || seen.contains(id) || (!legacy && !(last < id)))
                refuse("Paginated items did not advance");
            result.append(item);
            seen.insert(id);
            last = id;
        }
        if (legacy)
            co_return result;
        const JsonValue hasMore = answer.value(QStringLiteral("hasMore"));
        if (!hasMore.isBool())
            refuse("Invalid page continuation");
        const QString cursor = checkedCursor(answer.value(QStringLiteral("cursor")));
        // An empty page must repeat `after`, since `last` starts from it; on an empty first page
        // that is the empty text, which checkedCursor lets through.
        if (cursor != last)
            refuse("Page cursor did not advance");
        // Without progress the next turn would ask for the same path again.
        if (hasMore.toBool() && (items.toList().isEmpty() || !(after < cursor)))
            refuse("Page cursor did not advance");
        ++page;
        if (!hasMore.toBool())
            co_return result;
        after = cursor;
    }
    // Reached when page 10,000 still reports more; a 10,000th page that is the last one has
    // returned above.
    refuse("Paginated response exceeded the page limit");
}

}  // namespace quorvane
