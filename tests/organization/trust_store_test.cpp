// The trust store: the sealed, compressed row, its older uncompressed form, a large document's
// parts and their tampering, a failure between the rows of a save, failures that leave the
// document unset, locks during the seal, and overlapping first loads and saves.
#include "tests/organization/workspace_fixture.h"

#include "app/organization/authority/organization_trust.h"
#include "base/errors.h"

#include <sodium.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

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
JsonObject largeDocument(int items = 600)
{
    JsonObject resources;
    JsonObject source;
    JsonArray journal;
    for (int index = 0; index < items; ++index) {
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

// The content of raw deflate blocks, the last one final; empty when they do not end the stream.
QByteArray inflatedRaw(const QByteArray& deflated)
{
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, -15), Z_OK);
    QByteArray out;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.constData()));
    stream.avail_in = uInt(deflated.size());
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

// Waits for the load of an ended session to fail and at once, before anything else runs, starts
// another load.
QCoro::Task<> loadOnceFailed(QCoro::Task<> ended, OrganizationConnections* connections, OrganizationAccess* access)
{
    bool failed = false;
    try {
        co_await std::move(ended);
    } catch (const QuorvaneError&) {
        failed = true;
    }
    EXPECT_TRUE(failed);
    co_await OrganizationTrust::loadTrust(*connections, access);
}

// Loads `access` and then, in the same task, drops the document it got.
QCoro::Task<> loadThenClear(OrganizationConnections* connections, OrganizationAccess* access)
{
    co_await OrganizationTrust::loadTrust(*connections, access);
    access->trust.reset();
}

class TrustStoreTest : public WorkspaceTest {
public:
    // A stored document {"authority": "a"} whose first open is interrupted by a lock of the
    // workspace: the load under way belongs to the session that ended.
    void storeALockedAtTheFirstOpen()
    {
        storeTrustPlaintext(OrganizationTrust::packTrust(JsonObject{{QStringLiteral("authority"), QStringLiteral("a")}}));
        onNative = [this](const QString& op) {
            if (op == QLatin1String("open") && opsNamed(QStringLiteral("open")) == 1)
                lockWorkspace();
        };
    }

    // The trust rows of the workspace: row key -> payload.
    std::map<QString, QString> trustRows()
    {
        std::map<QString, QString> rows;
        for (const QStringList& row : store->database()->query("SELECT origin, payload FROM remote_states"))
            if (row.value(0) == OrganizationTrust::trustRowKey(*workspace) || row.value(0).startsWith(QStringLiteral("trust-part/")))
                rows[row.value(0)] = row.value(1);
        return rows;
    }

    QString openRow(const QString& rowKey, const QString& payload)
    {
        JsonObject request{{QStringLiteral("op"), QStringLiteral("open")},
                           {QStringLiteral("context"), rowKey},
                           {QStringLiteral("envelope"), strictJsonDecode(payload)}};
        return run(store->security().call(std::move(request))).value(QStringLiteral("plaintext")).toText();
    }

    QString sealFor(const QString& rowKey, const QString& plaintext)
    {
        JsonObject request{{QStringLiteral("op"), QStringLiteral("seal")},
                           {QStringLiteral("context"), rowKey},
                           {QStringLiteral("plaintext"), plaintext}};
        return jsonEncode(run(store->security().call(std::move(request))));
    }

    void putRow(const QString& rowKey, const QString& payload)
    {
        store->database()->execute("INSERT OR REPLACE INTO remote_states VALUES (?,?)", {rowKey, payload});
    }

    // The part row keys the stored head names, in its order; none for a document stored whole.
    QStringList namedParts()
    {
        const JsonValue head = strictJsonDecode(storedTrustPlaintext());
        QStringList keys;
        if (!head[QStringLiteral("parts")].isList())
            return keys;
        for (const JsonValue& part : head[QStringLiteral("parts")].toList())
            keys.append(OrganizationTrust::trustPartKey(*workspace, part[QStringLiteral("row")].toText()));
        return keys;
    }

    // The stored document's JSON, read without the code under test: the whole row's gzip, or the
    // parts the head names, each checked against its digest and size, inflated as one stream.
    QByteArray storedJson()
    {
        const JsonValue head = strictJsonDecode(storedTrustPlaintext());
        if (head[QStringLiteral("format")] == JsonValue("trust-gzip-v1"))
            return gunzippedWhole(QByteArray::fromBase64(head[QStringLiteral("data")].toText().toLatin1()));
        EXPECT_EQ(head[QStringLiteral("format")], JsonValue("trust-parts-v1"));
        const std::map<QString, QString> rows = trustRows();
        QByteArray deflated;
        qint64 size = 0;
        for (const JsonValue& part : head[QStringLiteral("parts")].toList()) {
            const QString rowKey = OrganizationTrust::trustPartKey(*workspace, part[QStringLiteral("row")].toText());
            const auto row = rows.find(rowKey);
            if (row == rows.end()) {
                ADD_FAILURE() << "missing part " << rowKey.toStdString();
                return {};
            }
            const QByteArray bytes = QByteArray::fromBase64(openRow(rowKey, row->second).toLatin1());
            QByteArray digest(crypto_hash_sha256_BYTES, '\0');
            crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()),
                               reinterpret_cast<const unsigned char*>(bytes.constData()), quint64(bytes.size()));
            EXPECT_EQ(part[QStringLiteral("digest")].toText(),
                      QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)));
            deflated += bytes;
            size += part[QStringLiteral("size")].toInteger();
        }
        // An empty final block with fixed codes ends the stream.
        const QByteArray json = inflatedRaw(deflated + QByteArray("\x03\x00", 2));
        EXPECT_EQ(json.size(), size);
        return json;
    }

    std::vector<QString> partRowKeys()
    {
        std::vector<QString> keys;
        for (const auto& [key, payload] : trustRows())
            if (key != OrganizationTrust::trustRowKey(*workspace))
                keys.push_back(key);
        return keys;
    }
};

TEST_F(TrustStoreTest, AWorkspaceWithoutARowLoadsThreeEmptyMapsAndWritesNothing)
{
    EXPECT_EQ(failureOf(OrganizationTrust::saveTrust(connections(), workspace)),
              QStringLiteral("The trust document is not loaded"));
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

// Each stretch kept for the next pack holds the JSON its deflated form gives, with the check
// value of that JSON and the digest of that form, and together they are the document's JSON.
void expectStretchesHold(const TrustEncoding& encoding, const JsonObject& document)
{
    EXPECT_EQ(encoding.joinedJson(), strictJsonEncodeUtf8(document));
    qsizetype offset = 0;
    for (const TrustEncoding::Stretch& stretch : encoding.stretches) {
        SCOPED_TRACE(offset);
        EXPECT_EQ(stretch.offset, offset);
        EXPECT_EQ(stretch.json.size(), stretch.size);
        offset += stretch.size;
        if (stretch.deflated.isEmpty())
            continue;  // a document packed whole
        EXPECT_EQ(inflatedRaw(stretch.deflated + QByteArray("\x03\x00", 2)), stretch.json);
        EXPECT_EQ(quint32(crc32(0, reinterpret_cast<const Bytef*>(stretch.json.constData()), uInt(stretch.json.size()))),
                  stretch.crc);
        QByteArray digest(crypto_hash_sha256_BYTES, '\0');
        crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()),
                           reinterpret_cast<const unsigned char*>(stretch.deflated.constData()), quint64(stretch.deflated.size()));
        EXPECT_EQ(stretch.digest, digest);
    }
}

