// Chunked local envelopes through SecurityCore and the real security library: where chunking
// starts, the limits, and every way a tampered envelope is refused.
#include "app/core/local_chunks.h"
#include "tests/core/security_test_support.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using namespace quorvane;
using namespace quorvane::test;
using Stage = SecurityCore::NativeStage;

namespace {

// Seals texts through SecurityCore and opens them again, checking where a single native seal gives
// way to an envelope of separately sealed chunks with a sealed manifest. The fixture creates an
// identity before each test, and its helpers reseal a changed manifest or chunk under the context
// it belongs to, so that the altered envelope gets past decryption and meets the checks behind it.
// Tests that watch or interrupt native requests do it through the core's one request hook and
// clear it afterwards. The closing tests call the local_chunks functions directly, with no core
// and no identity.
const QString kContext = QStringLiteral("vault/records");

// A null context leaves the key out of the request altogether, which is how the limit test asks
// for a seal with no context.
JsonObject sealRequest(const QString& plaintext, const JsonValue& context = kContext)
{
    JsonObject request{{"op", "seal"}, {"plaintext", plaintext}};
    if (!context.isNull())
        request.insert("context", context);
    return request;
}

JsonObject openRequest(const JsonValue& envelope, const JsonValue& context = kContext)
{
    JsonObject request{{"op", "open"}, {"envelope", envelope}};
    if (!context.isNull())
        request.insert("context", context);
    return request;
}

// A text of exactly `bytes` UTF-8 bytes that mixes one-, two-, three- and four-byte characters
// so that chunk boundaries fall inside characters.
QString textOfUtf8Length(qint64 bytes)
{
    // The twelve bytes are ten from the characters up to the key sign's end plus its neighbours,
    // so a boundary's offset modulo 12 tells what it cuts: 2,097,152 leaves 8, one byte into the
    // four-byte character that fills offsets 7 to 10.
    static const QString pattern = QStringLiteral("ab\u00e9\u20ac\U0001F511z");  // 1+1+2+3+4+1 = 12 bytes
    QString text = pattern.repeated(bytes / 12);
    // The remainder is filled with one-byte characters to hit the length exactly: 1,048,577 bytes
    // are 87,381 patterns (1,048,572 bytes) and five fillers.
    text += QString(static_cast<qsizetype>(bytes % 12), u'x');
    return text;
}

class LocalChunksTest : public ::testing::Test {
protected:
    // Sealing needs an unlocked identity. A test that locks the library has to create one again
    // before it goes on.
    void SetUp() override { createIdentity(core); }

    // Seals under kContext and leaves in lastSeals how many seal requests reached the worker for
    // this one call. The forging helpers assume kContext too, so they fit envelopes made here.
    JsonObject sealed(const QString& plaintext)
    {
        RequestLog log;
        log.attach(core);
        JsonObject envelope = run(core, sealRequest(plaintext)).toObject();
        // The log is a local of this method, so the hook is taken off before the method returns;
        // requests made later must not be logged into it.
        core.setRequestHook({});
        lastSeals = log.workerRequests("seal");
        return envelope;
    }

    // Seals a manifest of our own choosing under the envelope's manifest context, as only a
    // holder of the vault key could: checks past the authentication must still catch it.
    JsonObject withForgedManifest(JsonObject envelope, const std::function<void(JsonObject&)>& change)
    {
        // The id is part of the context the manifest is sealed under, so it is read from the
        // envelope at hand; with another id the open below would fail.
        const QString id = envelope.value("id").toText();
        JsonObject manifest = strictJsonDecode(run(core, JsonObject{{"op", "open"},
            {"context", local_chunks::chunkContext(kContext, id, "manifest")}, {"envelope", envelope.value("manifest")}})["plaintext"]
                                                   .toText())
                                  .toObject();
        // The change works on the decoded manifest, so the fields it leaves alone keep their true
        // values and the refusal can be put down to the one field changed.
        change(manifest);
        return withManifestText(envelope, jsonEncode(manifest));
    }

