// The value rules of the record editor's save, as pure functions: the number grammar, ports in
// any integer form, calendar dates that exist and website lines.
#include "app/interface/editor/field_validation.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

using namespace FieldValidation;

// The grammar takes the string whole and trims nothing, so " 42" and "42 " fail. Letter case
// matters for the prefix and the words: 0x1F and Infinity pass, 0X1F and Inf do not, while an
// exponent may be e or E. A mantissa needs a digit on at least one side of the point, so ".5" and
// "5." pass and "." fails.
TEST(NumberGrammar, AcceptsIntegersHexadecimalFloatsInfinityAndNaNOnly)
{
    struct Case {
        const char* text;
        bool number;
    };
    const Case cases[] = {
        {"42", true},        {"-7", true},        {"+7", true},          {"007", true},
        {"0x1F", true},      {"-0xff", true},     {"0xAbC", true},       {"0x", false},
        {"0X1F", false},     {"0x1G", false},     {"1e3", true},         {"1E-3", true},
        {"2.5e+10", true},   {".5", true},        {"5.", true},          {"-.5e2", true},
        {".", false},        {"e3", false},       {"1e", false},         {"1e+", false},
        {"1.2.3", false},    {"4,2", false},      {"Infinity", true},    {"-Infinity", true},
        {"NaN", true},       {"+NaN", true},      {"infinity", false},   {"nan", false},
        {"Inf", false},      {"", false},         {"+", false},          {" 42", false},
        {"42 ", false},      {"1_000", false},    {"١٢", false},         {"12abc", false},
    };
    // The table holds digits outside ASCII, so the bytes are decoded as UTF-8 here; the raw text
    // is printed on failure to name the case.
    for (const Case& c : cases)
        EXPECT_EQ(isNumberText(QString::fromUtf8(c.text)), c.number) << c.text;
}

TEST(NumberGrammar, IntegerValuesReadDecimalAndHexadecimalAndSaturate)
{
    EXPECT_EQ(integerValue(QStringLiteral("0x1F")), 31);
    // The sign stands before the prefix and applies to the whole value: 0x10 is 16, so the result
    // is -16.
    EXPECT_EQ(integerValue(QStringLiteral("-0x10")), -16);
    // Leading zeros do not switch to octal: 00443 stays 443, where an octal reading would give
    // 291.
    EXPECT_EQ(integerValue(QStringLiteral("+00443")), 443);
    // "443.0" has no integer value even though its fraction is zero.
    EXPECT_EQ(integerValue(QStringLiteral("443.0")), std::nullopt);
    // Twenty-three digits do not fit into 64 bits. The value stops at the largest qint64 and does
    // not wrap, so a range check on it still sees a number that is too large.
    EXPECT_EQ(integerValue(QStringLiteral("99999999999999999999999")), std::numeric_limits<qint64>::max());
}

// Surrounding blanks are accepted here, unlike in the number grammar. Hexadecimal works out as
// 0x1BB = 256 + 176 + 11 = 443; 0xFFFF is 65535, the last port, and 0x10000 is one past it.
TEST(PortRule, OneTo65535InAnyIntegerForm)
{
    struct Case {
        const char* text;
        bool port;
    };
    const Case cases[] = {
        {"1", true},      {"65535", true},   {" 443 ", true},  {"+443", true},  {"0x1BB", true},
        {"0xFFFF", true}, {"0", false},      {"65536", false}, {"-1", false},   {"443.0", false},
        {"1e2", false},   {"0x10000", false}, {"", false},     {"99999999999999999999999", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isPortText(QString::fromUtf8(c.text)), c.port) << c.text;
}

// The shape alone is not enough. 2000 is a leap year because 400 divides it, while 1900 is not, so
// only the first has a 29 February. Year 0000 is accepted; blanks, other separators and full-width
// digits are not.
TEST(DateRule, FourTwoTwoDigitsNamingADayThatExists)
{
    struct Case {
        const char* text;
        bool date;
    };
    const Case cases[] = {
        {"2024-02-29", true},  {"2000-02-29", true},  {"2023-02-29", false}, {"1900-02-29", false},
        {"2024-02-30", false}, {"2024-04-31", false}, {"2024-12-31", true},  {"2024-13-01", false},
        {"2024-00-10", false}, {"2024-01-00", false}, {"0000-01-01", true},  {"2024-2-9", false},
        {"20240229", false},   {" 2024-02-29", false}, {"2024-02-29 ", false}, {"2024/02/29", false},
        {"２０２４-02-29", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isDateText(QString::fromUtf8(c.text)), c.date) << c.text;
}

// The scheme may be left out, and blank lines and blanks around an address are skipped, so a text
// of nothing but white space is valid. One bad line fails the whole list, as "two words" does on
// the third line.
TEST(WebsiteRule, EveryLineThatIsNotBlankMustBeAnAddress)
{
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"example.org/login", true},
        {"https://example.org\n\n  http://example.net/a  \n", true},
        {"example.org/login\n\ntwo words", false},
        {"ftp://example.org", false},
        {"https://user@example.org", false},
        {"https://", false},
        {"   \n\t", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isWebsiteList(QString::fromUtf8(c.text)), c.valid) << c.text;
}

}  // namespace
}  // namespace quorvane
