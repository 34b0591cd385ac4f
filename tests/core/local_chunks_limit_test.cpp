// The largest local plaintext, 268,435,456 UTF-8 bytes, through SecurityCore and the real library:
// it seals into 256 chunks and opens identical; one byte more is refused. Its own program, so
// that quick runs can leave it out by its label.
#include "tests/core/security_test_support.h"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::test;

namespace {

constexpr qint64 kLargestPlaintext = 268'435'456;

TEST(LocalChunkLimit, TheLargestPlaintextSealsIntoTwoHundredFiftySixChunksAndOpensIdentical)
{
    ManualClock clock;
    SecurityCore core{clock, binaryDir()};
    createIdentity(core);

    // One-, two-, three- and four-byte characters, so chunk boundaries fall inside characters.
    const QString pattern = QStringLiteral("ab\u00e9\u20ac\U0001F511z");  // 12 bytes
    QString plaintext = pattern.repeated(kLargestPlaintext / 12);
    plaintext += QString(kLargestPlaintext % 12, u'x');

    const JsonValue envelope =
        run(core, JsonObject{{"op", "seal"}, {"context", "local/large"}, {"plaintext", plaintext}});
    EXPECT_EQ(envelope["format"], JsonValue("zr-local-chunks-v1"));
    EXPECT_EQ(envelope["chunks"].toList().size(), 256);
    const JsonValue opened = run(core, JsonObject{{"op", "open"}, {"context", "local/large"}, {"envelope", envelope}});
    EXPECT_TRUE(opened["plaintext"].toText() == plaintext) << "the opened text differs";

    plaintext += u'x';
    EXPECT_THROW(run(core, JsonObject{{"op", "seal"}, {"context", "local/large"}, {"plaintext", plaintext}}), StateError);
}

}  // namespace
