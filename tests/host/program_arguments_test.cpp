// What the host makes of each element of the Windows command line before the application sees it.
#include "host/program_arguments.h"

#include <gtest/gtest.h>

#include <string>

using quorvane::host::kMaxArgumentUnits;
using quorvane::host::wellFormedArgument;

namespace {

struct ArgumentCase {
    const char* name;
    std::u16string element;
    std::u16string expected;
};

// No StartedApp or window is needed here, since wellFormedArgument turns one string into another.
TEST(ProgramArgumentsTest, WellFormedElementsPassAndBrokenOnesBecomeEmpty)
{
    const std::u16string key = u"\U0001F511";  // one code point, two units
    const std::u16string longest(kMaxArgumentUnits, u'a');
    // The last row fixes the order of the two steps. kMaxArgumentUnits - 1 letters and the two
    // units of the key are one unit too many, the cut keeps only the key's high surrogate, and the
    // check that follows empties the whole element. Checking before cutting would let half a pair
    // through.
    const ArgumentCase cases[] = {
        {"plain", u"--demo", u"--demo"},
        {"empty", u"", u""},
        {"outside the basic plane", u"K\u00e4se " + key, u"K\u00e4se " + key},
        {"high surrogate at the end", u"a\xD83D", u""},
        {"high surrogate before another unit", u"\xD83D" u"b", u""},
        {"low surrogate alone", u"\xDD11" u"b", u""},
        {"the longest taken whole", longest, longest},
        {"one unit longer is cut", longest + u"b", longest},
        {"a cut through a pair leaves it unpaired", std::u16string(kMaxArgumentUnits - 1, u'a') + key, u""},
    };
    for (const ArgumentCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(wellFormedArgument(c.element) == c.expected);
    }
}

}  // namespace