    // The envelope's manifest replaced by any text, sealed under the manifest context.
    JsonObject withManifestText(JsonObject envelope, const QString& text)
    {
        const QString id = envelope.value("id").toText();
        // Only the manifest is replaced. The id and the chunks stay as they were, so the new
        // manifest opens normally and is then judged by its contents.
        envelope.insert("manifest",
            run(core, JsonObject{{"op", "seal"}, {"context", local_chunks::chunkContext(kContext, id, "manifest")},
                          {"plaintext", text}}));
        return envelope;
    }

    // Replaces chunk `index` of a three-chunk envelope with one sealed, as only a holder of the
    // vault key could, over a plaintext of our own choosing.
    JsonObject withForgedChunk(JsonObject envelope, int index, const QString& chunkPlaintext)
    {
        // A chunk's context names its zero-based index and the number of chunks, for example
        // chunk/1/3 for the middle one of three. The count comes from the envelope itself, so any
        // change to the length of the list has to be made before forging.
        const QString suffix = QStringLiteral("chunk/%1/%2").arg(index).arg(envelope.value("chunks").toList().size());
        JsonArray chunks = envelope.value("chunks").toList();
        // Straight to the library: through the bridge a text this long would itself be chunked.
        chunks[index] = rawLibraryCall(JsonObject{{"op", "seal"},
            {"context", local_chunks::chunkContext(kContext, envelope.value("id").toText(), suffix)},
            {"plaintext", chunkPlaintext}})["ok"];
        // The list was changed as a local copy, so it has to be put back into the envelope to take
        // effect.
        envelope.insert("chunks", chunks);
        return envelope;
    }

