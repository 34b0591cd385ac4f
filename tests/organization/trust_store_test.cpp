// The trust store: the sealed, compressed row, its older uncompressed form, failures that leave
// the document unset, locks during the seal, and overlapping first loads.
#include "tests/organization/workspace_fixture.h"

#include "app/organization/authority/organization_trust.h"
#include "base/errors.h"

#include <sodium.h>
#include <zlib.h>

#include <functional>

namespace quorvane::test {
namespace {

// The content of a gzip stream, read independently of the code under test.
QByteArray gunzipped(const QByteArray& gzip, qsizetype capacity = 1 << 20)
{
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
    QByteArray out(capacity, Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.constData()));
    stream.avail_in = uInt(gzip.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(qsizetype(stream.total_out));
    inflateEnd(&stream);
    return out;
}

// The whole content of one gzip member, of any length; empty when the stream is not exactly one
// valid member.
QByteArray gunzippedWhole(const QByteArray& gzip)
{
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
    QByteArray out;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.constData()));
    stream.avail_in = uInt(gzip.size());
    int status = Z_OK;
    while (status == Z_OK) {
        out.resize(out.size() + (1 << 20));
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + stream.total_out);
        stream.avail_out = uInt(out.size() - qsizetype(stream.total_out));
        status = inflate(&stream, Z_NO_FLUSH);
    }
    const bool whole = status == Z_STREAM_END && stream.avail_in == 0;
    out.resize(qsizetype(stream.total_out));
    inflateEnd(&stream);
    return whole ? out : QByteArray();
}

// A document far larger than one stretch: items with sealed-looking texts, a rotation job with
// maps of them, and a journal list.
JsonObject largeDocument()
{
    JsonObject resources;
    JsonObject source;
    JsonArray journal;
    for (int index = 0; index < 600; ++index) {
        const QString id = QStringLiteral("r%1").arg(index, 4, 10, QLatin1Char('0'));
        QString ciphertext;
        for (int part = 0; part < 24; ++part)
            ciphertext += QString::number(qHash(id) ^ uint(part * 7919), 36);
        const JsonObject resource{{QStringLiteral("id"), id},
                                  {QStringLiteral("ciphertext"), ciphertext},
                                  {QStringLiteral("meta"), JsonObject{{QStringLiteral("revision"), index}}}};
        resources.insert(id, resource);
        source.insert(id, resource);
        journal.append(JsonObject{{QStringLiteral("proof"), ciphertext + id}});
    }
    return JsonObject{{QStringLiteral("roots"), JsonObject()},
                      {QStringLiteral("resources"), resources},
                      {QStringLiteral("revoked"), JsonObject()},
                      {QStringLiteral("authorityJournal"), JsonObject{{QStringLiteral("entries"), journal}}},
                      {QStringLiteral("rotation"), JsonObject{{QStringLiteral("source"), source},
                                                              {QStringLiteral("completed"), JsonObject()}}}};
}

JsonObject& memberMap(JsonObject& object, const QString& key)
{
    return object.find(key)->toObject();
}

QString gzipBase64(const QByteArray& content)
{
    QByteArray out(compressBound(uLong(content.size())) + 64, Qt::Uninitialized);
    z_stream stream{};
    deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.constData()));
    stream.avail_in = uInt(content.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return QString::fromLatin1(out.toBase64());
}

QString wrapped(const QString& data)
{
    return jsonEncode(JsonObject{{QStringLiteral("format"), QStringLiteral("trust-gzip-v1")},
                                 {QStringLiteral("data"), data}});
}

// Loads `access` and then, in the same task, writes to the document it got.
QCoro::Task<> loadThenMark(OrganizationConnections* connections, OrganizationAccess* access)
{
    co_await OrganizationTrust::loadTrust(*connections, access);
    access->trust->insert(QStringLiteral("marker"), true);
}

using TrustStoreTest = WorkspaceTest;

TEST_F(TrustStoreTest, AWorkspaceWithoutARowLoadsThreeEmptyMapsAndWritesNothing)
{
    run(OrganizationTrust::loadTrust(connections(), workspace));

    ASSERT_TRUE(workspace->trust);
    EXPECT_EQ(jsonEncode(*workspace->trust), QStringLiteral(R"({"roots":{},"resources":{},"revoked":{}})"));
    EXPECT_FALSE(trustRow());
    EXPECT_EQ(opsNamed(QStringLiteral("open")), 0);
}

