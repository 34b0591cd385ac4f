// The UTF-8 request encoder must write exactly the bytes of the standard encoder, with a lone
// surrogate written as U+FFFD (three bytes, as the local size limits count it); the quick UTF-8
// reader must read exactly what the strict reader reads, and leave everything else to it.
#include "base/json_utf8.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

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

// Every text either reads to the strict reader's value or is left to the strict reader: the quick
// reader never accepts what the strict one refuses and never reads a value differently.
TEST(QuickJsonDecodeUtf8, ReadsWhatTheStrictReaderReadsOrStepsAside)
{
    struct Case {
        const char* name;
        QByteArray text;
        bool quick;  // whether the quick reader takes it
    };
    const QByteArray longAscii = "\"" + QByteArray(100'003, 'A') + "\"";
    QByteArray escapedRuns = "[\"";
    for (int run = 0; run < 24; ++run)
        escapedRuns += QByteArray(run, 'a') + (run % 3 == 0 ? "\\\"" : run % 3 == 1 ? "\xc3\xa9" : "\\n");
    escapedRuns += "\"]";
    QByteArray wide = "{";
    for (int key = 0; key < 20; ++key)
        wide += (key ? ",\"k" : "\"k") + QByteArray::number(key) + "\":[" + QByteArray::number(key) + "]";
    wide += "}";
    // Keys as long as the longest field name and longer, which no field name can be.
    QByteArray longKeys = "{";
    for (int length = 17; length <= 300; ++length)
        longKeys += (length > 17 ? ",\"" : "\"") + QByteArray(length, 'k') + "\":" + QByteArray::number(length);
    longKeys += "}";
    const QByteArray repeatedLate = wide.left(wide.size() - 1) + ",\"k2\":0}";
    const QByteArray deep = R"([[{"a":[1,{"b":[2,[],{}]}],"c":"d"},[]],{"e":[[{"f":null}]]},7])";
    const QByteArray deepObjects = QByteArray("{\"a\":").repeated(64) + "{}" + QByteArray("}").repeated(64);
    const Case cases[] = {
        {"seal reply", R"({"ok":{"version":1,"key":{"nonce":"abc","ciphertext":"x+/="},"data":{"nonce":"n","ciphertext":"c"}}})", true},
        {"error reply", R"({"error":"The encrypted value could not be opened."})", true},
        {"whitespace everywhere", " \t\r\n{ \"a\" : [ 1 , -2 , true , false , null ] , \"b\" : { } , \"c\" : [ ] } \n", true},
        {"integers", "[0,-1,123456789012345678,-123456789012345678]", true},
        {"simple escapes", R"(["q\" b\\ \/ \b\f\n\r\t"])", true},
        {"UTF-8 of every length", "[\"a\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x91z\"]", true},
        {"UTF-8 next to an escape", "[\"\xc3\xa9\\n\xf0\x9f\x94\x91\"]", true},
        {"long ASCII text", longAscii, true},
        {"long text with escapes and UTF-8 at every alignment", escapedRuns, true},
        {"nesting at the limit", QByteArray(64, '[') + QByteArray(64, ']'), true},
        {"an object past the key index threshold", wide, true},
        {"keys longer than any field name", longKeys, true},
        {"containers in containers", deep, true},
        // Left to the strict reader, which reads them:
        {"real", "[1.5]", false},
        {"real deep inside", R"([[{"a":[1,{"b":[2,[],{"r":0.5}]}]},[]],3])", false},
        {"exponent", "[1e3]", false},
        {"nineteen digits", "[1234567890123456789]", false},
        {"nineteen nines", "[-9999999999999999999]", false},
        {"unicode escape", R"(["\u00e9"])", false},
        // Malformed UTF-8, which the strict reader reads as replacement characters:
        {"a lead byte without its continuation", "[\"\xc3\x28\"]", false},
        {"overlong three-byte UTF-8", "[\"\xe0\x80\xaf\"]", false},
        {"UTF-8 beyond U+10FFFF", "[\"\xf4\x90\x80\x80\"]", false},
        // Left to the strict reader, which refuses them:
        {"nesting past the limit", QByteArray(65, '[') + QByteArray(65, ']'), false},
        {"objects nested past the limit", deepObjects, false},
        {"negative zero", "[-0]", false},
        {"leading zero", "[01]", false},
        {"duplicate key", R"({"a":1,"a":2})", false},
        {"duplicate key past the key index threshold", repeatedLate, false},
        {"duplicate key in an inner object", R"([{"a":{"b":1,"c":[{"d":1,"d":2}]}}])", false},
        {"trailing comma in a list", "[1,]", false},
        {"trailing comma in an object", R"({"a":1,})", false},
        {"missing colon", R"({"a" 1})", false},
        {"another character for the colon", R"({"a"=1})", false},
        {"a key without its opening quote", R"({xa":1})", false},
        {"a known key left open", "{\"id\x01:1}", false},
        {"another character between members", R"({"a":1x"b":2})", false},
        {"another character between elements", "[1 22]", false},
        {"unterminated text", R"(["abc)", false},
        {"unterminated escape", "[\"abc\\", false},
        {"invalid escape", R"(["\x41"])", false},
        {"control character", "[\"a\x01b\"]", false},
        {"overlong UTF-8", "[\"\xc0\xaf\"]", false},
        {"encoded surrogate", "[\"\xed\xa0\x80\"]", false},
        {"truncated UTF-8", "[\"\xe2\x82\"]", false},
        {"stray continuation byte", "[\"\x80\"]", false},
        {"byte-order mark", "\xef\xbb\xbf{}", false},
        {"text after the value", "{} {}", false},
        {"empty", "", false},
        {"bad literal", "[tru]", false},
        {"bad literal of a literal's length", "[trux]", false},
        {"lone minus", "[-]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<JsonValue> quick = quickJsonDecodeUtf8(c.text);
        EXPECT_EQ(quick.has_value(), c.quick);
        if (!quick)
            continue;
        EXPECT_EQ(*quick, strictJsonDecode(QString::fromUtf8(c.text)));
        // Same kinds too: an integer must not come back as a real that compares equal.
        EXPECT_EQ(jsonEncodeUtf8(*quick), jsonEncodeUtf8(strictJsonDecode(QString::fromUtf8(c.text))));
    }
    // The readings given up half-way above leave nothing behind that a later reading would take in.
    EXPECT_EQ(quickJsonDecodeUtf8(deep), strictJsonDecode(QString::fromUtf8(deep)));
}