    // The core is constructed from the clock, and members are initialised in the order they are
    // declared, so the clock has to stand first.
    ManualClock clock;
    SecurityCore core{clock, binaryDir()};
    int lastSeals = 0;
};

// A chunked seal costs one native seal for each chunk and one more for the manifest: 1,048,577
// bytes need two chunks and so three seals, and 2,097,157 bytes need three chunks and four seals.
// A text of exactly 1,048,576 bytes still goes out as a single request.
TEST_F(LocalChunksTest, ChunkingStartsAfterOneMebibyte)
{
    struct Case {
        const char* name;
        qint64 bytes;
        // Seal requests expected at the worker, the manifest's included.
        int nativeSeals;
        int chunks;  // 0: a plain envelope of the library
    };
    const Case cases[] = {
        {"small", 100, 1, 0},
        {"exactly one chunk", 1'048'576, 1, 0},
        {"one byte more", 1'048'577, 3, 2},
        {"three chunks", 2 * 1'048'576 + 5, 4, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString plaintext = textOfUtf8Length(c.bytes);
        // Guards the table itself: a text of the wrong length would test the wrong side of a
        // boundary.
        ASSERT_EQ(plaintext.toUtf8().size(), c.bytes);
        const JsonObject envelope = sealed(plaintext);
        EXPECT_EQ(lastSeals, c.nativeSeals);
        if (c.chunks == 0) {
            EXPECT_EQ(envelope.value("version"), JsonValue(1));
        } else {
            // Lists are compared in order, so this fixes the order of the keys as well as their
            // names.
            EXPECT_EQ(envelope.keys(), (QList<QString>{"version", "format", "id", "manifest", "chunks"}));
            EXPECT_EQ(envelope.value("version"), JsonValue(3));
            EXPECT_EQ(envelope.value("format"), JsonValue("zr-local-chunks-v1"));
            EXPECT_EQ(envelope.value("id").toText().size(), 43);
            EXPECT_EQ(envelope.value("chunks").toList().size(), c.chunks);
        }
        // The round trip also shows that a character cut by a chunk boundary is joined again,
        // since the chunks hold bytes and not whole characters.
        EXPECT_EQ(run(core, openRequest(envelope))["plaintext"].toText(), plaintext);
    }
}

// A lone surrogate cannot be written as UTF-8: whether sealed in one request or in chunks, it
// comes back as U+FFFD, and the size limits count it as those three bytes.
TEST_F(LocalChunksTest, LoneSurrogatesComeBackAsReplacementCharacters)
{
    // A low surrogate, a plain letter and a high surrogate: nothing here forms a pair. In UTF-8 it
    // counts 3 + 1 + 3 = 7 bytes, though it is only three code units.
    const QString lone = QString(QChar(0xDC00)) + u'x' + QChar(0xD800);
    const QString repaired = QString(QChar(0xFFFD)) + u'x' + QChar(0xFFFD);
    // The letter after the high surrogate shows that an encoder holding the surrogate back for a
    // possible partner neither loses the letter nor joins the two.
    const QString highThenPlain = QString(QChar(0xD800)) + u'x';
    const QString highRepaired = QString(QChar(0xFFFD)) + u'x';
    struct Case {
        const char* name;
        QString plaintext;
        QString expected;
        // Seal requests expected: 1 for a plain envelope, 3 for two chunks and a manifest. The
        // last case has 349,524 + 3 + 1 + 700,000 = 1,049,528 bytes, which is also just over one
        // chunk.
        int seals;
    };
    const Case cases[] = {
        {"one request", QString(10, u'p') + lone, QString(10, u'p') + repaired, 1},
        // 1,048,570 + 7 bytes: one byte over a chunk.
        {"at the end of the last chunk", QString(1'048'570, u'p') + lone, QString(1'048'570, u'p') + repaired, 3},
        // The chunk encoder works through a chunk in slices of a third of the room left, the
        // first ending at code unit 349,524: a lone surrogate there ends a slice.
        {"at the end of an encoding slice", QString(349'524, u'p') + highThenPlain + QString(700'000, u'q'),
            QString(349'524, u'p') + highRepaired + QString(700'000, u'q'), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const JsonObject envelope = sealed(c.plaintext);
        EXPECT_EQ(lastSeals, c.seals);
        // Compared with the repaired text and not with the input, because the original surrogates
        // cannot be recovered from the sealed bytes.
        EXPECT_EQ(run(core, openRequest(envelope))["plaintext"].toText(), c.expected);
    }
}

TEST_F(LocalChunksTest, ManifestRecordsTheWholePlaintext)
{
    const QString plaintext = textOfUtf8Length(1'048'577);
    const JsonObject envelope = sealed(plaintext);
    const QString id = envelope.value("id").toText();
    // The manifest is a plain library envelope in its own right, so an ordinary open under the
    // manifest context reads it without going through the chunked path.
    const JsonValue manifest = strictJsonDecode(run(core, JsonObject{{"op", "open"},
        {"context", local_chunks::chunkContext(kContext, id, "manifest")}, {"envelope", envelope.value("manifest")}})["plaintext"]
                                                    .toText());
    EXPECT_EQ(manifest.toObject().keys(), (QList<QString>{"format", "context", "id", "count", "totalBytes", "sha256"}));
    EXPECT_EQ(manifest["context"], JsonValue(kContext));
    EXPECT_EQ(manifest["id"], JsonValue(id));
    EXPECT_EQ(manifest["count"], JsonValue(2));
    // The total counts UTF-8 bytes, not code units or base64 characters: 1,048,577 is one full
    // chunk and one byte, which agrees with the count of 2.
    EXPECT_EQ(manifest["totalBytes"], JsonValue(1'048'577));
    // A SHA-256 digest has 32 bytes, which take 43 characters in base64 without padding.
    EXPECT_EQ(manifest["sha256"].toText().size(), 43);

    // The last chunk holds the one byte left over, as padded standard base64.
    const JsonValue lastChunk = run(core, JsonObject{{"op", "open"},
        {"context", local_chunks::chunkContext(kContext, id, "chunk/1/2")}, {"envelope", envelope.value("chunks").toList()[1]}});
    // The text ends in filler, so the byte left over is the letter x and this chunk's plaintext is
    // eA==. Its context chunk/1/2 means the second of two, as the index starts at zero.
    EXPECT_EQ(lastChunk["plaintext"], JsonValue(QString::fromLatin1(plaintext.toUtf8().right(1).toBase64())));
}

TEST_F(LocalChunksTest, LimitsAreRefusedBeforeAnyNativeRequest)
{
    // 89,478,485 three-byte characters and one two-byte character: 268,435,457 bytes.
    const QString tooLarge = QString(89'478'485, QChar(0x20AC)) + QChar(0xE9);
    // One byte over: 16,385 one-byte characters against a limit of 16,384.
    const QString largeContext = QString(16'384, u'c') + u'd';
    // Only 5,462 code units, but 5,461 * 3 + 1 bytes. It pairs with the oversized context to show
    // that the limit is counted in UTF-8 bytes and that the limit itself is still allowed.
    const QString fittingContext = QString(5'461, QChar(0x20AC)) + u'a';  // 16,384 bytes
    struct Case {
        const char* name;
        JsonObject request;
        QString message;  // empty: accepted
    };
    // The open cases carry an empty envelope, which could not be opened anyway. That they fail
    // with the context's message shows that the context is checked before the envelope is looked
    // at.
    const Case cases[] = {
        {"plaintext over the limit", sealRequest(tooLarge), "Local encrypted value exceeds size limit"},
        {"context over the limit on seal", sealRequest("x", largeContext), "Local encrypted value exceeds size limit"},
        {"context over the limit on open", openRequest(JsonObject{}, largeContext), "Local encrypted value exceeds size limit"},
        {"no context on seal", sealRequest("x", JsonValue()), "Missing local encryption context"},
        {"no context on open", openRequest(JsonObject{}, JsonValue()), "Missing local encryption context"},
        {"context at the limit", sealRequest("x", fittingContext), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestLog log;
        log.attach(core);
        const Failure failure = failureOf(core, c.request);
        core.setRequestHook({});
        if (c.message.isEmpty()) {
            EXPECT_EQ(failure.kind, "none");
        } else {
            EXPECT_EQ(failure, stateError(c.message));
            // Generation reads are logged as well as worker requests, so an empty log means that
            // the library was not asked for anything, not even its generation.
            EXPECT_TRUE(log.entries.empty());
        }
    }
}

TEST_F(LocalChunksTest, TamperedEnvelopesAreRefused)
{
    // 2,097,252 bytes make two full chunks and a third of 100 bytes, which gives the cases below a
    // first, a middle and a short last chunk.
    const JsonObject envelope = sealed(textOfUtf8Length(2 * 1'048'576 + 100));
    const JsonObject plain = sealed(QStringLiteral("small"));
    // The library's wording for a context that does not fit is taken from a real refusal instead
    // of being written out here. Swapped chunks are expected to fail with the same text, since
    // each is then opened under the other's index.
    const QString libraryRefusal = failureOf(core, openRequest(plain, QStringLiteral("another/context"))).message;
    ASSERT_FALSE(libraryRefusal.isEmpty());

    using Change = std::function<JsonObject(JsonObject)>;
    // Applies a change to the list of chunks and puts the list back. The envelope comes in by
    // value, so the cases do not disturb each other.
    auto chunks = [](JsonObject e, const std::function<void(JsonArray&)>& change) {
        JsonArray list = e.value("chunks").toList();
        change(list);
        e.insert("chunks", list);
        return e;
    };
    struct Case {
        const char* name;
        Change change;
        QString context;
        // Kind and message are both compared. The message tells which check refused the envelope,
        // so a case that is stopped by an earlier check than intended fails here.
        Failure failure;
    };
    // Several sizes are chosen to reach one check only. A full chunk of 1,048,576 bytes is
    // 1,398,104 base64 characters: the chunk that is not base64 has exactly that length and so
    // passes the size limit, while 1,398,108 characters is one group of four too many. A total of
    // 1,048,576 is a valid number but calls for one chunk, not three. The total 2,097,252.0 has
    // the right value and is refused for being a floating-point number.
    const Case cases[] = {
        {"swapped chunks", [&](JsonObject e) { return chunks(e, [](JsonArray& l) { l.swapItemsAt(0, 1); }); }, kContext,
            stateError(libraryRefusal)},
        {"dropped last chunk", [&](JsonObject e) { return chunks(e, [](JsonArray& l) { l.removeLast(); }); }, kContext,
            stateError("Invalid authenticated local manifest")},
        {"chunk appended", [&](JsonObject e) { return chunks(e, [](JsonArray& l) { l.append(l.first()); }); }, kContext,
            stateError("Invalid authenticated local manifest")},
        {"count does not fit totalBytes",
            [&](JsonObject e) { return withForgedManifest(e, [](JsonObject& m) { m.insert("totalBytes", 1'048'576); }); },
            kContext, stateError("Local chunk count does not match manifest")},
        {"hash does not match",
            [&](JsonObject e) {
                // The replacement has the right length and alphabet, so it passes the check of the
                // hash's form and fails only when it is compared with the hash of the opened
                // bytes.
                return withForgedManifest(e, [](JsonObject& m) { m.insert("sha256", QString(43, u'A')); });
            },
            kContext, stateError("Local plaintext manifest hash mismatch")},
        {"manifest that is a list", [&](JsonObject e) { return withManifestText(e, "[]"); }, kContext,
            stateError("Invalid authenticated local manifest")},
        {"manifest with a seventh key",
            [&](JsonObject e) { return withForgedManifest(e, [](JsonObject& m) { m.insert("note", "x"); }); },
            kContext, stateError("Invalid authenticated local manifest")},
        {"manifest of another format",
            [&](JsonObject e) { return withForgedManifest(e, [](JsonObject& m) { m.insert("format", "zr/local-chunks/v0"); }); },
            kContext, stateError("Invalid authenticated local manifest")},
        {"manifest naming another id",
            [&](JsonObject e) { return withForgedManifest(e, [](JsonObject& m) { m.insert("id", QString(43, u'B')); }); },
            kContext, stateError("Invalid authenticated local manifest")},
        {"manifest total that is not an integer",
            [&](JsonObject e) { return withForgedManifest(e, [](JsonObject& m) { m.insert("totalBytes", 2'097'252.0); }); },
            kContext, stateError("Invalid authenticated local manifest")},
        {"manifest hash not of its form",
            [&](JsonObject e) { return withForgedManifest(e, [](JsonObject& m) { m.insert("sha256", "x"); }); },
            kContext, stateError("Invalid authenticated local manifest")},
        {"manifest for another context",
            [&](JsonObject e) { return withForgedManifest(e, [](JsonObject& m) { m.insert("context", "vault/other"); }); },
            kContext, stateError("Invalid authenticated local manifest")},
        {"chunk one byte short", [&](JsonObject e) { return withForgedChunk(e, 1, QString::fromLatin1(QByteArray(1'048'575, 'a').toBase64())); },
            kContext, stateError("Local plaintext chunk length mismatch")},
        {"chunk not base64", [&](JsonObject e) { return withForgedChunk(e, 0, QString(1'398'100, u'*') + "===="); }, kContext,
            Failure{"FormatError", "Invalid base64 data"}},
        {"chunk text over the limit", [&](JsonObject e) { return withForgedChunk(e, 2, QString(1'398'108, u'A')); }, kContext,
            stateError("Local plaintext chunk exceeds limit")},
        {"sealed bytes that are not UTF-8, under a matching hash",
            [&](JsonObject e) {
                QByteArray bytes = textOfUtf8Length(2 * 1'048'576 + 100).toUtf8();
                // The byte 0xFF cannot occur in UTF-8. It replaces the final one-byte character,
                // so the total length and the chunk lengths still agree with the manifest.
                bytes[bytes.size() - 1] = '\xFF';
                // Written as the manifest has it: URL-safe base64 without padding. With a matching
                // hash in place, the strict decoding at the end is the check left to refuse the
                // text.
                const QString sha256 = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256)
                        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
                // Skipping two full chunks leaves the last 100 bytes, which is all that chunk 2
                // holds.
                e = withForgedChunk(e, 2, QString::fromLatin1(bytes.mid(2 * 1'048'576).toBase64()));
                return withForgedManifest(e, [&](JsonObject& m) { m.insert("sha256", sha256); });
            },
            kContext, Failure{"FormatError", "Invalid UTF-8 data"}},
        {"same-length chunk with other bytes", [&](JsonObject e) { return withForgedChunk(e, 0, QString::fromLatin1(QByteArray(1'048'576, 'b').toBase64())); },
            kContext, stateError("Local plaintext manifest hash mismatch")},
        {"a sixth key", [](JsonObject e) { e.insert("note", "x"); return e; }, kContext,
            stateError("Invalid chunked local envelope")},
        {"version 2", [](JsonObject e) { e.insert("version", 2); return e; }, kContext, stateError("Invalid chunked local envelope")},
        {"id of 42 characters", [](JsonObject e) { e.insert("id", e.value("id").toText().left(42)); return e; }, kContext,
            stateError("Invalid chunked local envelope")},
        {"id with a line break after it", [](JsonObject e) { e.insert("id", e.value("id").toText() + u'\n'); return e; }, kContext,
            stateError("Invalid chunked local envelope")},
        {"no chunks", [](JsonObject e) { e.insert("chunks", JsonArray{}); return e; }, kContext,
            stateError("Invalid chunked local envelope")},
        {"more chunks than the limit",
            [&](JsonObject e) {
                return chunks(e, [](JsonArray& l) {
                    // Stops at kMaxChunks + 1 entries, the smallest number over the limit. The
                    // expected message is the one for a badly shaped envelope, so the list's
                    // length is judged before the manifest's count.
                    while (l.size() <= local_chunks::kMaxChunks)
                        l.append(l.first());
                });
            },
            kContext, stateError("Invalid chunked local envelope")},
        {"chunk ciphertext over the limit",
            [&](JsonObject e) {
                return chunks(e, [](JsonArray& l) {
                    // The nested objects are edited as local copies, so each is written back from
                    // the inside out: data into the chunk, then the chunk into the list.
                    JsonObject chunk = l[1].toObject();
                    JsonObject data = chunk.value("data").toObject();
                    // One character over the limit. The error is the bridge's own and not the
                    // library's refusal, so the length is checked before the chunk is handed over
                    // to be opened.
                    data.insert("ciphertext", QString(local_chunks::kMaxChunkCiphertext + 1, u'A'));
                    chunk.insert("data", data);
                    l[1] = chunk;
                });
            },
            kContext, stateError("Invalid local chunk envelope")},
        {"manifest nonce of 31 characters",
            [](JsonObject e) {
                JsonObject manifest = e.value("manifest").toObject();
                JsonObject key = manifest.value("key").toObject();
                // This case shortens the nonce in the manifest's key part, and the next one the
                // nonce in a chunk's data part, so both parts and both kinds of sealed item are
                // covered.
                key.insert("nonce", key.value("nonce").toText().left(31));
                manifest.insert("key", key);
                e.insert("manifest", manifest);
                return e;
            },
            kContext, stateError("Invalid local chunk envelope")},
        {"chunk nonce of 31 characters",
            [&](JsonObject e) {
                return chunks(e, [](JsonArray& l) {
                    JsonObject chunk = l[1].toObject();
                    JsonObject data = chunk.value("data").toObject();
                    data.insert("nonce", data.value("nonce").toText().left(31));
                    chunk.insert("data", data);
                    l[1] = chunk;
                });
            },
            kContext, stateError("Invalid local chunk envelope")},
        {"opened under another context", [](JsonObject e) { return e; }, QStringLiteral("another/context"),
            stateError(libraryRefusal)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf(core, openRequest(c.change(envelope), c.context)), c.failure);
    }
    // The untouched envelope still opens after all the cases, so the refusals came from the
    // changes and left neither the envelope nor the identity unusable.
    EXPECT_EQ(run(core, openRequest(envelope))["plaintext"].toText().size(), textOfUtf8Length(2 * 1'048'576 + 100).size());
}

// A lock in the middle of a chunked seal or open fails the whole operation with the library's
// error: nothing is returned in part.
TEST_F(LocalChunksTest, LockDuringChunkedWorkLeavesNoResult)
{
    // Exactly three chunks, so a full seal would send four seal requests and the second falls in
    // the middle of the work.
    const QString plaintext = textOfUtf8Length(3 * 1'048'576);
    for (const QString& op : {QStringLiteral("seal"), QStringLiteral("open")}) {
        SCOPED_TRACE(op.toStdString());
        // The round before ended with the library locked, so the next needs a fresh identity.
        createIdentity(core);
        // For the open, the envelope is sealed here, before the hook is set: sealed() uses the
        // hook itself and clears it, and its own seals must not be interrupted.
        const JsonObject request = op == "seal" ? sealRequest(plaintext) : openRequest(sealed(plaintext));
        int sent = 0;
        core.setRequestHook([&](Stage stage, const QString& seen) {
            // The lock is awaited inside the hook, so it has taken effect before the second
            // request goes on. The hook sees the lock's own requests too, but their names differ
            // from op and are not counted.
            if (stage == Stage::SentToWorker && seen == op && ++sent == 2)
                awaitTask(core.call(JsonObject{{"op", "lock"}}));
        });
        const Failure failure = failureOf(core, request);
        core.setRequestHook({});
        // The counter would keep rising after the lock, so a final value of 2 shows that no
        // further chunk was sent once the operation had failed.
        EXPECT_EQ(sent, 2);
        EXPECT_EQ(failure, stateError(staleGenerationText()));
    }
}

// The second argument is a limit: a length equal to it is returned, and a longer one throws
// StateError. Lone surrogates count three bytes each, so a reversed pair is 6 where a proper pair
// is 4. The longer texts put wider characters before or after long runs of ASCII, for example 20 +
// 2 + 60 = 82.
TEST(LocalChunkHelpers, Utf8LengthCountsAsTheEncoderWrites)
{
    struct Case {
        const char* name;
        QString text;
        qint64 bytes;
    };
    const Case cases[] = {
        {"empty", QString(), 0},
        {"ascii", QStringLiteral("abc"), 3},
        {"two-byte", QStringLiteral("\u00e9\u07ff"), 4},
        {"three-byte", QStringLiteral("\u0800\u20ac\uffff"), 9},
        {"surrogate pair", QStringLiteral("\U0001F511"), 4},
        {"lone high surrogate", QString(QChar(0xD800)) + u'a', 4},
        {"lone low surrogate", QString(QChar(0xDC00)), 3},
        {"reversed pair", QString(QChar(0xDC00)) + QChar(0xD800), 6},
        {"long ascii", QString(99, QLatin1Char('a')), 99},
        {"long ascii, then wider characters", QString(90, QLatin1Char('a')) + QStringLiteral("\u00e9\u20ac"), 95},
        {"a wider character inside the first block", QString(20, QLatin1Char('a')) + QStringLiteral("\u00e9") + QString(60, QLatin1Char('a')), 82},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(local_chunks::utf8Length(c.text, 100), c.bytes);
        EXPECT_EQ(local_chunks::utf8Length(c.text, c.bytes), c.bytes);
        // The empty text is left out, since one below its length would be a limit of -1.
        if (c.bytes > 0) {
            EXPECT_THROW(local_chunks::utf8Length(c.text, c.bytes - 1), StateError);
        }
    }
}

TEST(LocalChunkHelpers, StrictUtf8RefusesWhatIsNotUtf8)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        // Holding no value differs from holding an empty text: the first means that FormatError is
        // expected.
        std::optional<QString> text;  // none: refused
    };
    // The refused sequences each break a different rule: C0 AF spells a slash in two bytes, ED A0
    // 80 is the surrogate U+D800, F4 90 80 80 works out to U+110000, and E2 82 is the euro sign
    // without its last byte. The literal with the lone continuation byte is split in two because
    // the letter b would otherwise be read as part of the hex escape.
    const Case cases[] = {
        {"plain", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x91", QStringLiteral("a\u00e9\u20ac\U0001F511")},
        {"byte-order mark kept", "\xEF\xBB\xBFx", QString(QChar(0xFEFF)) + u'x'},
        {"overlong slash", "\xC0\xAF", std::nullopt},
        {"encoded surrogate", "\xED\xA0\x80", std::nullopt},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", std::nullopt},
        {"truncated sequence", "\xE2\x82", std::nullopt},
        {"lone continuation byte", "a\x80" "b", std::nullopt},
        {"invalid byte", "\xFF", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.text) {
            EXPECT_EQ(local_chunks::decodeUtf8Strict(c.bytes), *c.text);
        } else {
            EXPECT_THROW(local_chunks::decodeUtf8Strict(c.bytes), FormatError);
        }
    }
}

TEST(LocalChunkHelpers, ChunkContextBindsCallerContextAndId)
{
    // The caller's context goes in as unpadded base64 of its UTF-8 bytes: vault/é has 8 bytes and
    // gives 11 characters. Its slash is therefore not visible as a separator between the id and
    // the parts after it.
    EXPECT_EQ(local_chunks::chunkContext(QStringLiteral("vault/é"), QStringLiteral("ID"), QStringLiteral("chunk/0/2")),
        QStringLiteral("zr/local-chunks/v1/dmF1bHQvw6k/ID/chunk/0/2"));
}

}  // namespace
