/*
 * Pins down how JSON text becomes a JsonValue and how a JsonValue becomes text again, including
 * the exact error messages. Most checks run over tables of inputs and outcomes, with decodeError
 * turning a refusal into a text that can be compared. Where two routes must agree, one serves as
 * the measure of the other: the encoder against a repaired copy encoded plainly, the counted size
 * against the bytes written, and the number reader against strtod. The tests share no state, so
 * they can run in any order.
 */
#include "base/errors.h"
#include "base/strict_json.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>

#ifdef __GLIBC__
#include <locale.h>
#include <stdlib.h>
#endif

using namespace quorvane;

namespace {

// Wraps inner in the given number of open and close pairs: two levels of brackets around 1 give
// [[1]]. Containers inside inner add to the depth, so 64 objects around {} make 65.
QString nested(int levels, const QString& open, const QString& close, const QString& inner = {})
{
    return open.repeated(levels) + inner + close.repeated(levels);
}

// Gives the refusal's message, or the marker <decoded> when the text was accepted, so that a
// wrongly accepted text shows up as a plain mismatch. Only FormatError is caught; another
// exception leaves the helper and fails the test.
QString decodeError(const QString& text, int maxDepth = 64, bool replay = false)
{
    try {
        strictJsonDecode(text, maxDepth, replay);
    } catch (const FormatError& error) {
        return error.message();
    }
    return QStringLiteral("<decoded>");
}

struct FailureCase {
    const char* name;
    // A QString rather than a C string, since some cases hold lone UTF-16 surrogates, which UTF-8
    // cannot express.
    QString text;
    QString message;
};

TEST(StrictJsonDecode, RefusesWithExactMessages)
{
    // Half of a surrogate pair each, built from the code unit because no valid UTF-8 literal can
    // hold one alone.
    const QString hi = QString(QChar(0xD800));
    const QString lo = QString(QChar(0xDC00));
    const FailureCase cases[] = {
        {"empty", "", "Empty JSON string"},
        {"blanks", " \t\r\n ", "Empty JSON string"},
        {"two values", "1 2", "Unexpected character at index 2"},
        {"plus sign", "+1", "Unexpected character + at index 0"},
        {"bad literal", "tru", "Expected \"true\" at index 0"},
        {"literal followed by letters", "truex", "Unexpected character at index 4"},
        {"end inside array", "[", "Unexpected end of JSON"},
        {"huge exponent", "1e400", "invalid number"},
        {"integer beyond every double", "1" + QString(400, QLatin1Char('0')), "invalid number"},
        {"leading zero", "01", "Leading zeros are not permitted in JSON numbers"},
        {"negative leading zero", "-01", "Leading zeros are not permitted in JSON numbers"},
        {"bare fraction", "1.", "Invalid fractional part in number"},
        {"bare exponent", "1e+", "Invalid exponent in number"},
        {"lone minus", "-", "Invalid number"},
        {"minus letter", "-a", "Invalid number"},
        {"negative zero", "-0", "ambiguous negative zero"},
        {"negative zero real", "-0.0", "ambiguous negative zero"},
        {"negative zero exponent", "-0e5", "ambiguous negative zero"},
        {"underflow to negative zero", "-1e-400", "ambiguous negative zero"},
        {"trailing comma in array", "[1,]", "Trailing comma not allowed at index 3"},
        {"trailing comma in object", "{\"a\":1, }", "Trailing comma not allowed at index 8"},
        {"number key", "{1:2}", "Expected string key in object at index 1"},
        {"missing colon", "{\"a\" 1}", "Expected : at index 5"},
        {"array separator", "[1 2]", "Expected \",\" or \"]\" in array at index 3"},
        {"object separator", "{\"a\":1 \"b\":2}", "Expected \",\" or \"}\" in object at index 7"},
        {"duplicate key", "{\"a\":1,\"a\":2}", "duplicate JSON property: a"},
        {"duplicate key by escape", "{\"a\":1,\"\\u0061\":2}", "duplicate JSON property: a"},
        {"unterminated string", "\"abc", "Unterminated string"},
        {"unterminated escape", "\"\\", "Unterminated escape sequence in string"},
        {"bad escape", "\"\\x\"", "Invalid escape character: x"},
        {"short unicode escape", "\"\\u12", "Incomplete unicode escape"},
        {"bad unicode escape", "\"\\u12g4\"", "Invalid unicode escape: 12g4"},
        {"escaped lone low surrogate", "\"\\udc00\"", "Lone low surrogate"},
        {"escaped lone high surrogate", "\"\\ud800\"", "Lone high surrogate"},
        {"high then non-low escape", "\"\\ud800\\u0041\"", "Invalid low surrogate"},
        {"high then a malformed escape", "\"\\ud800\\u12g4\"", "Lone high surrogate"},
        {"raw tab", "\"a\tb\"", "Unescaped control character in string"},
        // A key the system knows, cut short by a control character instead of its quote.
        {"known key left open", "{\"id\x01: 1}", "Unescaped control character in string"},
        {"raw lone high surrogate", "\"" + hi + "a\"", "Lone surrogate in string"},
        {"raw lone low surrogate", "\"" + lo + "\"", "Lone surrogate in string"},
        {"raw high surrogate at the end", "\"" + hi, "Lone surrogate in string"},
        {"65 nested arrays", nested(65, "[", "]"), "JSON nesting limit"},
        {"65 nested objects", nested(64, "{\"a\":", "}", "{}"), "JSON nesting limit"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeError(c.text), c.message) << c.name;
}

TEST(StrictJsonDecode, ReadsValuesOfEveryKind)
{
    EXPECT_EQ(strictJsonDecode("5"), JsonValue(5));
    EXPECT_TRUE(strictJsonDecode("null").isNull());
    EXPECT_EQ(strictJsonDecode("\"x\""), JsonValue("x"));
    // The spelling decides the kind: a fraction or an exponent makes a real even when the value is
    // whole, so 0 is an integer but 0.0 and 1e2 are reals.
    EXPECT_TRUE(strictJsonDecode("0").isInteger());
    EXPECT_TRUE(strictJsonDecode("0.0").isReal());
    EXPECT_TRUE(strictJsonDecode("1.0").isReal());
    EXPECT_EQ(strictJsonDecode("1e2"), JsonValue(100.0));
    // The largest 64-bit signed integer is still an integer; one more no longer fits and is read
    // as a real instead of wrapping round or being refused.
    EXPECT_EQ(strictJsonDecode("9223372036854775807"), JsonValue(std::numeric_limits<qint64>::max()));
    EXPECT_TRUE(strictJsonDecode("9223372036854775808").isReal());
    EXPECT_EQ(strictJsonDecode("-1"), JsonValue(-1));
    // Replay changes the treatment of negative zero; an ordinary negative number must come out the
    // same.
    EXPECT_EQ(strictJsonDecode("-1", 64, true), JsonValue(-1));
    // Two escapes that form a pair are joined into one character, here U+10000.
    EXPECT_EQ(strictJsonDecode("\"\\ud800\\udc00\"").toText(), QString::fromUcs4(U"\U00010000"));
    EXPECT_EQ(strictJsonDecode("\"\\\"\\/\\\\\\b\\f\\n\\r\\t\"").toText(), QStringLiteral("\"/\\\b\f\n\r\t"));
    const JsonValue object = strictJsonDecode(" { \"z\" : 1 , \"a\" : [ true , null ] } ");
    // Keys come back in the order of the text, z before a, and are not sorted.
    EXPECT_EQ(object.toObject().keys(), (QList<QString>{"z", "a"}));
}

TEST(StrictJsonDecode, NegativeZeroUnderReplayIsIntegerZero)
{
    // The three texts reach negative zero as an integer, as a real and by underflow. Without
    // replay they are refused; with it they become the integer 0, even those whose spelling would
    // otherwise make a real.
    for (const char* text : {"-0", "-0.0", "-1e-400"}) {
        const JsonValue value = strictJsonDecode(text, 24, true);
        EXPECT_TRUE(value.isInteger()) << text;
        EXPECT_EQ(value.toInteger(), 0) << text;
    }
}

// Texts around the edges of the double range and of correct rounding, with the value the C
// library's correctly rounding reader gives each: halfway cases, the subnormal and overflow
// boundaries, digits far beyond 17 and exponents that offset long runs of zeros.
TEST(StrictJsonDecode, ReadsRealsToTheNearestDouble)
{
    // In the table below an infinity stands for a refusal, not for a value that is read.
    const double infinity = std::numeric_limits<double>::infinity();
    // The expected values are hexadecimal so that they name exact bits and do not depend on how
    // the compiler rounds decimals. For example 9007199254740993 is 2^53 + 1, halfway between the
    // doubles 2^53 and 2^53 + 2: the tie goes to the even one, 2^53, and a single 1 far behind the
    // point tips it to the upper one. The added .0 is needed there, as the bare digits would fit
    // an integer.
    const struct {
        const char* text;
        // Infinity of either sign means the text is refused as an invalid number, and -0.0 means
        // it is refused as negative zero.
        double value;
    } cases[] = {
        {"0.1", 0x1.999999999999ap-4},
        {"0.3", 0x1.3333333333333p-2},
        {"1e23", 0x1.52d02c7e14af6p+76},
        {"8.589973e9", 0x1.00004b04p+33},
        {"9007199254740993.0", 0x1p+53},
        {"9007199254740993.0000000000000000000000001", 0x1.0000000000001p+53},
        {"7.2057594037927933e16", 0x1p+56},
        {"1.00000000000000011102230246251565404236316680908203124", 0x1p+0},
        {"1.00000000000000011102230246251565404236316680908203125", 0x1p+0},
        {"1.00000000000000011102230246251565404236316680908203126", 0x1.0000000000001p+0},
        {"123456789012345678901234567890", 0x1.8ee90ff6c373ep+96},
        {"2.2250738585072011e-308", 0x0.fffffffffffffp-1022},
        {"2.2250738585072012e-308", 0x1p-1022},
        {"4.9406564584124654e-324", 0x0.0000000000001p-1022},
        {"2.4703282292062328e-324", 0x0.0000000000001p-1022},
        {"2.4703282292062327e-324", 0.0},
        {"1e-400", 0.0},
        {"0.000001e-320", 0.0},
        {"100000000000000000000000e-330", 0x1.1fa182c40c60dp-1020},
        {"-0.0000000000000000000000000000000000000001e41", -10.0},
        {"1.7976931348623157e308", 0x1.fffffffffffffp+1023},
        {"1.7976931348623158e308", 0x1.fffffffffffffp+1023},
        {"1.7976931348623159e308", infinity},
        {"0.000000000000000000001e330", infinity},
        {"-1e400", -infinity},
        {"1e99999999999999999999", infinity},
        {"-2.4703282292062327e-324", -0.0},
        {"-1e-99999999999999999999", -0.0},
    };
    for (const auto& c : cases) {
        // Both refusals have to be sorted out first, since a text that is refused has no value to
        // compare.
        if (std::isinf(c.value)) {
            EXPECT_EQ(decodeError(c.text), "invalid number") << c.text;
        } else if (c.value == 0 && std::signbit(c.value)) {
            EXPECT_EQ(decodeError(c.text), "ambiguous negative zero") << c.text;
        } else {
            const JsonValue value = strictJsonDecode(c.text);
            // Stops here when the value is of another kind, because toReal would then throw a
            // TypeError.
            ASSERT_TRUE(value.isReal()) << c.text;
            EXPECT_EQ(value.toReal(), c.value) << c.text;
            // 0.0 and -0.0 compare equal, so the sign needs a check of its own.
            EXPECT_EQ(std::signbit(value.toReal()), std::signbit(c.value)) << c.text;
        }
    }
}

#ifdef __GLIBC__
// The reader gives, bit for bit, what the C library's strtod gives in the "C" locale, over
// numbers of every shape the grammar allows, within and beyond the double range.
TEST(StrictJsonDecode, ReadsRealsAsTheCLibraryDoes)
{
    // strtod takes its decimal point from the locale; naming the C locale makes it a dot whatever
    // locale the test process runs in.
    const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    ASSERT_NE(cLocale, locale_t{});
    // The fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937_64 random(20261215);
    // Gives a digit from lowest to 9: '1' leaves nine choices and '0' leaves ten. The first digit
    // of a longer integer part uses '1', because the reader refuses leading zeros.
    const auto digit = [&random](char lowest) { return static_cast<char>(lowest + random() % ('9' - lowest + 1)); };
    for (int i = 0; i < 200'000; ++i) {
        std::string text = random() % 2 ? "-" : "";
        const bool zeroInteger = random() % 4 == 0;
        if (zeroInteger) {
            text += '0';
        } else {
            text += digit('1');
            for (int n = static_cast<int>(random() % 30); n > 0; --n)
                text += digit('0');
        }
        // A zero integer part is always given a fraction, so a bare 0 or -0 is not generated;
        // other integer parts get one half of the time.
        if (zeroInteger || random() % 2) {
            text += '.';
            // Starts at 1 because the grammar wants at least one digit after the point.
            for (int n = 1 + static_cast<int>(random() % 30); n > 0; --n)
                text += digit('0');
        }
        // Exponents run up to 699 with either sign, well past the double range of about 1e308 and
        // 5e-324, so overflow and underflow both occur.
        if (random() % 2) {
            text += random() % 2 ? 'e' : 'E';
            text += std::array{"", "+", "-"}[random() % 3];
            text += std::to_string(random() % 700);
        }
        // The C library's answer also decides which outcome the reader owes: a refusal for an
        // infinity or a negative zero, otherwise the same value.
        const double expected = strtod_l(text.c_str(), nullptr, cLocale);
        const QString json = QString::fromStdString(text);
        if (std::isinf(expected)) {
            ASSERT_EQ(decodeError(json), "invalid number") << text;
        } else if (expected == 0 && std::signbit(expected)) {
            ASSERT_EQ(decodeError(json), "ambiguous negative zero") << text;
        } else {
            const JsonValue value = strictJsonDecode(json);
            // Digits without a fraction or exponent that fit 64 bits are read as an integer, which
            // has to be converted before it can be compared with strtod's double.
            const double read = value.isInteger() ? static_cast<double>(value.toInteger()) : value.toReal();
            // Compares bits instead of values, so that a zero of the wrong sign would be noticed
            // too.
            ASSERT_EQ(std::memcmp(&read, &expected, sizeof read), 0) << text;
        }
    }
    freelocale(cLocale);
}
#endif

TEST(StrictJsonDecode, NestingLimits)
{
    // Depth 64 is the last one accepted; the refusal table covers 65. The next line shows that a
    // number in the innermost array does not count as a level.
    EXPECT_NO_THROW(strictJsonDecode(nested(64, "[", "]")));
    EXPECT_NO_THROW(strictJsonDecode(nested(64, "[", "]", "1")));
    // The limit passed in replaces the default: 24 levels pass and 25 are refused.
    EXPECT_NO_THROW(strictJsonDecode(nested(24, "[", "]"), 24));
    EXPECT_EQ(decodeError(nested(25, "[", "]"), 24), "JSON nesting limit");
}

TEST(StoredJsonDecode, FallsBackToPlainReading)
{
    const JsonValue object = storedJsonDecode("{\"a\":1,\"b\":2,\"a\":3}");
    // With a repeated key the last value wins, but the key stays where it first appeared, so the
    // order is a, b.
    EXPECT_EQ(object["a"], JsonValue(3));
    EXPECT_EQ(object.toObject().keys(), (QList<QString>{"a", "b"}));
    EXPECT_NO_THROW(storedJsonDecode("[-0]"));
    // The lone surrogate is kept as its single code unit; plain reading neither refuses nor
    // replaces it.
    EXPECT_EQ(storedJsonDecode("\"\\ud800\"").toText().size(), 1);
    // 100 levels are beyond the strict limit of 64 and must still be read.
    EXPECT_NO_THROW(storedJsonDecode(nested(100, "[", "]")));
    // Plain reading still refuses what RFC 8259 refuses.
    EXPECT_THROW(storedJsonDecode("[1,]"), FormatError);
}

TEST(StoredJsonDecode, HostileNestingCannotExhaustTheStack)
{
    // Closed arrays, closed objects, and arrays that are never closed. A reader that recursed once
    // per level without a bound would overflow the stack and end the whole test process, so the
    // refusal has to come as an exception before that depth.
    for (const QString& text : {nested(1'000'000, "[", "]"), nested(1'000'000, "{\"a\":", "}", "1"),
                                QStringLiteral("[").repeated(5'000'000)}) {
        // Plain reading has a limit as well, above the 100 levels accepted in the test before.
        EXPECT_THROW(storedJsonDecode(text), FormatError);
        EXPECT_THROW(strictJsonDecode(text), FormatError);
    }
}

TEST(StrictJsonSafe, RepairsWhatCannotBeReadBack)
{
    const QString lone = QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b") + QChar(0xDC00);
    EXPECT_EQ(strictJsonSafe(JsonValue(lone)).toText(),
              QStringLiteral("a") + QChar(0xFFFD) + QStringLiteral("b") + QChar(0xFFFD));
    // Checked through the sign bit, as -0.0 == 0.0 would hold without the repair.
    const JsonValue zero = strictJsonSafe(JsonValue(-0.0));
    EXPECT_FALSE(std::signbit(zero.toReal()));
    // Caught by hand rather than with EXPECT_THROW because the message and the name of the refused
    // argument are checked too.
    try {
        strictJsonSafe(JsonValue(std::nan("")));
        FAIL() << "NaN accepted";
    } catch (const ArgumentError& error) {
        EXPECT_EQ(error.message(), "Unrepresentable JSON number");
        EXPECT_EQ(error.name(), "value");
    }
    EXPECT_THROW(strictJsonEncode(JsonValue(std::numeric_limits<double>::infinity())), ArgumentError);
}

// The encoder repairs as it writes; what it writes must be the encoding of the repaired copy.
TEST(StrictJsonEncode, WritesTheRepairedCopy)
{
    // high and low are lone halves by themselves, but high followed by low is a valid pair and
    // must be written unchanged, as member b of the first case shows.
    const QString high = QString(QChar(0xD800));
    const QString low = QString(QChar(0xDC00));
    // Repair reaches keys as well as values. In the fourth case both k keys become k followed by
    // U+FFFD, so the encoder has to treat the clash as the repaired copy does.
    const struct {
        const char* name;
        JsonValue value;
    } cases[] = {
        {"lone surrogates in nested texts", JsonObject{{"a", JsonArray{high + "x", "y" + low}}, {"b", high + low}}},
        {"negative zero inside", JsonArray{JsonObject{{"r", -0.0}}, -0.0, 2.5}},
        {"a key to repair", JsonObject{{"k" + high, 1}, {"n", JsonObject{{low, JsonArray{-0.0}}}}}},
        {"two keys that repair alike", JsonObject{{"k" + high, 1}, {"m", 2}, {"k" + low, 3}}},
        {"plain values", JsonObject{{"t", "q\"\\\n"}, {"i", -12}, {"l", JsonArray{true, nullptr, JsonObject{}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The right side makes the repaired copy first and encodes it plainly, which makes it the
        // measure for the encoder that repairs on the way.
        EXPECT_EQ(strictJsonEncode(c.value), jsonEncode(strictJsonSafe(c.value)));
        // The UTF-8 form is written on its own, straight to bytes.
        EXPECT_EQ(strictJsonEncodeUtf8(c.value), jsonEncode(strictJsonSafe(c.value)).toUtf8());
    }
    // The NaN sits two levels down, after a value that can be written, so it must also be refused
    // when it turns up partway through the output.
    EXPECT_THROW(strictJsonEncode(JsonObject{{"a", JsonArray{1, std::nan("")}}}), ArgumentError);
    EXPECT_THROW(strictJsonEncodeUtf8(JsonObject{{"a", JsonArray{1, std::nan("")}}}), ArgumentError);
}

// A lone surrogate is written as U+FFFD and a pair as it stands, wherever either falls in a long
// text: at its start or end, and on either side of every place the scan moves on from.
TEST(StrictJsonEncode, RepairsLoneSurrogatesAtEveryPlace)
{
    const QChar high(0xD83D);
    const QChar low(0xDD11);
    const QChar replacement(0xFFFD);
    // Twenty plain characters give twenty places to insert at, and inserted texts have between 0
    // and 19 plain characters before them.
    const QString plain(20, QLatin1Char('a'));
    for (qsizetype at = 0; at < plain.size(); ++at) {
        SCOPED_TRACE(at);
        // Inserts the same place's input and expected text into copies of plain, since insert
        // changes the string it is called on.
        const auto written = [&](const QString& inserted, const QString& repaired) {
            EXPECT_EQ(strictJsonEncode(QString(plain).insert(at, inserted)),
                      QLatin1Char('"') + QString(plain).insert(at, repaired) + QLatin1Char('"'));
        };
        written(QString(high) + low, QString(high) + low);
        written(QString(high), QString(replacement));
        written(QString(low), QString(replacement));
        // The right halves in the wrong order are no pair, so each becomes its own replacement.
        written(QString(low) + high, QString(replacement) + replacement);
        written(QString(low) + low, QString(replacement) + replacement);
        // The first high is alone because another high follows it; the second must still be joined
        // with the low after it. Skipping two units after a failed match would break the pair.
        written(QString(high) + high + low, QString(replacement) + high + low);
        // Here the high surrogate is the last unit of the text, with nothing behind it to look at.
        EXPECT_EQ(strictJsonEncode(plain.left(at) + high), QLatin1Char('"') + plain.left(at) + replacement + QLatin1Char('"'));
    }
}

// A value read as another kind than it holds is refused with its sentence, never read as an
// empty or zero value of the kind asked for; a member looked up in anything but an object is null.
TEST(JsonValueAccess, ReadingAnotherKindIsRefused)
{
    const JsonValue flag(false);
    const JsonValue integer(7);
    const JsonValue text(QStringLiteral("7"));
    const JsonValue list(JsonArray{7});
    const JsonValue object(JsonObject{{"a", 7}});
    // The cases named "to change" call toList or toObject on a copy that is not const, so that the
    // access meant for changing a value is refused as well as the reading one.
    const struct {
        const char* name;
        std::function<void()> read;
        const char* message;
    } cases[] = {
        {"an integer as a boolean", [&] { integer.toBool(); }, "Expected a boolean but found an integer"},
        {"a boolean as an integer", [&] { flag.toInteger(); }, "Expected an integer but found a boolean"},
        {"a text as a real", [&] { text.toReal(); }, "Expected a real number but found a text"},
        {"an integer as a text", [&] { integer.toText(); }, "Expected a text but found an integer"},
        {"an object as a list", [&] { object.toList(); }, "Expected a list but found an object"},
        {"an object as a list to change", [&] { JsonValue copy = object; copy.toList(); }, "Expected a list but found an object"},
        {"a list as an object", [&] { list.toObject(); }, "Expected an object but found a list"},
        {"a text as an object to change", [&] { JsonValue copy = text; copy.toObject(); }, "Expected an object but found a text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.read();
            // Reached when the read did not throw; it records the failure and lets the remaining
            // cases run.
            ADD_FAILURE() << "read";
        } catch (const TypeError& error) {
            EXPECT_EQ(error.message(), c.message);
        }
    }
    // Looking up a member is more lenient than converting: a list or a text gives null here, where
    // toObject would throw.
    EXPECT_TRUE(list[QStringLiteral("a")].isNull());
    EXPECT_TRUE(text[QStringLiteral("a")].isNull());
    // textOr gives its fallback for a value of another kind, where toText would refuse it.
    EXPECT_EQ(integer.textOr(QStringLiteral("none")), QStringLiteral("none"));
}

// A copy is a value of its own: changing one copy, through toList() or toObject() or as an object
// large enough to keep an index of its keys, leaves the other as it was, and a removal leaves
// every other key finding its own value.
TEST(JsonValueAccess, CopiesChangeApart)
{
    JsonValue list(JsonArray{1});
    // The copy is taken before the change, so storage shared between the two would show the
    // appended 2.
    const JsonValue listCopy = list;
    list.toList().append(2);
    EXPECT_EQ(listCopy, JsonValue(JsonArray{1}));

    JsonValue object(JsonObject{{"a", 1}});
    const JsonValue objectCopy = object;
    object.toObject().insert(QStringLiteral("b"), 2);
    EXPECT_EQ(objectCopy, JsonValue(JsonObject{{"a", 1}}));

    JsonObject wide;
    // Two keys past the threshold, so that the object is large enough to keep its index.
    for (int i = 0; i < JsonObject::kIndexThreshold + 2; ++i)
        wide.insert(QStringLiteral("k%1").arg(i), i);
    const JsonObject wideCopy = wide;
    wide.insert(QStringLiteral("new"), 0);
    // The absence is asked for in two ways, since both contains and find must not see a key added
    // to the other copy.
    EXPECT_FALSE(wideCopy.contains(QStringLiteral("new")));
    EXPECT_EQ(wideCopy.find(QStringLiteral("new")), nullptr);

    // Removing k3 moves the keys behind it up by one, k4 from place 4 to place 3. An index left
    // with the old places would return a neighbour's value, which the loop from k4 on would
    // reveal.
    EXPECT_TRUE(wide.remove(QStringLiteral("k3")));
    EXPECT_FALSE(wide.contains(QStringLiteral("k3")));
    for (int i = 4; i < JsonObject::kIndexThreshold + 2; ++i)
        EXPECT_EQ(wide.value(QStringLiteral("k%1").arg(i)), JsonValue(i)) << i;
    EXPECT_EQ(wide.value(QStringLiteral("new")), JsonValue(0));
}

// Whichever way an object came by its index (room reserved while it held a few keys, or grown past
// the threshold), a replaced key keeps its place, a new one goes last, and every key finds its
// own value; a copy sharing the index changes apart, whether it replaces or adds.
TEST(JsonValueAccess, AnIndexedObjectKeepsEveryKeyInItsPlace)
{
    const int count = JsonObject::kIndexThreshold * 3;
    for (const bool reserved : {true, false}) {
        SCOPED_TRACE(reserved ? "reserved" : "grown");
        // Starts with two keys, so that the reserve below finds entries already in place which the
        // index has to take in.
        JsonObject object{{"a", 1}, {"b", 2}};
        if (reserved)
            object.reserve(count);
        for (int i = 0; i < count; ++i)
            object.insert(QStringLiteral("k%1").arg(i), i);
        // Replacing a key adds no entry: b stays at place 1, and k7 stays at 9 because a and b
        // stand before k0. The size is therefore still count + 2.
        object.insert(QStringLiteral("b"), 20);
        object.insert(QStringLiteral("k7"), 70);
        ASSERT_EQ(object.size(), count + 2);
        EXPECT_EQ(object.indexOf(QStringLiteral("b")), 1);
        EXPECT_EQ(object.value(QStringLiteral("b")), JsonValue(20));
        EXPECT_EQ(object.indexOf(QStringLiteral("k7")), 9);
        EXPECT_EQ(object.value(QStringLiteral("k7")), JsonValue(70));
        // Checks that the index and the stored order agree for the whole object, not just for the
        // keys replaced above.
        for (qsizetype i = 0; i < object.size(); ++i)
            EXPECT_EQ(object.indexOf(object.entries()[size_t(i)].first), i) << i;

        const JsonObject before = object;
        JsonObject copy = object;
        copy.insert(QStringLiteral("a"), 10);
        copy.insert(QStringLiteral("z"), 0);
        EXPECT_EQ(object, before);
        EXPECT_FALSE(object.contains(QStringLiteral("z")));
        EXPECT_EQ(copy.value(QStringLiteral("a")), JsonValue(10));
        // The copy held count + 2 entries at places 0 to count + 1, so the new key goes to place
        // count + 2.
        EXPECT_EQ(copy.indexOf(QStringLiteral("z")), count + 2);
    }
}

TEST(StrictJsonEncode, WritesCompactJsonInKeyOrder)
{
    const JsonObject object{{"b", 1}, {"a", JsonArray{true, nullptr}}};
    EXPECT_EQ(strictJsonEncode(object), "{\"b\":1,\"a\":[true,null]}");
    EXPECT_EQ(strictJsonEncode(QString::fromUtf8("q\"\\/\b\t\n\f\r\x01\x1f\u00e9")),
              QString::fromUtf8("\"q\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\u00e9\""));
    // Characters to escape, and others beyond ASCII, before, between and after long plain runs.
    const QString run = QStringLiteral("abcdefghijklmnopq");
    // The run is 17 characters long and stands on either side of the special ones, so the encoder
    // has to go back to copying plain text after an escape. U+2028 is written unescaped.
    const struct {
        QString text;
        QString written;
    } cases[] = {
        {run + QChar(u'"') + run, QChar(u'"') + run + QStringLiteral("\\\"") + run + QChar(u'"')},
        {run + QString::fromUtf8("\u00e9") + run + QChar(u'\n'), QChar(u'"') + run + QString::fromUtf8("\u00e9") + run + QStringLiteral("\\n\"")},
        {QString::fromUtf8("\u00fc") + run + QChar(0x1f) + QChar(0x2028), QString::fromUtf8("\"\u00fc") + run + QStringLiteral("\\u001f") + QChar(0x2028) + QChar(u'"')},
        {run + QChar(u'\\'), QChar(u'"') + run + QStringLiteral("\\\\\"")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strictJsonEncode(c.text), c.written) << c.written.toStdString();
        EXPECT_EQ(strictJsonDecode(c.written).toText(), c.text) << c.written.toStdString();
    }
}

TEST(StrictJsonEncode, RealsInShortestRoundTripForm)
{
    // From 1e-6 up to below 1e21 the table expects plain digits, outside that an exponent with its
    // sign: 1e20 is written in full and 1e21 as 1e+21. Whole reals get .0, and negative zero loses
    // its sign.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {100.0, "100.0"},     {0.0, "0.0"},       {-0.0, "0.0"},        {1.5, "1.5"},
        {0.1, "0.1"},         {1e20, "100000000000000000000.0"},        {1e21, "1e+21"},
        {1.5e300, "1.5e+300"}, {0.000001, "0.000001"}, {1e-7, "1e-7"},  {-2.5e-7, "-2.5e-7"},
        {123456.789, "123456.789"}, {5e-324, "5e-324"},
    };
    for (const auto& c : cases) {
        const QString text = strictJsonEncode(JsonValue(c.value));
        EXPECT_EQ(text, c.text) << c.text;
        // toReal refuses an integer, so this also proves that the written form is read back as a
        // real; 100 without its .0 would fail here.
        EXPECT_EQ(strictJsonDecode(text).toReal(), c.value == 0 ? 0.0 : c.value) << c.text;
    }
}

// The size is counted without writing; it must be what the writer would write, byte for byte.
TEST(StrictJsonEncode, CountsTheBytesItWouldWrite)
{
    const QString high = QString(QChar(0xD800));
    const QString low = QString(QChar(0xDC00));
    const QString run = QStringLiteral("abcdefghijklmnopq");
    // Sizes are in UTF-8 bytes, not UTF-16 units: é is one unit and two bytes, U+0800 one unit and
    // three bytes, a surrogate pair two units and four bytes. A lone surrogate counts three, the
    // size of the U+FFFD written for it. The smallest 64-bit integer is spelt as a subtraction
    // because its digits alone do not fit the type.
    const struct {
        const char* name;
        JsonValue value;
    } cases[] = {
        {"empty containers", JsonArray{JsonObject{}, JsonArray{}, QString()}},
        {"scalars", JsonArray{nullptr, true, false, 0, -9'223'372'036'854'775'807LL - 1, 1.5, -0.0, 1e21, 5e-324}},
        {"escapes", QString::fromUtf8("q\"\\/\b\t\n\f\r\x01\x1f\x7f") + run + QChar(u'"')},
        {"two- and three-byte characters", run + QString::fromUtf8("\u00e9\u07ff\u0800\u2028\uffff") + run},
        {"a surrogate pair and lone ones", JsonArray{QString::fromUtf8("\U0001F600") + run, high + "x", "y" + low, run + high}},
        {"a key to escape", JsonObject{{"k\"\u00e9", JsonObject{{"", 1}}}, {"b", JsonArray{true}}}},
        {"a key to repair", JsonObject{{"k" + high, 1}, {"m", 2}, {"k" + low, 3}}},
        {"a page", strictJsonDecode(QStringLiteral("{\"creations\":[{\"id\":\"a-1\",\"proof\":\"eyJ.x_y\",\"certificate\":null}],\"cursor\":2,\"hasMore\":false}"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(strictJsonEncodedSize(c.value), strictJsonEncodeUtf8(c.value).size());
    }
}

TEST(StrictJsonEncode, RoundTripsByteForByte)
{
    const QString text = QString::fromUtf8(
        "{\"id\":\"0f\",\"n\":-12,\"r\":0.25,\"t\":\"\u00fc\U0001F600\",\"l\":[{},[],\"\"],\"x\":{\"unknown\":true}}");
    EXPECT_EQ(strictJsonEncode(strictJsonDecode(text)), text);
}

}  // namespace