// Both readers keep their working stacks per thread: readers running at once on several threads
// must each read their own text, and threads that end take their stacks with them while the
// others read on.
TEST(JsonReaders, ReadOnSeveralThreadsAtOnce)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 150;
    const auto document = [](int thread) {
        const QByteArray tag = QByteArray::number(thread);
        QByteArray text = "[";
        for (int item = 0; item < 40; ++item)
            text += (item ? ",{\"t" : "{\"t") + tag + "\":[" + tag + ",\"" + QByteArray(item, 'a' + thread) +
                    "\",{\"n\":[[" + QByteArray::number(item) + "]]}]}";
        return text + "]";
    };
    std::vector<JsonValue> expected;
    for (int thread = 0; thread < kThreads; ++thread)
        expected.push_back(strictJsonDecodeUtf8(document(thread)));

    std::latch start(kThreads);
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> readers;
    for (int thread = 0; thread < kThreads; ++thread) {
        readers.emplace_back([thread, &document, &expected, &start, &wrong] {
            const QByteArray text = document(thread);
            start.arrive_and_wait();
            // Threads leave one after another, so the last ones read while the first have ended.
            for (int round = 0; round < kRounds * (thread + 1); ++round) {
                const std::optional<JsonValue> quick = quickJsonDecodeUtf8(text);
                if (!quick || *quick != expected[thread] || strictJsonDecodeUtf8(text) != expected[thread])
                    ++wrong[thread];
            }
        });
    }
    for (std::thread& reader : readers)
        reader.join();
    for (int thread = 0; thread < kThreads; ++thread)
        EXPECT_EQ(wrong[thread], 0) << "thread " << thread;
    EXPECT_EQ(quickJsonDecodeUtf8(document(1)), expected[1]);
}

}  // namespace