TEST_F(TrustStoreTest, ASavedDocumentIsGzipInsideItsFormatAndReloadsWithItsKeyOrder)
{
    run(OrganizationTrust::loadTrust(connections(), workspace));
    const JsonObject document = strictJsonDecode(QStringLiteral(
        R"({"zeta":{"b":1,"a":[true,null,"é"]},"roots":{"id2":"k2","id1":"k1"},"resources":{},"revoked":{},)"
        R"("authority":"id1","alpha":-7})")).toObject();
    workspace->trust = document;
    run(OrganizationTrust::saveTrust(connections(), workspace));

    // The row holds the sealed envelope in the standard compact JSON.
    EXPECT_EQ(jsonEncode(strictJsonDecode(trustRow().value())), trustRow().value());
    const JsonValue stored = strictJsonDecode(storedTrustPlaintext());
    EXPECT_EQ(stored.toObject().keys(), (QList<QString>{QStringLiteral("format"), QStringLiteral("data")}));
    EXPECT_EQ(stored[QStringLiteral("format")], JsonValue("trust-gzip-v1"));
    const QByteArray gzip = QByteArray::fromBase64(stored[QStringLiteral("data")].toText().toLatin1());
    EXPECT_TRUE(gzip.startsWith("\x1f\x8b\x08"));  // gzip magic and the deflate method
    EXPECT_EQ(gunzipped(gzip), strictJsonEncodeUtf8(document));

    lockWorkspace();
    EXPECT_FALSE(workspace->trust);
    run(OrganizationTrust::loadTrust(connections(), workspace));
    EXPECT_EQ(jsonEncode(*workspace->trust), jsonEncode(document));
}

TEST_F(TrustStoreTest, ALargeDocumentIsStoredInTheSameFormatAsASmallOne)
{
    // Some 8 MB of incompressible texts, as the remembered items of a large vault make.
    JsonObject resources;
    for (int index = 0; index < 3000; ++index) {
        QByteArray noise(2000, Qt::Uninitialized);
        randombytes_buf(noise.data(), size_t(noise.size()));
        resources.insert(QStringLiteral("item%1").arg(index),
                         JsonObject{{QStringLiteral("ciphertext"), QString::fromLatin1(noise.toBase64())}});
    }
    const JsonObject small{{QStringLiteral("authority"), QStringLiteral("a")}};
    const JsonObject large{{QStringLiteral("authority"), QStringLiteral("a")}, {QStringLiteral("resources"), resources}};
    for (const JsonObject& document : {small, large}) {
        // Whole, and in stretches as a save packs it: a first save of this size deflates its
        // stretches side by side.
        TrustEncoding encoding;
        for (const QString& packed : {OrganizationTrust::packTrust(document), OrganizationTrust::packTrust(document, encoding)}) {
            const JsonValue stored = strictJsonDecode(packed);
            EXPECT_EQ(jsonEncode(stored), packed);
            EXPECT_EQ(stored.toObject().keys(), (QList<QString>{QStringLiteral("format"), QStringLiteral("data")}));
            EXPECT_EQ(stored[QStringLiteral("format")], JsonValue("trust-gzip-v1"));
            // One gzip member that any reader takes whole.
            const QByteArray json = strictJsonEncodeUtf8(document);
            const QByteArray gzip = QByteArray::fromBase64(stored[QStringLiteral("data")].toText().toLatin1());
            EXPECT_EQ(gunzipped(gzip, json.size() + 1), json);
            EXPECT_EQ(OrganizationTrust::unpackTrust(packed), document);
        }
    }
}