// A pack refers to the bytes of the last pack's stretches instead of writing them again: the
// stretches a change does not reach share those bytes, and the one holding a byte changed in
// place (the same length, the same ends) is written and compressed anew.
TEST_F(TrustStoreTest, APackCarriesTheStretchesAChangeDoesNotReachAndWritesTheOneItDoes)
{
    JsonObject document = largeDocument();
    TrustEncoding encoding;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        std::vector<TrustEncoding::Stretch> before = encoding.stretches;
        JsonObject& resources = memberMap(document, QStringLiteral("resources"));
        if (round > 0) {
            JsonObject& item = memberMap(resources, QStringLiteral("r0100"));
            QString text = item.value(QStringLiteral("ciphertext")).toText();
            text[round + 20] = text[round + 20] == QLatin1Char('x') ? QLatin1Char('y') : QLatin1Char('x');
            item.insert(QStringLiteral("ciphertext"), text);
        }
        if (round == 3)
            resources.remove(QStringLiteral("r0200"));
        const qint64 writtenBefore = encoding.packedBytes;
        const QString packed = OrganizationTrust::packTrust(document, encoding);
        EXPECT_EQ(OrganizationTrust::unpackTrust(packed), document);
        expectStretchesHold(encoding, document);
        if (round == 0)
            continue;
        const QByteArray json = strictJsonEncodeUtf8(document);
        // Exactly one stretch holds the changed byte; the stretches before it are the last pack's.
        qsizetype changed = 0;
        qsizetype shared = 0;
        for (const TrustEncoding::Stretch& stretch : encoding.stretches) {
            const bool same = std::any_of(before.begin(), before.end(), [&](const TrustEncoding::Stretch& earlier) {
                return earlier.json.constData() == stretch.json.constData();
            });
            shared += same ? 1 : 0;
            if (!same)
                changed += stretch.size;
        }
        EXPECT_GE(shared, qsizetype(encoding.stretches.size()) - 3);
        EXPECT_LT(encoding.packedBytes - writtenBefore, json.size() / 2);
        EXPECT_GE(encoding.packedBytes - writtenBefore, changed);
        // The stretch that holds the changed text is a new one, with that text.
        const QByteArray changedText = memberMap(resources, QStringLiteral("r0100")).value(QStringLiteral("ciphertext")).toText().toUtf8();
        const qsizetype at = json.indexOf(changedText);
        ASSERT_GE(at, 0);
        const auto holder = std::find_if(encoding.stretches.begin(), encoding.stretches.end(),
                                         [&](const TrustEncoding::Stretch& s) { return s.offset <= at && at < s.offset + s.size; });
        ASSERT_NE(holder, encoding.stretches.end());
        EXPECT_TRUE(std::none_of(before.begin(), before.end(), [&](const TrustEncoding::Stretch& earlier) {
            return earlier.json.constData() == holder->json.constData() || earlier.digest == holder->digest;
        }));
    }
}

