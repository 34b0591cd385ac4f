// The UTF-8 request encoder must write exactly the bytes of the standard encoder, with a lone
// surrogate written as U+FFFD (three bytes, as the local size limits count it).
#include "app/core/json_utf8.h"

#include <gtest/gtest.h>

using namespace quorvane;

namespace {

TEST(JsonEncodeUtf8, MatchesTheStandardEncoder)
{
    const QString lone = QString(QChar(0xD800)) + u'x' + QChar(0xDC00);
    struct Case {
        const char* name;
        JsonValue value;
    };
    const Case cases[] = {
        {"scalars", JsonArray{JsonValue(), true, false, 0, -42, 9'007'199'254'740'993LL, 1.5, -0.25, 1e21}},
        {"escapes", JsonValue(QStringLiteral("q\" b\\ \b\f\n\r\t \x01\x1f end"))},
        {"non-ASCII", JsonValue(QStringLiteral("é € 🔑 \u2028 \uffff"))},
        {"lone surrogates", JsonValue(lone)},
        {"lone high surrogate at the end", JsonValue(QStringLiteral("ab") + QChar(0xDBFF))},
        {"surrogate pair beside escapes", JsonValue(QStringLiteral("\n🔑\"🔑\\"))},
        {"nested", JsonObject{{"op", "seal"}, {"context", "vault/é"},
                       {"list", JsonArray{JsonObject{}, JsonArray{}, JsonObject{{"k\"ey", lone}}}}}},
        {"long text", JsonValue(QString(100'000, u'a') + QStringLiteral("é\n") + QString(100'000, QChar(0x20AC)))},
        {"empty text", JsonValue(QString())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray bytes = jsonEncodeUtf8(c.value);
        EXPECT_EQ(bytes, jsonEncode(strictJsonSafe(c.value)).toUtf8());
        EXPECT_EQ(bytes.constData()[bytes.size()], '\0');
    }
}

}  // namespace