TEST_F(TrustStoreTest, StoredPlaintextsLoadAsTheirDocumentOrFailLeavingTrustUnset)
{
    struct Case {
        const char* name;
        QString plaintext;
        QString document;  // the loaded document, or empty when the load fails
        QString failure;
    };
    const QString older = QStringLiteral(R"({"roots":{"a":"k"},"extra":1})");
    const Case cases[] = {
        {"uncompressed document", older, QStringLiteral(R"({"roots":{"a":"k"},"extra":1,"resources":{},"revoked":{}})"), {}},
        {"another format is the document itself", QStringLiteral(R"({"format":"trust-gzip-v0","data":"x"})"),
         QStringLiteral(R"({"format":"trust-gzip-v0","data":"x","roots":{},"resources":{},"revoked":{}})"), {}},
        {"present keys keep their value", QStringLiteral(R"({"revoked":[],"roots":null})"),
         QStringLiteral(R"({"revoked":[],"roots":null,"resources":{}})"), {}},
        {"compressed document", wrapped(gzipBase64(older.toUtf8())),
         QStringLiteral(R"({"roots":{"a":"k"},"extra":1,"resources":{},"revoked":{}})"), {}},
        {"a list", QStringLiteral("[1,2]"), {}, QStringLiteral("The trust document is not a JSON object")},
        {"compressed list", wrapped(gzipBase64("[1]")), {}, QStringLiteral("The trust document is not a JSON object")},
        {"data not text", QStringLiteral(R"({"format":"trust-gzip-v1","data":7})"), {},
         QStringLiteral("The trust document data is not text")},
        {"data not base64", wrapped(QStringLiteral("not base64!")), {}, QStringLiteral("Invalid base64 data")},
        {"data not gzip", wrapped(QString::fromLatin1(QByteArray("plain").toBase64())), {},
         QStringLiteral("Invalid gzip data")},
        {"gzip cut short", wrapped(gzipBase64(older.toUtf8()).left(24)), {}, QStringLiteral("Invalid gzip data")},
        {"not UTF-8", wrapped(gzipBase64("{\"a\":\"\xff\"}")), {}, QStringLiteral("Invalid UTF-8 byte sequence")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lockWorkspace();
        storeTrustPlaintext(c.plaintext);
        const QString row = trustRow().value();
        const QString failure = failureOf(OrganizationTrust::loadTrust(connections(), workspace));
        if (c.document.isEmpty()) {
            EXPECT_EQ(failure, c.failure);
            EXPECT_FALSE(workspace->trust);
            EXPECT_EQ(trustRow(), row);
        } else {
            EXPECT_EQ(failure, QString());
            ASSERT_TRUE(workspace->trust);
            EXPECT_EQ(jsonEncode(*workspace->trust), c.document);
        }
    }
}

TEST_F(TrustStoreTest, TheNextSaveOfAnOlderDocumentWritesTheCompressedForm)
{
    storeTrustPlaintext(QStringLiteral(R"({"authority":"x"})"));
    run(OrganizationTrust::loadTrust(connections(), workspace));
    run(OrganizationTrust::saveTrust(connections(), workspace));

    const JsonValue stored = strictJsonDecode(storedTrustPlaintext());
    EXPECT_EQ(stored[QStringLiteral("format")], JsonValue("trust-gzip-v1"));
    EXPECT_EQ(OrganizationTrust::unpackTrust(storedTrustPlaintext()), *workspace->trust);
}

TEST_F(TrustStoreTest, ALockDuringTheSealKeepsThePreviousRowAndFailsWithTheLockSentence)
{
    run(OrganizationTrust::loadTrust(connections(), workspace));
    run(OrganizationTrust::saveTrust(connections(), workspace));
    const QString before = trustRow().value();

    workspace->trust->insert(QStringLiteral("authority"), QStringLiteral("changed"));
    onNative = [this](const QString& op) {
        if (op == QLatin1String("seal"))
            lockWorkspace();
    };
    EXPECT_EQ(failureOf(OrganizationTrust::saveTrust(connections(), workspace)),
              QStringLiteral("Organization locked during operation"));
    EXPECT_EQ(trustRow(), before);
}

TEST_F(TrustStoreTest, AnUnchangedDocumentIsNotWrittenAgainButANestedChangeIs)
{
    run(OrganizationTrust::loadTrust(connections(), workspace));
    run(OrganizationTrust::saveTrust(connections(), workspace));
    const QString first = trustRow().value();
    run(OrganizationTrust::saveTrust(connections(), workspace));
    EXPECT_EQ(trustRow().value(), first);

    // A change inside a nested map, made in place, must still reach the row.
    JsonValue* resources = workspace->trust->find(QStringLiteral("resources"));
    ASSERT_TRUE(resources && resources->isObject());
    resources->toObject().insert(QStringLiteral("r1"), JsonObject{{QStringLiteral("id"), QStringLiteral("r1")}});
    run(OrganizationTrust::saveTrust(connections(), workspace));
    EXPECT_NE(trustRow().value(), first);

    const JsonObject saved = *workspace->trust;
    workspace->trust.reset();
    run(OrganizationTrust::loadTrust(connections(), workspace));
    EXPECT_EQ(*workspace->trust, saved);
}

// Each save of a large document reuses what it wrote of the parts that did not change: every
// change, wherever it is made and whatever its size, must still reach the row exactly.
TEST_F(TrustStoreTest, EveryChangeToALargeDocumentReachesTheRowExactlyAcrossSaves)
{
    run(OrganizationTrust::loadTrust(connections(), workspace));
    workspace->trust = largeDocument();
    const QString r0100 = QStringLiteral("r0100");
    const std::vector<std::pair<const char*, std::function<void(JsonObject&)>>> edits{
        {"the first save", [](JsonObject&) {}},
        {"a text of one item changed in place, same length",
         [&](JsonObject& trust) {
             JsonObject& item = memberMap(memberMap(trust, QStringLiteral("resources")), r0100);
             QString text = item.value(QStringLiteral("ciphertext")).toText();
             text[text.size() / 2] = text[text.size() / 2] == QLatin1Char('x') ? QLatin1Char('y') : QLatin1Char('x');
             item.insert(QStringLiteral("ciphertext"), text);
         }},
        {"a number deep inside an item of the job",
         [](JsonObject& trust) {
             JsonObject& job = memberMap(trust, QStringLiteral("rotation"));
             JsonObject& item = memberMap(memberMap(job, QStringLiteral("source")), QStringLiteral("r0300"));
             memberMap(item, QStringLiteral("meta")).insert(QStringLiteral("revision"), 9'999);
         }},
        {"committed items added to the job",
         [](JsonObject& trust) {
             JsonObject& job = memberMap(trust, QStringLiteral("rotation"));
             const JsonObject source = job.value(QStringLiteral("source")).toObject();
             for (const QString id : {QStringLiteral("r0001"), QStringLiteral("r0002")})
                 memberMap(job, QStringLiteral("completed")).insert(id, source.value(id));
         }},
        {"an item in the middle grows, moving everything after it",
         [](JsonObject& trust) {
             JsonObject& item = memberMap(memberMap(trust, QStringLiteral("resources")), QStringLiteral("r0250"));
             item.insert(QStringLiteral("ciphertext"), item.value(QStringLiteral("ciphertext")).toText().repeated(3));
         }},
        {"a journal entry appended and an item removed",
         [](JsonObject& trust) {
             JsonObject& journal = memberMap(trust, QStringLiteral("authorityJournal"));
             journal.find(QStringLiteral("entries"))->toList().append(JsonObject{{QStringLiteral("proof"), QStringLiteral("p")}});
             memberMap(trust, QStringLiteral("resources")).remove(QStringLiteral("r0003"));
         }},
        {"a member replaced and one removed",
         [](JsonObject& trust) {
             trust.insert(QStringLiteral("resources"), JsonObject{{QStringLiteral("only"), 1}});
             trust.remove(QStringLiteral("authorityJournal"));
         }},
    };
    for (const auto& [name, edit] : edits) {
        SCOPED_TRACE(name);
        edit(*workspace->trust);
        run(OrganizationTrust::saveTrust(connections(), workspace));
        const JsonValue stored = strictJsonDecode(storedTrustPlaintext());
        const QByteArray gzip = QByteArray::fromBase64(stored[QStringLiteral("data")].toText().toLatin1());
        EXPECT_TRUE(gzip.startsWith("\x1f\x8b\x08"));
        EXPECT_EQ(gunzippedWhole(gzip), strictJsonEncodeUtf8(*workspace->trust));
    }

    const JsonObject saved = *workspace->trust;
    lockWorkspace();
    run(OrganizationTrust::loadTrust(connections(), workspace));
    EXPECT_EQ(*workspace->trust, saved);
}

TEST_F(TrustStoreTest, ALockDuringTheOpenLeavesTrustUnset)
{
    run(OrganizationTrust::loadTrust(connections(), workspace));
    run(OrganizationTrust::saveTrust(connections(), workspace));
    lockWorkspace();

    onNative = [this](const QString& op) {
        if (op == QLatin1String("open"))
            lockWorkspace();
    };
    EXPECT_EQ(failureOf(OrganizationTrust::loadTrust(connections(), workspace)),
              QStringLiteral("Organization locked during operation"));
    EXPECT_FALSE(workspace->trust);
}

TEST_F(TrustStoreTest, TwoOverlappingFirstLoadsInstallOneDocumentAndKeepItsWrites)
{
    storeTrustPlaintext(OrganizationTrust::packTrust(JsonObject{{QStringLiteral("authority"), QStringLiteral("a")}}));
    const int opensBefore = opsNamed(QStringLiteral("open"));

    // Both start before either has its row open; the first writes as soon as it has the document.
    QCoro::Task<> first = loadThenMark(&connections(), workspace);
    QCoro::Task<> second = OrganizationTrust::loadTrust(connections(), workspace);
    run(std::move(first));
    run(std::move(second));

    EXPECT_EQ(opsNamed(QStringLiteral("open")) - opensBefore, 1);
    ASSERT_TRUE(workspace->trust);
    EXPECT_EQ(workspace->trust->value(QStringLiteral("marker")), JsonValue(true));
    EXPECT_EQ(workspace->trust->value(QStringLiteral("authority")), JsonValue("a"));
}

TEST_F(TrustStoreTest, ALoadThatJoinsAFailingLoadFailsWithIt)
{
    storeTrustPlaintext(QStringLiteral("[]"));
    QCoro::Task<> first = OrganizationTrust::loadTrust(connections(), workspace);
    QCoro::Task<> second = OrganizationTrust::loadTrust(connections(), workspace);

    EXPECT_EQ(failureOf(std::move(first)), QStringLiteral("The trust document is not a JSON object"));
    EXPECT_EQ(failureOf(std::move(second)), QStringLiteral("The trust document is not a JSON object"));
    EXPECT_EQ(opsNamed(QStringLiteral("open")), 1);
    EXPECT_FALSE(workspace->trust);
}

TEST_F(TrustStoreTest, ALoadAfterALockDoesNotJoinTheLoadOfTheEndedSession)
{
    storeTrustPlaintext(OrganizationTrust::packTrust(JsonObject{{QStringLiteral("authority"), QStringLiteral("a")}}));
    onNative = [this](const QString& op) {
        if (op == QLatin1String("open") && opsNamed(QStringLiteral("open")) == 1)
            lockWorkspace();
    };
    QCoro::Task<> ended = OrganizationTrust::loadTrust(connections(), workspace);
    QCoro::Task<> fresh = OrganizationTrust::loadTrust(connections(), workspace);

    EXPECT_EQ(failureOf(std::move(ended)), QStringLiteral("Organization locked during operation"));
    EXPECT_EQ(failureOf(std::move(fresh)), QString());
    EXPECT_EQ(opsNamed(QStringLiteral("open")), 2);
    ASSERT_TRUE(workspace->trust);
    EXPECT_EQ(workspace->trust->value(QStringLiteral("authority")), JsonValue("a"));
}

TEST_F(TrustStoreTest, ALoadedDocumentIsNeverReadAgainUntilTheWorkspaceLocks)
{
    storeTrustPlaintext(QStringLiteral(R"({"authority":"first"})"));
    run(OrganizationTrust::loadTrust(connections(), workspace));
    storeTrustPlaintext(QStringLiteral(R"({"authority":"second"})"));
    const qsizetype opsBefore = nativeOps.size();

    run(OrganizationTrust::loadTrust(connections(), workspace));
    EXPECT_EQ(nativeOps.size(), opsBefore);
    EXPECT_EQ(workspace->trust->value(QStringLiteral("authority")), JsonValue("first"));
}

TEST_F(TrustStoreTest, RememberingACreationPinsTheHashOfItsVerifiedProof)
{
    run(OrganizationTrust::loadTrust(connections(), workspace));
    OrganizationTrust::rememberResourceCreation(*workspace, QStringLiteral("r1"));
    EXPECT_FALSE(workspace->trust->contains(QStringLiteral("creationPins")));

    workspace->creations.insert(QStringLiteral("r2"), JsonObject{{QStringLiteral("_proof"), 5}});
    OrganizationTrust::rememberResourceCreation(*workspace, QStringLiteral("r2"));
    EXPECT_FALSE(workspace->trust->contains(QStringLiteral("creationPins")));

    workspace->trust->insert(QStringLiteral("creationPins"), JsonObject{{QStringLiteral("r1"), QStringLiteral("old")}});
    workspace->creations.insert(QStringLiteral("r1"), JsonObject{{QStringLiteral("_proof"), QStringLiteral("a.b.c")}});
    OrganizationTrust::rememberResourceCreation(*workspace, QStringLiteral("r1"));
    EXPECT_EQ(workspace->trust->value(QStringLiteral("creationPins")),
              JsonValue(JsonObject{{QStringLiteral("r1"), authorityProofHash(QStringLiteral("a.b.c"))}}));
}

}  // namespace
}  // namespace quorvane::test