// An entry that would end a stretch but came too soon after the last end does end one once an
// entry before it makes room: the stretch after it is then only the tail of one of the last pack,
// and is compressed on its own instead of taking that stretch's compressed form.
TEST_F(TrustStoreTest, AStretchCutOutOfOneOfTheLastPackIsCompressedAgain)
{
    const auto entry = [](const QString& id, int size) {
        QString text;
        while (text.size() < size)
            text += QString::number(qHash(id) ^ uint(text.size() * 7919), 36);
        return JsonObject{{QStringLiteral("id"), id}, {QStringLiteral("ciphertext"), text}};
    };
    JsonObject fillers;
    for (int index = 0; index < 300; ++index) {
        const QString id = QStringLiteral("f%1").arg(index, 4, 10, QLatin1Char('0'));
        fillers.insert(id, entry(id, 1000));
    }
    const JsonObject pad = entry(QStringLiteral("pad"), 12'000);
    const auto map = [&](const JsonObject* first, const QString& key, const JsonObject& candidate) {
        JsonObject out;
        if (first)
            out.insert(QStringLiteral("pad"), *first);
        out.insert(key, candidate);
        for (const auto& [id, value] : fillers)
            out.insert(id, value);
        return JsonObject{{QStringLiteral("resources"), out}};
    };
    // A first entry that ends a stretch when it comes after the pad.
    const QByteArray afterIt(",\"f0000\":");
    QString key;
    JsonObject candidate;
    for (int tries = 0; tries < 2000 && key.isEmpty(); ++tries) {
        const QString id = QStringLiteral("c%1").arg(tries);
        const JsonObject document = map(&pad, id, entry(id, 1500));
        TrustEncoding encoding;
        OrganizationTrust::packTrust(document, encoding);
        const qsizetype end = strictJsonEncodeUtf8(document).indexOf(afterIt);
        if (std::any_of(encoding.stretches.begin(), encoding.stretches.end(),
                        [&](const TrustEncoding::Stretch& stretch) { return stretch.offset == end; })) {
            key = id;
            candidate = entry(id, 1500);
        }
    }
    ASSERT_FALSE(key.isEmpty());
    TrustEncoding encoding;
    const JsonObject without = map(nullptr, key, candidate);
    OrganizationTrust::packTrust(without, encoding);
    const qsizetype endBefore = strictJsonEncodeUtf8(without).indexOf(afterIt);
    ASSERT_TRUE(std::none_of(encoding.stretches.begin(), encoding.stretches.end(),
                             [&](const TrustEncoding::Stretch& stretch) { return stretch.offset == endBefore; }));
    // The same entries (the same storage) with the pad before them.
    JsonObject with = without;
    JsonObject resources{{QStringLiteral("pad"), pad}};
    for (const auto& [id, value] : without.value(QStringLiteral("resources")).toObject())
        resources.insert(id, value);
    with.insert(QStringLiteral("resources"), resources);
    const QString packed = OrganizationTrust::packTrust(with, encoding);
    EXPECT_EQ(OrganizationTrust::unpackTrust(packed), with);
    expectStretchesHold(encoding, with);
}

// A map rebuilt at the place of one of the last pack is taken from it only when it is written the
// very same: a key renamed, an integer that became a real or a real changed is written anew.
TEST_F(TrustStoreTest, ARebuiltMapIsTakenFromTheLastPackOnlyWhenWrittenTheSame)
{
    const QString filler(300, QLatin1Char('f'));
    struct Case {
        const char* name;
        JsonObject before;
        JsonObject after;
    };
    const Case cases[] = {
        {"a key renamed", {{"a", filler}, {"n", 1}}, {{"b", filler}, {"n", 1}}},
        {"an integer that became a real", {{"a", filler}, {"n", 1.0}}, {{"a", filler}, {"n", 1}}},
        {"a real changed", {{"a", filler}, {"n", 0.5}}, {{"a", filler}, {"n", 0.25}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrustEncoding encoding;
        OrganizationTrust::packTrust(JsonObject{{"resources", JsonObject{{"r1", c.before}}}}, encoding);
        // Built afresh: only its place leads to the last pack.
        const JsonObject document{{"resources", JsonObject{{"r1", c.after}}}};
        const QString packed = OrganizationTrust::packTrust(document, encoding);
        EXPECT_EQ(strictJsonEncodeUtf8(OrganizationTrust::unpackTrust(packed)), strictJsonEncodeUtf8(document));
    }
}

// Two maps of the last pack written one after the other, the second where the first would go on in
// its own stretch: each is written from its own stretch's bytes.
TEST_F(TrustStoreTest, MapsTakenFromTwoStretchesOfTheLastPackKeepTheirOwnBytes)
{
    const JsonObject first{{"t", QString(300, QLatin1Char('a'))}};
    const qsizetype firstSize = strictJsonEncodeUtf8(first).size();
    // The second map stands in its stretch where the first, and the comma after it, end in theirs.
    const JsonObject earlier{{"a", JsonObject{{"k", first}, {"z", 1}}},
                             {"b", JsonObject{{QString(firstSize + 2, QLatin1Char('k')), JsonObject{{"u", QString(300, QLatin1Char('b'))}}}}}};
    TrustEncoding encoding;
    OrganizationTrust::packTrust(earlier, encoding);
    // The very maps (their storage) of the last pack.
    const JsonValue a = earlier.value("a")["k"];
    const JsonValue b = earlier.value("b").toObject().begin()->second;
    const JsonObject document{{"c", JsonArray{a, b}}};
    const QString packed = OrganizationTrust::packTrust(document, encoding);
    EXPECT_EQ(strictJsonEncodeUtf8(OrganizationTrust::unpackTrust(packed)), strictJsonEncodeUtf8(document));
}

// A map held twice, once on its own and once inside another: when only the other is kept, the map
// inside it is not taken for the one that went, whose place lies outside it.
TEST_F(TrustStoreTest, AMapHeldTwiceIsWrittenFromWhereItStillStands)
{
    const JsonValue shared = JsonObject{{"x", QString(300, QLatin1Char('x'))}};
    const JsonValue holder = JsonObject{{"k", shared}, {"pad", QString(300, QLatin1Char('p'))}};
    TrustEncoding encoding;
    OrganizationTrust::packTrust(JsonObject{{"a", shared}, {"b", holder}}, encoding);
    // The same maps (their storage), the one on its own gone.
    const JsonObject document{{"b", holder}, {"c", shared}};
    const QString packed = OrganizationTrust::packTrust(document, encoding);
    EXPECT_EQ(strictJsonEncodeUtf8(OrganizationTrust::unpackTrust(packed)), strictJsonEncodeUtf8(document));
}

// Many saves, each with its own edit at the start, middle or end of the large maps and lists:
// insertions, removals, texts changed in place, maps rebuilt around unchanged entries. After every
// save the rows hold the document exactly; now and then it is loaded afresh from them, and the
// next saves carry the stretches the load gave.
TEST_F(TrustStoreTest, ManyEditedSavesStoreAndReloadTheDocumentExactly)
{
    run(OrganizationTrust::loadTrust(connections(), workspace));
    workspace->trust = largeDocument();
    const QString resourcesKey = QStringLiteral("resources");
    // The map with `entry` inserted at `position` (the rest keep their order and storage).
    const auto insertedAt = [](const JsonObject& map, qsizetype position, const QString& key, const JsonValue& entry) {
        JsonObject out;
        qsizetype index = 0;
        for (const auto& [name, value] : map) {
            if (index++ == position)
                out.insert(key, entry);
            out.insert(name, value);
        }
        if (index <= position)
            out.insert(key, entry);
        return out;
    };
    const auto keyAt = [](const JsonObject& map, qsizetype position) { return map.entries().at(size_t(position)).first; };
    const auto flipText = [](JsonObject& item, qsizetype at) {
        QString text = item.value(QStringLiteral("ciphertext")).toText();
        at = std::min(at, text.size() - 1);
        text[at] = text[at] == QLatin1Char('x') ? QLatin1Char('y') : QLatin1Char('x');
        item.insert(QStringLiteral("ciphertext"), text);
    };
    using Edit = std::function<void(JsonObject&, qsizetype)>;
    int added = 0;
    // Each edit takes a place: 0 the start, 1 the middle, 2 the end.
    const std::vector<std::pair<const char*, Edit>> edits{
        {"a text changed in place",
         [&](JsonObject& trust, qsizetype place) {
             JsonObject& resources = memberMap(trust, resourcesKey);
             const qsizetype position = place * (resources.size() - 1) / 2;
             flipText(memberMap(resources, keyAt(resources, position)), 5 + place * 40);
         }},
        {"an item inserted",
         [&](JsonObject& trust, qsizetype place) {
             const JsonObject resources = trust.value(resourcesKey).toObject();
             const QString id = QStringLiteral("n%1").arg(added++);
             const JsonObject item{{QStringLiteral("id"), id}, {QStringLiteral("ciphertext"), QString(900, QLatin1Char('c')) + id}};
             trust.insert(resourcesKey, insertedAt(resources, place * resources.size() / 2, id, item));
         }},
        {"an item removed",
         [&](JsonObject& trust, qsizetype place) {
             JsonObject& resources = memberMap(trust, resourcesKey);
             resources.remove(keyAt(resources, place * (resources.size() - 1) / 2));
         }},
        {"a journal entry added and one dropped",
         [&](JsonObject& trust, qsizetype place) {
             JsonArray& entries = memberMap(trust, QStringLiteral("authorityJournal")).find(QStringLiteral("entries"))->toList();
             entries.append(JsonObject{{QStringLiteral("proof"), QString(300, QLatin1Char('p')) + QString::number(place)}});
             entries.removeAt(place * (entries.size() - 1) / 2);
         }},
        {"the job's map rebuilt with one item changed",
         [&](JsonObject& trust, qsizetype place) {
             JsonObject& job = memberMap(trust, QStringLiteral("rotation"));
             JsonObject source = job.value(QStringLiteral("source")).toObject();
             const QString id = keyAt(source, place * (source.size() - 1) / 2);
             JsonObject item = source.value(id).toObject();
             memberMap(item, QStringLiteral("meta")).insert(QStringLiteral("revision"), 100'000 + place);
             source.insert(id, item);
             job.insert(QStringLiteral("source"), JsonObject(source));
         }},
        {"a member added before the others",
         [&](JsonObject& trust, qsizetype place) {
             trust = insertedAt(trust, 0, QStringLiteral("aaa%1").arg(place), QString(100, QLatin1Char('a')));
         }},
    };
    for (int round = 0; round < 36; ++round) {
        const auto& [name, edit] = edits[size_t(round % qsizetype(edits.size()))];
        const qsizetype place = (round / qsizetype(edits.size())) % 3;
        SCOPED_TRACE(std::string(name) + " at place " + std::to_string(place));
        edit(*workspace->trust, place);
        run(OrganizationTrust::saveTrust(connections(), workspace));
        ASSERT_EQ(storedJson(), strictJsonEncodeUtf8(*workspace->trust));
        expectStretchesHold(*workspace->trustEncoding, *workspace->trust);
        if (round % 7 == 6) {
            const JsonObject saved = *workspace->trust;
            lockWorkspace();
            run(OrganizationTrust::loadTrust(connections(), workspace));
            ASSERT_EQ(*workspace->trust, saved);
            expectStretchesHold(*workspace->trustEncoding, saved);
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
        {"a second gzip member after the first",
         wrapped(QString::fromLatin1((QByteArray::fromBase64(gzipBase64(older.toUtf8()).toLatin1())
                                      + QByteArray::fromBase64(gzipBase64("{}").toLatin1()))
                                         .toBase64())),
         {}, QStringLiteral("Invalid gzip data")},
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

// The same for a large document, whose changed part is sealed first and its head last.
TEST_F(TrustStoreTest, ALockDuringASealOfALargeDocumentKeepsItsRows)
{
    for (const auto& [where, lockAt] : {std::pair{"a part's seal", 1}, std::pair{"the head's seal", 2}}) {
        SCOPED_TRACE(where);
        run(OrganizationTrust::loadTrust(connections(), workspace));
        workspace->trust = largeDocument();
        run(OrganizationTrust::saveTrust(connections(), workspace));
        const std::map<QString, QString> before = trustRows();

        memberMap(memberMap(*workspace->trust, QStringLiteral("resources")), QStringLiteral("r0100"))
            .insert(QStringLiteral("ciphertext"), QStringLiteral("changed"));
        int seals = 0;
        onNative = [this, &seals, lockAt = lockAt](const QString& op) {
            if (op == QLatin1String("seal") && ++seals == lockAt)
                lockWorkspace();
        };
        EXPECT_EQ(failureOf(OrganizationTrust::saveTrust(connections(), workspace)),
                  QStringLiteral("Organization locked during operation"));
        EXPECT_EQ(trustRows(), before);
        onNative = nullptr;
    }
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

    // A zero that turned negative is no change: the stored form writes both as 0.0 (and reads no
    // negative zero), so the row already holds the document.
    workspace->trust->insert(QStringLiteral("weight"), 0.0);
    run(OrganizationTrust::saveTrust(connections(), workspace));
    const QString withZero = trustRow().value();
    workspace->trust->insert(QStringLiteral("weight"), -0.0);
    run(OrganizationTrust::saveTrust(connections(), workspace));
    EXPECT_EQ(trustRow().value(), withZero);
    workspace->trust->insert(QStringLiteral("weight"), 5e-324);
    run(OrganizationTrust::saveTrust(connections(), workspace));
    EXPECT_NE(trustRow().value(), withZero) << "the smallest real is not zero";
    workspace->trust->insert(QStringLiteral("weight"), -0.0);
    run(OrganizationTrust::saveTrust(connections(), workspace));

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
             for (const QString& id : {QStringLiteral("r0001"), QStringLiteral("r0002")})
                 memberMap(job, QStringLiteral("completed")).insert(id, source.value(id));
         }},
        {"an item in the middle grows, moving everything after it",
         [](JsonObject& trust) {
             JsonObject& item = memberMap(memberMap(trust, QStringLiteral("resources")), QStringLiteral("r0250"));
             item.insert(QStringLiteral("ciphertext"), item.value(QStringLiteral("ciphertext")).toText().repeated(3));
         }},
        {"an item rebuilt with equal content, but a zero turned negative",
         [](JsonObject& trust) {
             JsonObject& resources = memberMap(trust, QStringLiteral("resources"));
             JsonObject item = resources.value(QStringLiteral("r0400")).toObject();
             item.insert(QStringLiteral("weight"), 0.0);
             item.insert(QStringLiteral("note"), QString(400, QLatin1Char('n')));
             resources.insert(QStringLiteral("r0400"), item);
             trust.insert(QStringLiteral("resources"), JsonObject(resources));
         }},
        {"the same item rebuilt again with -0.0",
         [](JsonObject& trust) {
             JsonObject& resources = memberMap(trust, QStringLiteral("resources"));
             JsonObject item = resources.value(QStringLiteral("r0400")).toObject();
             item.insert(QStringLiteral("weight"), -0.0);
             resources.insert(QStringLiteral("r0400"), item);
             // Equal as values, so a change elsewhere makes the save.
             trust.insert(QStringLiteral("authority"), QStringLiteral("changed"));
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
        EXPECT_EQ(storedJson(), strictJsonEncodeUtf8(*workspace->trust));
        // The rows hold the parts the head names and no other.
        // Stretches of the very same bytes share one part.
        QStringList named = namedParts();
        named.removeDuplicates();
        named.sort();
        std::vector<QString> held = partRowKeys();
        EXPECT_EQ(named, QStringList(held.begin(), held.end()));
    }
    EXPECT_TRUE(partRowKeys().empty()) << "the small document is stored whole";

    const JsonObject saved = *workspace->trust;
    lockWorkspace();
    run(OrganizationTrust::loadTrust(connections(), workspace));
    EXPECT_EQ(*workspace->trust, saved);
}

TEST_F(TrustStoreTest, ALockDuringTheOpenLeavesTrustUnset)
{
    // The open of the head row, and of a large document's second part.
    for (const bool large : {false, true}) {
        SCOPED_TRACE(large ? "a part's open" : "the head's open");
        run(OrganizationTrust::loadTrust(connections(), workspace));
        if (large)
            workspace->trust = largeDocument();
        run(OrganizationTrust::saveTrust(connections(), workspace));
        lockWorkspace();

        int opens = 0;
        onNative = [this, large, &opens](const QString& op) {
            if (op == QLatin1String("open") && ++opens == (large ? 3 : 1))
                lockWorkspace();
        };
        EXPECT_EQ(failureOf(OrganizationTrust::loadTrust(connections(), workspace)),
                  QStringLiteral("Organization locked during operation"));
        EXPECT_FALSE(workspace->trust);
        onNative = nullptr;
    }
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
    storeALockedAtTheFirstOpen();
    QCoro::Task<> ended = OrganizationTrust::loadTrust(connections(), workspace);
    QCoro::Task<> fresh = OrganizationTrust::loadTrust(connections(), workspace);

    EXPECT_EQ(failureOf(std::move(ended)), QStringLiteral("Organization locked during operation"));
    EXPECT_EQ(failureOf(std::move(fresh)), QString());
    EXPECT_EQ(opsNamed(QStringLiteral("open")), 2);
    ASSERT_TRUE(workspace->trust);
    EXPECT_EQ(workspace->trust->value(QStringLiteral("authority")), JsonValue("a"));
}

// The failing load of the ended session leaves the fresh one running: a load started as it fails
// joins the fresh one instead of reading the row again.
TEST_F(TrustStoreTest, ALoadStartedAsTheEndedSessionsLoadFailsJoinsTheFreshOne)
{
    storeALockedAtTheFirstOpen();
    QCoro::Task<> ended = OrganizationTrust::loadTrust(connections(), workspace);
    QCoro::Task<> fresh = OrganizationTrust::loadTrust(connections(), workspace);
    QCoro::Task<> joining = loadOnceFailed(std::move(ended), &connections(), workspace);

    EXPECT_EQ(failureOf(std::move(joining)), QString());
    EXPECT_EQ(failureOf(std::move(fresh)), QString());
    EXPECT_EQ(opsNamed(QStringLiteral("open")), 2);
    ASSERT_TRUE(workspace->trust);
    EXPECT_EQ(workspace->trust->value(QStringLiteral("authority")), JsonValue("a"));
}

// A load that joined another whose caller dropped the document at once still ends with one: it
// reads the row afresh.
TEST_F(TrustStoreTest, AJoinedLoadWhoseDocumentWasDroppedMeanwhileReadsTheRowAfresh)
{
    storeTrustPlaintext(OrganizationTrust::packTrust(JsonObject{{QStringLiteral("authority"), QStringLiteral("a")}}));
    QCoro::Task<> first = loadThenClear(&connections(), workspace);
    QCoro::Task<> second = OrganizationTrust::loadTrust(connections(), workspace);
    run(std::move(first));
    run(std::move(second));
    ASSERT_TRUE(workspace->trust);
    EXPECT_EQ(workspace->trust->value(QStringLiteral("authority")), JsonValue("a"));
    EXPECT_EQ(opsNamed(QStringLiteral("open")), 2);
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
    workspace->creations.insert(QStringLiteral("r0"), JsonObject{{QStringLiteral("_proof"), QStringLiteral("a.b.c")}});
    EXPECT_THROW(OrganizationTrust::rememberResourceCreation(*workspace, QStringLiteral("r0")), StateError);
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

namespace quorvane::test {
namespace {

// A large document saved twice, the second time with one item changed: the rows of both saves,
// for the cases to tamper with.
struct TwoSaves {
    std::map<QString, QString> first;
    std::map<QString, QString> second;
    JsonObject document;
};

TwoSaves saveLargeTwice(TrustStoreTest& test)
{
    run(OrganizationTrust::loadTrust(test.connections(), test.workspace));
    test.workspace->trust = largeDocument();
    run(OrganizationTrust::saveTrust(test.connections(), test.workspace));
    TwoSaves saves;
    saves.first = test.trustRows();
    JsonObject& item = memberMap(memberMap(*test.workspace->trust, QStringLiteral("resources")), QStringLiteral("r0100"));
    item.insert(QStringLiteral("ciphertext"), QStringLiteral("changed"));
    run(OrganizationTrust::saveTrust(test.connections(), test.workspace));
    saves.second = test.trustRows();
    saves.document = *test.workspace->trust;
    return saves;
}

TEST_F(TrustStoreTest, ALargeDocumentIsStoredInPartsAndASaveWritesOnlyThePartsThatChanged)
{
    const TwoSaves saves = saveLargeTwice(*this);
    EXPECT_EQ(strictJsonDecode(storedTrustPlaintext())[QStringLiteral("format")], JsonValue("trust-parts-v1"));
    EXPECT_GT(saves.second.size(), 4u);
    int rewritten = 0;
    for (const auto& [key, payload] : saves.second)
        rewritten += saves.first.count(key) == 0 || saves.first.at(key) != payload ? 1 : 0;
    // The head and the one part holding the changed item.
    EXPECT_EQ(rewritten, 2);
    EXPECT_EQ(storedJson(), strictJsonEncodeUtf8(saves.document));

    lockWorkspace();
    run(OrganizationTrust::loadTrust(connections(), workspace));
    EXPECT_EQ(*workspace->trust, saves.document);
    // What the load read is what the next save keeps: a member added at the end seals the two
    // stretches it makes and the head, not the parts of the rest.
    nativeOps.clear();
    workspace->trust->insert(QStringLiteral("authority"), QStringLiteral("x"));
    run(OrganizationTrust::saveTrust(connections(), workspace));
    EXPECT_LE(opsNamed(QStringLiteral("seal")), 3);
}

// A rotation job drops the first entries of its maps after every batch: the stretches of the
// entries after them end where they ended, so only the stretch that held the dropped entries and
// the head are sealed again, not every part after them.
TEST_F(TrustStoreTest, DroppingTheFirstEntriesOfALargeMapSealsOnlyTheStretchThatHeldThem)
{
    run(OrganizationTrust::loadTrust(connections(), workspace));
    JsonObject prepared;
    for (int index = 0; index < 8'000; ++index) {
        const QString id = QStringLiteral("p%1").arg(index, 5, 10, QLatin1Char('0'));
        QString ciphertext;
        for (int part = 0; part < 24; ++part)
            ciphertext += QString::number(qHash(id) ^ uint(part * 7919), 36);
        prepared.insert(id, JsonObject{{QStringLiteral("ciphertext"), ciphertext}});
    }
    workspace->trust->insert(QStringLiteral("rotation"), JsonObject{{QStringLiteral("preparedWrites"), prepared}});
    run(OrganizationTrust::saveTrust(connections(), workspace));
    ASSERT_GE(namedParts().size(), 8);

    for (int batch = 0; batch < 3; ++batch) {
        SCOPED_TRACE(batch);
        JsonObject& writes = memberMap(memberMap(*workspace->trust, QStringLiteral("rotation")), QStringLiteral("preparedWrites"));
        for (const QString& id : writes.keys().mid(0, 10))
            writes.remove(id);
        nativeOps.clear();
        run(OrganizationTrust::saveTrust(connections(), workspace));
        EXPECT_LE(opsNamed(QStringLiteral("seal")), 3);
        EXPECT_EQ(storedJson(), strictJsonEncodeUtf8(*workspace->trust));
    }
}

// Items committed together hold the same statement and certificate, so many stretches of their
// map have the same size and the same bytes at both ends. A save after one item changed
// compresses only the stretch that holds it again, not every stretch that looks like another.
TEST_F(TrustStoreTest, StretchesThatLookAlikeAtTheirEndsAreEachReused)
{
    run(OrganizationTrust::loadTrust(connections(), workspace));
    // A statement longer than any stretch ends one wherever it stands: each stretch then begins
    // with the certificate before it and ends with the statement, all of the same size.
    const QString statement = QString(600'000, QLatin1Char('s'));
    const QString certificate = QString(1'500, QLatin1Char('c'));
    JsonObject resources;
    for (int index = 0; index < 24; ++index) {
        const QString id = QStringLiteral("r%1").arg(index, 5, 10, QLatin1Char('0'));
        QString ciphertext;
        for (int part = 0; part < 12; ++part)
            ciphertext += QString::number(qHash(id) ^ uint(part * 7919), 36).rightJustified(8, QLatin1Char('0'));
        resources.insert(id, JsonObject{{QStringLiteral("id"), id},
                                        {QStringLiteral("ciphertext"), ciphertext},
                                        {QStringLiteral("proof"), statement},
                                        {QStringLiteral("certificate"), certificate}});
    }
    workspace->trust->insert(QStringLiteral("resources"), resources);
    run(OrganizationTrust::saveTrust(connections(), workspace));
    const qint64 documentBytes = strictJsonEncodeUtf8(*workspace->trust).size();
    const qint64 deflatedBefore = workspace->trustEncoding->deflatedBytes;

    JsonObject& item = memberMap(memberMap(*workspace->trust, QStringLiteral("resources")), QStringLiteral("r00012"));
    item.insert(QStringLiteral("ciphertext"), QString(96, QLatin1Char('x')));
    run(OrganizationTrust::saveTrust(connections(), workspace));
    EXPECT_LT(workspace->trustEncoding->deflatedBytes - deflatedBefore, documentBytes / 8);
    EXPECT_EQ(storedJson(), strictJsonEncodeUtf8(*workspace->trust));
}

// Every way the rows of a stored document can be changed outside the program is found at the load,
// which then leaves the document unset and the rows as they were.
TEST_F(TrustStoreTest, ATamperedPartOrHeadFailsTheLoad)
{
    const TwoSaves saves = saveLargeTwice(*this);
    const QString head = OrganizationTrust::trustRowKey(*workspace);
    const QStringList parts = namedParts();
    ASSERT_GE(parts.size(), 3);
    // A part of the first save that the second replaced.
    QString replacedKey;
    for (const auto& [key, payload] : saves.first)
        if (key != head && saves.second.count(key) == 0)
            replacedKey = key;
    ASSERT_FALSE(replacedKey.isEmpty());
    const QString incomplete = QStringLiteral("The stored trust document is incomplete");
    // The head sealed again with its plaintext edited; a part named by another id, sealed for it.
    const auto editHead = [&](const std::function<void(JsonObject&)>& edit) {
        JsonObject plain = strictJsonDecode(openRow(head, saves.second.at(head))).toObject();
        edit(plain);
        putRow(head, sealFor(head, jsonEncode(plain)));
    };
    const auto editPart = [&](const QString& field, const std::function<JsonValue(const JsonValue&)>& value) {
        editHead([&](JsonObject& plain) {
            JsonArray list = plain.value(QStringLiteral("parts")).toList();
            JsonObject part = list.at(1).toObject();
            part.insert(field, value(part.value(field)));
            list[1] = part;
            plain.insert(QStringLiteral("parts"), list);
        });
    };
    const auto renamePart = [&](const QString& id) {
        const QString to = OrganizationTrust::trustPartKey(*workspace, id);
        putRow(to, sealFor(to, openRow(parts[1], saves.second.at(parts[1]))));
        editPart(QStringLiteral("row"), [&](const JsonValue&) { return JsonValue(id); });
    };
    const qint64 crcSpan = qint64(1) << 32;

    struct Case {
        const char* name;
        std::function<void()> tamper;
        // Empty: any failure will do (the library's own, when a row does not open under its key).
        QString failure;
    };
    const std::vector<Case> cases{
        {"two parts swapped",
         [&] {
             putRow(parts[0], saves.second.at(parts[1]));
             putRow(parts[1], saves.second.at(parts[0]));
         },
         {}},
        {"three parts rotated",
         [&] {
             putRow(parts[0], saves.second.at(parts[1]));
             putRow(parts[1], saves.second.at(parts[2]));
             putRow(parts[2], saves.second.at(parts[0]));
         },
         {}},
        {"a part dropped",
         [&] { store->database()->execute("DELETE FROM remote_states WHERE origin=?", {parts[1]}); },
         incomplete},
        {"the head of the older save replayed", [&] { putRow(head, saves.first.at(head)); }, incomplete},
        {"a replaced part replayed in the place of a current one",
         [&] {
             for (const QString& part : parts)
                 if (saves.first.count(part) == 0)
                     putRow(part, saves.first.at(replacedKey));
         },
         {}},
        {"a part sealed for its row with other content",
         [&] { putRow(parts[1], sealFor(parts[1], openRow(parts[2], saves.second.at(parts[2])))); },
         incomplete},
        {"a head naming no parts", [&] { editHead([](JsonObject& plain) { plain.insert(QStringLiteral("parts"), JsonArray()); }); },
         incomplete},
        {"parts that are no list",
         [&] { editHead([](JsonObject& plain) { plain.insert(QStringLiteral("parts"), JsonObject()); }); }, incomplete},
        {"a part row that is no text", [&] { editPart(QStringLiteral("row"), [](const JsonValue&) { return JsonValue(7); }); },
         incomplete},
        {"a part id in capitals", [&] { renamePart(QStringLiteral("0123456789ABCDEF0123456789ABCDEF")); },
         incomplete},
        {"a part id one digit longer", [&] { renamePart(QStringLiteral("0123456789abcdef0123456789abcdef0")); },
         incomplete},
        {"a digest that is no text", [&] { editPart(QStringLiteral("digest"), [](const JsonValue&) { return JsonValue(1); }); },
         incomplete},
        {"a size that is no integer",
         [&] { editPart(QStringLiteral("size"), [](const JsonValue& size) { return JsonValue(QString::number(size.toInteger())); }); },
         incomplete},
        {"a part of no size", [&] { editPart(QStringLiteral("size"), [](const JsonValue&) { return JsonValue(0); }); },
         incomplete},
        {"a check value that is no integer",
         [&] { editPart(QStringLiteral("crc"), [](const JsonValue& crc) { return JsonValue(double(crc.toInteger())); }); },
         incomplete},
        {"a check value past 32 bits",
         [&] { editPart(QStringLiteral("crc"), [&](const JsonValue& crc) { return JsonValue(crc.toInteger() + crcSpan); }); },
         incomplete},
        {"a negative check value",
         [&] { editPart(QStringLiteral("crc"), [&](const JsonValue& crc) { return JsonValue(crc.toInteger() - crcSpan); }); },
         incomplete},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [key, payload] : saves.second)
            putRow(key, payload);
        lockWorkspace();
        c.tamper();
        const std::map<QString, QString> tampered = trustRows();
        const QString failure = failureOf(OrganizationTrust::loadTrust(connections(), workspace));
        EXPECT_NE(failure, QString());
        if (!c.failure.isEmpty()) {
            EXPECT_EQ(failure, c.failure);
        }
        EXPECT_FALSE(workspace->trust);
        EXPECT_EQ(trustRows(), tampered);
    }

    for (const auto& [key, payload] : saves.second)
        putRow(key, payload);
    lockWorkspace();
    run(OrganizationTrust::loadTrust(connections(), workspace));
    EXPECT_EQ(*workspace->trust, saves.document);
}

// The rows under this workspace's part prefix that are no part id of it (another workspace's,
// whose key extends this one) are never taken for stale parts of this one.
TEST_F(TrustStoreTest, ASaveRemovesOnlyItsOwnStaleParts)
{
    const QString hex = QStringLiteral("0123456789abcdef0123456789abcdef");
    const QString other = OrganizationTrust::trustPartKey(*workspace, hex + QLatin1Char('/') + hex);
    putRow(other, QStringLiteral("kept"));
    run(OrganizationTrust::loadTrust(connections(), workspace));
    workspace->trust = largeDocument();
    run(OrganizationTrust::saveTrust(connections(), workspace));
    ASSERT_FALSE(namedParts().isEmpty());
    EXPECT_EQ(trustRows().count(other), 1u);
}

// Parts stored with other ends than this build gives its stretches (two of them as one part): a
// save that ends a stretch inside such a part compresses that stretch again, never taking the
// whole part for it.
TEST_F(TrustStoreTest, AStoredPartThatThisBuildCutsInTwoIsCompressedAgain)
{
    run(OrganizationTrust::loadTrust(connections(), workspace));
    workspace->trust = largeDocument();
    run(OrganizationTrust::saveTrust(connections(), workspace));
    const JsonObject document = *workspace->trust;

    const QString headKey = OrganizationTrust::trustRowKey(*workspace);
    JsonObject head = strictJsonDecode(storedTrustPlaintext()).toObject();
    JsonArray parts = head.value(QStringLiteral("parts")).toList();
    ASSERT_GE(parts.size(), 4);
    const qsizetype at = parts.size() / 2;
    const std::map<QString, QString> rows = trustRows();
    const auto deflated = [&](const JsonValue& part) {
        const QString key = OrganizationTrust::trustPartKey(*workspace, part[QStringLiteral("row")].toText());
        return QByteArray::fromBase64(openRow(key, rows.at(key)).toLatin1());
    };
    // Each part is deflated on its own and ends byte aligned, so two of them read as one.
    const QByteArray merged = deflated(parts.at(at)) + deflated(parts.at(at + 1));
    QByteArray digest(crypto_hash_sha256_BYTES, '\0');
    crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()),
                       reinterpret_cast<const unsigned char*>(merged.constData()), quint64(merged.size()));
    const qint64 secondSize = parts.at(at + 1)[QStringLiteral("size")].toInteger();
    const QString id = QStringLiteral("ffffffffffffffffffffffffffffffff");
    const QString key = OrganizationTrust::trustPartKey(*workspace, id);
    putRow(key, sealFor(key, QString::fromLatin1(merged.toBase64())));
    parts[at] = JsonObject{
        {QStringLiteral("row"), id},
        {QStringLiteral("digest"),
         QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))},
        {QStringLiteral("size"), parts.at(at)[QStringLiteral("size")].toInteger() + secondSize},
        {QStringLiteral("crc"), qint64(crc32_combine(uLong(parts.at(at)[QStringLiteral("crc")].toInteger()),
                                                     uLong(parts.at(at + 1)[QStringLiteral("crc")].toInteger()),
                                                     z_off_t(secondSize)))}};
    parts.removeAt(at + 1);
    head.insert(QStringLiteral("parts"), parts);
    putRow(headKey, sealFor(headKey, jsonEncode(head)));

    lockWorkspace();
    run(OrganizationTrust::loadTrust(connections(), workspace));
    ASSERT_EQ(*workspace->trust, document);
    workspace->trust->insert(QStringLiteral("authority"), QStringLiteral("x"));
    run(OrganizationTrust::saveTrust(connections(), workspace));
    EXPECT_EQ(storedJson(), strictJsonEncodeUtf8(*workspace->trust));
}

// A save that fails part way through writing its rows (a crash, a full disk) leaves the rows of the
// save before it, and the next save writes whole again.
TEST_F(TrustStoreTest, ASaveThatFailsBetweenItsRowsLeavesThePreviousDocument)
{
    const TwoSaves saves = saveLargeTwice(*this);
    const QString head = OrganizationTrust::trustRowKey(*workspace);
    const std::vector<std::pair<const char*, QString>> failures{
        {"at a new part", QStringLiteral("BEFORE INSERT ON main.remote_states WHEN NEW.origin LIKE 'trust-part/%'")},
        {"at the head", QStringLiteral("BEFORE INSERT ON main.remote_states WHEN NEW.origin = '%1'").arg(head)},
        {"at the removal of a replaced part", QStringLiteral("BEFORE DELETE ON main.remote_states WHEN OLD.origin LIKE 'trust-part/%'")},
    };
    int round = 0;
    for (const auto& [name, when] : failures) {
        SCOPED_TRACE(name);
        const std::map<QString, QString> before = trustRows();
        const JsonObject saved = *workspace->trust;
        // Changes both near the front and the end of the document, so the save writes new parts
        // and drops old ones.
        memberMap(memberMap(*workspace->trust, QStringLiteral("resources")), QStringLiteral("r0001"))
            .insert(QStringLiteral("ciphertext"), QStringLiteral("front %1").arg(round));
        memberMap(memberMap(*workspace->trust, QStringLiteral("resources")), QStringLiteral("r0590"))
            .insert(QStringLiteral("ciphertext"), QStringLiteral("end %1").arg(round));
        ++round;
        store->database()->execute(
            QStringLiteral("CREATE TEMP TRIGGER crash %1 BEGIN SELECT RAISE(ABORT, 'disk gone'); END").arg(when).toUtf8().constData());
        EXPECT_NE(failureOf(OrganizationTrust::saveTrust(connections(), workspace)), QString());
        store->database()->execute("DROP TRIGGER temp.crash");
        EXPECT_EQ(trustRows(), before);

        // The next save in the same session writes every part the failed one did not.
        const JsonObject changed = *workspace->trust;
        run(OrganizationTrust::saveTrust(connections(), workspace));
        lockWorkspace();
        run(OrganizationTrust::loadTrust(connections(), workspace));
        EXPECT_EQ(*workspace->trust, changed);
        EXPECT_NE(*workspace->trust, saved);
    }
    EXPECT_NE(saves.document, *workspace->trust);
}

TEST_F(TrustStoreTest, AnOlderWholeRowOfALargeDocumentLoadsAndItsNextSaveWritesParts)
{
    const JsonObject large = largeDocument();
    storeTrustPlaintext(OrganizationTrust::packTrust(large));
    run(OrganizationTrust::loadTrust(connections(), workspace));
    EXPECT_EQ(*workspace->trust, large);
    EXPECT_TRUE(partRowKeys().empty());

    run(OrganizationTrust::saveTrust(connections(), workspace));
    EXPECT_EQ(strictJsonDecode(storedTrustPlaintext())[QStringLiteral("format")], JsonValue("trust-parts-v1"));
    EXPECT_FALSE(partRowKeys().empty());
    EXPECT_EQ(storedJson(), strictJsonEncodeUtf8(large));
    lockWorkspace();
    run(OrganizationTrust::loadTrust(connections(), workspace));
    EXPECT_EQ(*workspace->trust, large);
}

// A document of thousands of items is packed on a thread of its own while the interface goes on.
// Edits made meanwhile, in place deep inside its maps, do not reach the save under way, which
// stores the document as it was when it began; a save begun meanwhile packs after it and stores
// the edited one; a lock meanwhile fails the save and leaves the rows as they were.
TEST_F(TrustStoreTest, AVeryLargeDocumentPackedAsideStoresItAsItsSaveBegan)
{
    run(OrganizationTrust::loadTrust(connections(), workspace));
    workspace->trust = largeDocument(2'400);
    const QString resourcesKey = QStringLiteral("resources");
    int edits = 0;
    const auto editInPlace = [&] {
        ++edits;
        JsonObject& resources = memberMap(*workspace->trust, resourcesKey);
        memberMap(resources, QStringLiteral("r0100")).insert(QStringLiteral("ciphertext"), QStringLiteral("edit %1").arg(edits));
        resources.remove(QStringLiteral("r%1").arg(2'000 + edits, 4, 10, QLatin1Char('0')));
        JsonObject& source = memberMap(memberMap(*workspace->trust, QStringLiteral("rotation")), QStringLiteral("source"));
        memberMap(memberMap(source, QStringLiteral("r0007")), QStringLiteral("meta")).insert(QStringLiteral("revision"), -edits);
        memberMap(*workspace->trust, QStringLiteral("authorityJournal"))
            .find(QStringLiteral("entries"))
            ->toList()
            .append(JsonObject{{QStringLiteral("proof"), QStringLiteral("added %1").arg(edits)}});
    };

    const JsonObject begun = *workspace->trust;
    QCoro::Task<> save = OrganizationTrust::saveTrust(connections(), workspace);
    editInPlace();
    run(std::move(save));
    ASSERT_EQ(storedJson(), strictJsonEncodeUtf8(begun));
    run(OrganizationTrust::saveTrust(connections(), workspace));
    ASSERT_EQ(storedJson(), strictJsonEncodeUtf8(*workspace->trust));
    expectStretchesHold(*workspace->trustEncoding, *workspace->trust);

    // Two saves under way at once, each with its own edit made while the first packs.
    editInPlace();
    QCoro::Task<> first = OrganizationTrust::saveTrust(connections(), workspace);
    editInPlace();
    QCoro::Task<> second = OrganizationTrust::saveTrust(connections(), workspace);
    run(std::move(first));
    run(std::move(second));
    const JsonObject last = *workspace->trust;
    EXPECT_EQ(storedJson(), strictJsonEncodeUtf8(last));
    expectStretchesHold(*workspace->trustEncoding, last);

    editInPlace();
    const std::map<QString, QString> rowsBefore = trustRows();
    QCoro::Task<> locked = OrganizationTrust::saveTrust(connections(), workspace);
    lockWorkspace();
    EXPECT_EQ(failureOf(std::move(locked)), QStringLiteral("Organization locked during operation"));
    EXPECT_EQ(trustRows(), rowsBefore);
    run(OrganizationTrust::loadTrust(connections(), workspace));
    EXPECT_EQ(*workspace->trust, last);
}

// Keys with lone surrogates are stored as the encoder writes them, which repairs the whole object
// at once (two such keys may come out alike), in the save that writes them and in the next, which
// finds the objects around them again.
TEST_F(TrustStoreTest, KeysWithLoneSurrogatesAreStoredAsTheEncoderWritesThem)
{
    const QString high = QString(QChar(0xD800));
    const QString low = QString(QChar(0xDC00));
    struct Case {
        const char* where;
        // Two members that fall together once repaired: the encoder writes the document whole.
        bool whole;
        std::function<void(JsonObject&)> addKeys;
    };
    const std::vector<Case> cases = {
        {"in an entry of a map", false,
         [&](JsonObject& document) {
             memberMap(memberMap(document, QStringLiteral("resources")), QStringLiteral("r0005"))
                 .insert(QStringLiteral("labels"), JsonObject{{high, 1}, {low, 2}, {QStringLiteral("plain"), 3}});
         }},
        {"as members of the document", true,
         [&](JsonObject& document) {
             document.insert(high, 1);
             document.insert(low, 2);
         }},
        {"as keys of a large map", false,
         [&](JsonObject& document) {
             JsonObject& source = memberMap(memberMap(document, QStringLiteral("rotation")), QStringLiteral("source"));
             source.insert(high, 1);
             source.insert(low, 2);
         }},
    };
    for (const auto& [where, whole, addKeys] : cases) {
        SCOPED_TRACE(where);
        run(OrganizationTrust::loadTrust(connections(), workspace));
        JsonObject document = largeDocument();
        addKeys(document);
        workspace->trust = document;
        for (int save = 0; save < 2; ++save) {
            run(OrganizationTrust::saveTrust(connections(), workspace));
            ASSERT_EQ(namedParts().isEmpty(), whole);
            EXPECT_EQ(storedJson(), strictJsonEncodeUtf8(*workspace->trust));
            memberMap(memberMap(*workspace->trust, QStringLiteral("resources")), QStringLiteral("r0100"))
                .insert(QStringLiteral("ciphertext"), QStringLiteral("edit %1").arg(save));
        }
        lockWorkspace();
    }
}

// A large document packed aside has its parts sealed as its stretches are deflated, while the pack
// still runs. A lock during one of those seals fails the save with the guard's sentence, like a
// lock at any other point, and leaves the rows as they were.
TEST_F(TrustStoreTest, PartsSealedWhileTheirDocumentIsPackedFailWithTheLockAndWriteNothing)
{
    run(OrganizationTrust::loadTrust(connections(), workspace));
    workspace->trust = largeDocument(2'400);
    int sealsWhilePacking = 0;
    const auto countSealsWhilePacking = [&](const QString& op) {
        const std::shared_ptr<TrustEncoding> encoding = workspace->trustEncoding;
        if (op == QLatin1String("seal") && encoding && encoding->packing && !encoding->packing->isDone())
            ++sealsWhilePacking;
    };
    onNative = countSealsWhilePacking;
    run(OrganizationTrust::saveTrust(connections(), workspace));
    // Every part but the head, which names them; stretches alike are one part.
    const QStringList named = namedParts();
    EXPECT_EQ(sealsWhilePacking, int(std::set<QString>(named.begin(), named.end()).size()));
    EXPECT_EQ(storedJson(), strictJsonEncodeUtf8(*workspace->trust));
    const JsonObject stored = *workspace->trust;
    const std::map<QString, QString> rowsBefore = trustRows();

    // Items far apart, in stretches of their own.
    JsonObject& resources = memberMap(*workspace->trust, QStringLiteral("resources"));
    for (int index = 0; index < 2'400; index += 400)
        memberMap(resources, QStringLiteral("r%1").arg(index, 4, 10, QLatin1Char('0')))
            .insert(QStringLiteral("ciphertext"), QStringLiteral("changed"));
    for (const int lockAt : {1, 3}) {
        SCOPED_TRACE(lockAt);
        sealsWhilePacking = 0;
        int seals = 0;
        onNative = [&](const QString& op) {
            countSealsWhilePacking(op);
            if (op == QLatin1String("seal") && ++seals == lockAt)
                lockWorkspace();
        };
        EXPECT_EQ(failureOf(OrganizationTrust::saveTrust(connections(), workspace)),
                  QStringLiteral("Organization locked during operation"));
        // Nothing is sealed for the save once the workspace is locked.
        EXPECT_EQ(sealsWhilePacking, lockAt);
        EXPECT_EQ(trustRows(), rowsBefore);
        onNative = nullptr;
        run(OrganizationTrust::loadTrust(connections(), workspace));
        EXPECT_EQ(*workspace->trust, stored);
        JsonObject& reloaded = memberMap(*workspace->trust, QStringLiteral("resources"));
        for (int index = 0; index < 2'400; index += 400)
            memberMap(reloaded, QStringLiteral("r%1").arg(index, 4, 10, QLatin1Char('0')))
                .insert(QStringLiteral("ciphertext"), QStringLiteral("changed"));
    }
    run(OrganizationTrust::saveTrust(connections(), workspace));
    EXPECT_EQ(storedJson(), strictJsonEncodeUtf8(*workspace->trust));
}

// Two saves under way at once: the first, which only drops a member, finishes while the second
// seals its new parts, and removes parts that the second had found stored and meant to keep. The
// second seals them again rather than name rows that are gone.
TEST_F(TrustStoreTest, OverlappingSavesNeverNameAPartTheOtherRemoved)
{
    run(OrganizationTrust::loadTrust(connections(), workspace));
    workspace->trust = largeDocument();
    run(OrganizationTrust::saveTrust(connections(), workspace));
    const JsonObject stored = *workspace->trust;

    JsonObject first = stored;
    first.remove(QStringLiteral("authorityJournal"));
    // The items and the job's copies of them are stored alike, in shared parts: both change.
    JsonObject second = stored;
    memberMap(memberMap(second, QStringLiteral("resources")), QStringLiteral("r0001"))
        .insert(QStringLiteral("ciphertext"), QStringLiteral("second"));
    memberMap(memberMap(memberMap(second, QStringLiteral("rotation")), QStringLiteral("source")), QStringLiteral("r0001"))
        .insert(QStringLiteral("ciphertext"), QStringLiteral("second"));

    workspace->trust = first;
    QCoro::Task<> firstSave = OrganizationTrust::saveTrust(connections(), workspace);
    workspace->trust = second;
    QCoro::Task<> secondSave = OrganizationTrust::saveTrust(connections(), workspace);
    run(std::move(firstSave));
    run(std::move(secondSave));

    lockWorkspace();
    run(OrganizationTrust::loadTrust(connections(), workspace));
    EXPECT_EQ(*workspace->trust, second);
}

}  // namespace
}  // namespace quorvane::test
