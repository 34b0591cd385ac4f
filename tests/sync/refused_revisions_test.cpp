// A hostile server against one device, case by case: revisions written by someone this identity
// never certified, revisions whose number, ancestors or sealed content do not fit what was signed,
// a saved upload answered by an older revision, and write acknowledgments that do not name the
// write. Every case stops the pass with its sentence and leaves the vault, the stored server
// items and the change cursor as they were.

#include "tests/sync/personal_sync_fixture.h"

#include "app/core/security.h"
#include "app/organization/connection/signed_actions.h"
#include "tests/organization/peer_identity.h"

#include <QDateTime>

#include <cctype>

namespace quorvane::test {
namespace {

class RefusedRevisionTest;

struct RefusalCase {
    const char* name;
    // Arms the server (and, for a saved upload, leaves one behind) after the honest start.
    std::function<void(RefusedRevisionTest&)> arm;
    QString sentence;
};

class RefusedRevisionTest : public PersonalSyncTest, public ::testing::WithParamInterface<RefusalCase> {
public:
    void SetUp() override
    {
        PersonalSyncTest::SetUp();
        addGroup(QStringLiteral("g-home"));
        addGroup(QStringLiteral("g-work"));
        addRecord(QStringLiteral("r-mail"), QStringLiteral("Mail"), QStringLiteral("g-home"));
        addRecord(QStringLiteral("r-bank"), QStringLiteral("Bank"));
        ASSERT_EQ(pass(), QStringLiteral("Up to date"));
        // The second pass reads the writes of the first back from the feed: the cursor moves.
        ASSERT_EQ(pass(), QStringLiteral("Up to date"));
    }

    JsonObject device() { return sync().state()->value(QStringLiteral("device")).toObject(); }
    QString ownCertificate() { return device().value(QStringLiteral("certificate")).toText(); }

    // The signed data of the newest stored revision of `id`.
    JsonObject writtenData(const QString& id)
    {
        const QString proof = server->inspect().revisions(id).back().value(QStringLiteral("proof")).toText();
        return signedTokenPayload(proof).value(QStringLiteral("data")).toObject();
    }

    // A "resource.write" of this very device: the token alone.
    QString ownToken(const JsonObject& data)
    {
        return signedBody(QStringLiteral("resource.write"), data).value(QStringLiteral("signed")).toText();
    }

    // The signed data of a new top-level item whose sealed tree holds `value` instead of
    // `honestValue`, the item of `kind` the signature describes (by default the record "r-new").
    JsonObject newItemSealing(const JsonObject& value, const QString& kind = QStringLiteral("record"),
                              JsonObject honestValue = VaultRecord(QStringLiteral("r-new"), QStringLiteral("New")).toJson())
    {
        const QString id = honestValue.value(QStringLiteral("id")).toText();
        const JsonObject honest{{QStringLiteral("kind"), kind}, {QStringLiteral("value"), std::move(honestValue)}};
        JsonObject data = run(sync().personalVault().prepareWrite(honest, std::nullopt, false, std::nullopt)).data;
        JsonObject seal{{QStringLiteral("op"), QStringLiteral("tree_seal")},
                        {QStringLiteral("scope"), server->origin() + QLatin1Char('/') + sync().scope()},
                        {QStringLiteral("id"), id},
                        {QStringLiteral("ancestors"), JsonArray()},
                        {QStringLiteral("envelope"), JsonValue()},
                        {QStringLiteral("epochEnvelope"), JsonValue()},
                        {QStringLiteral("plaintext"), strictJsonEncode(value)}};
        data.insert(QStringLiteral("ciphertext"), OrganizationSharing::encoded(run(store->security().call(std::move(seal)))));
        return data;
    }

    // Saves an edit of r-bank whose post the server fails, so its signed upload stays behind.
    void leaveSavedUpload()
    {
        for (VaultRecord& r : store->records) {
            if (r.id == QLatin1String("r-bank"))
                r.title = QStringLiteral("Bank (joint)");
        }
        server->faults().on(match("POST", "/v1/resources")).times(1).reply(500, JsonObject{{"code", "unavailable"}});
        ASSERT_TRUE(pass().startsWith(QStringLiteral("Server request failed: ")));
        ASSERT_TRUE(sync().state()->value(QStringLiteral("pending")).isObject());
    }

    // An edit of r-bank whose post the server commits and answers as `answer` makes it.
    void answerTheWrite(std::function<void(JsonObject&)> answer)
    {
        for (VaultRecord& r : store->records) {
            if (r.id == QLatin1String("r-bank"))
                r.title = QStringLiteral("Bank (joint)");
        }
        server->faults().on(match("POST", "/v1/resources")).times(1).mutate(std::move(answer));
    }

    // What a refused pass must leave alone: the vault's items and the stored server items.
    QString written()
    {
        QString text = jsonEncode(sync().state()->value(QStringLiteral("items")));
        for (const VaultRecord& r : store->records)
            text += jsonEncode(r.toJson());
        for (const VaultGroup& g : store->groups)
            text += jsonEncode(g.toJson());
        return text;
    }

    PeerIdentity stranger;
};

TEST_P(RefusedRevisionTest, StopsThePassWithItsSentenceAndWritesNothing)
{
    const RefusalCase& refusal = GetParam();
    refusal.arm(*this);
    const QString before = written();
    const JsonValue cursorBefore = cursor();
    const int posts = postedIds().size();

    EXPECT_EQ(pass(), kStopped + refusal.sentence);
    EXPECT_EQ(written(), before);
    EXPECT_EQ(cursor(), cursorBefore);
    EXPECT_EQ(record(QStringLiteral("r-new")), nullptr);
    // A refused answer stops the pass: no write follows the one it answered.
    EXPECT_LE(postedIds().size(), posts + 1);
}

// After a restart a saved upload's item is read back before it is sent again: only an item
// never written before may be missing, and any other failed read holds the upload back (it is
// kept, and the next pass sends it).
TEST_F(RefusedRevisionTest, ASavedUploadIsSentAgainOnlyAfterItsItemIsReadBack)
{
    struct Case {
        const char* name;
        QString id;
        int status;
        QString outcome;
    };
    const Case cases[] = {
        {"a written item said to be gone", QStringLiteral("r-bank"), 404,
         QStringLiteral("Server request failed: not_found (404)")},
        {"a new item whose read fails", QStringLiteral("r-new"), 500,
         QStringLiteral("Server request failed: unavailable (500)")},
        {"a new item not there yet", QStringLiteral("r-fresh"), 404, QStringLiteral("Up to date")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (record(c.id)) {
            for (VaultRecord& r : store->records) {
                if (r.id == c.id)
                    r.title += QStringLiteral(" (edited)");
            }
        } else {
            addRecord(c.id, QStringLiteral("Saved"));
        }
        server->faults().on(match("POST", "/v1/resources")).times(1).reply(500, JsonObject{{"code", "unavailable"}});
        ASSERT_TRUE(pass().startsWith(QStringLiteral("Server request failed: ")));
        ASSERT_EQ(sync().state()->value(QStringLiteral("pending"))[QStringLiteral("id")], JsonValue(c.id));
        const qsizetype posts = postedIds().size();

        server->faults().on(match("GET", "/v1/resources/" + c.id.toStdString()))
            .times(1)
            .reply(c.status, JsonObject{{"error", c.status == 404 ? "not_found" : "unavailable"}});
        EXPECT_EQ(pass(), c.outcome);
        const bool sent = c.outcome == QLatin1String("Up to date");
        EXPECT_EQ(postedIds().size(), posts + (sent ? 1 : 0));
        EXPECT_EQ(sync().state()->value(QStringLiteral("pending")).isObject(), !sent);
        if (!sent) {
            EXPECT_EQ(pass(), QStringLiteral("Up to date"));
            EXPECT_EQ(postedIds().mid(posts), QStringList{c.id});
        }
        EXPECT_FALSE(sync().state()->value(QStringLiteral("pending")).isObject());
    }
}

// A saved upload signed under ancestor bindings that are no longer current is signed afresh
// before it is sent; one signed under a newer authority than the server now has is held back.
TEST_F(RefusedRevisionTest, ASavedUploadUnderStaleBindingsIsSignedAfreshOrHeldBack)
{
    struct Case {
        const char* name;
        std::function<void(JsonObject& pending)> edit;
        QString outcome;  // "Up to date": sent
        bool signedAfresh;
    };
    const Case cases[] = {
        {"bindings still current", [](JsonObject&) {}, QStringLiteral("Up to date"), false},
        {"bindings of an earlier form", [](JsonObject& pending) { pending.remove(QStringLiteral("ancestorBindingVersion")); },
         QStringLiteral("Up to date"), true},
        {"bindings that name another ancestor",
         [](JsonObject& pending) { pending.insert(QStringLiteral("ancestors"), JsonObject{{"g-gone", 1}}); },
         QStringLiteral("Up to date"), true},
        {"signed under a newer authority",
         [this](JsonObject& pending) {
             JsonObject data = signedTokenPayload(pending.value("signed")["signed"].toText()).value("data").toObject();
             data.insert(QStringLiteral("authorityRevision"), data.value(QStringLiteral("authorityRevision")).toInteger() + 1);
             pending.insert(QStringLiteral("signed"), signedBody(QStringLiteral("resource.write"), data));
         },
         kStopped + QStringLiteral("A saved upload uses older parent keys. Refresh authenticated authority before "
                                   "rebuilding it; the signed upload is retained."),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (VaultRecord& r : store->records) {
            if (r.id == QLatin1String("r-bank"))
                r.title = QStringLiteral("Bank");
        }
        ASSERT_EQ(pass(), QStringLiteral("Up to date"));
        leaveSavedUpload();
        JsonObject pending = sync().state()->value(QStringLiteral("pending")).toObject();
        c.edit(pending);
        sync().state()->insert(QStringLiteral("pending"), pending);
        run(sync().saveState());
        const JsonObject saved = signedTokenPayload(pending.value("signed")["signed"].toText());
        const qsizetype posts = postedIds().size();

        EXPECT_EQ(pass(), c.outcome);
        if (c.outcome == QLatin1String("Up to date")) {
            EXPECT_EQ(postedIds().mid(posts), QStringList{QStringLiteral("r-bank")});
            const auto sent = lastRequest("/v1/resources");
            ASSERT_TRUE(sent);
            EXPECT_EQ(sent->signedPayload != saved, c.signedAfresh);
        } else {
            EXPECT_EQ(postedIds().size(), posts);
            EXPECT_EQ(sync().state()->value(QStringLiteral("pending")).toObject(), pending);
            sync().state()->remove(QStringLiteral("pending"));
            run(sync().saveState());
        }
    }
}

// A saved upload whose item the server already holds at a newer revision than the one it was
// signed on is not sent again: the newer revision is taken in its place.
TEST_F(RefusedRevisionTest, ASavedUploadOvertakenByANewerRevisionIsDroppedForIt)
{
    leaveSavedUpload();
    JsonObject data = writtenData(QStringLiteral("r-bank"));
    data.insert(QStringLiteral("baseRevision"), 1);
    server->seed().signedRevision(ownToken(data), ownCertificate());
    const qsizetype posts = postedIds().size();

    // The local edit is kept as a conflict against the newer revision; the stale write, signed
    // on revision 1, is never sent.
    EXPECT_EQ(pass(), QStringLiteral("1 conflict needs attention"));
    EXPECT_EQ(postedIds().size(), posts);
    EXPECT_FALSE(sync().state()->value(QStringLiteral("pending")).isObject());
    EXPECT_TRUE(sync().state()->value(QStringLiteral("conflicts"))[QStringLiteral("r-bank")].isObject());
    EXPECT_EQ(record(QStringLiteral("r-bank"))->title, QStringLiteral("Bank (joint)"));
}

// A stranger registered on the same server signs the next revision of a personal record, with
// content this identity sealed; or this identity's id is claimed by a device key that another
// identity certified.
void strangersWrite(RefusedRevisionTest& t)
{
    t.server->seed().account(t.stranger.identity.identityId, t.stranger.identity.text);
    t.server->seed().device(t.stranger.identity.identityId, t.stranger.deviceId,
                            t.stranger.certificate(t.server->origin()));
    JsonObject data = t.writtenData(QStringLiteral("r-mail"));
    data.insert(QStringLiteral("baseRevision"), 1);
    t.server->seed().signedRevision(t.stranger.sign(t.server->origin(), QStringLiteral("resource.write"), data),
                                    t.stranger.certificate(t.server->origin()));
}

void uncertifiedDeviceOfOwnIdentity(RefusedRevisionTest& t)
{
    JsonObject data = t.writtenData(QStringLiteral("r-mail"));
    data.insert(QStringLiteral("baseRevision"), 1);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const crypto::StatementClaims claims{t.identityId(), t.stranger.deviceId, t.server->origin(), now, now + 600,
                                         newId(), QStringLiteral("resource.write"), data};
    t.server->seed().signedRevision(crypto::signStatement(t.stranger.device, claims),
                                    t.stranger.certificate(t.server->origin()));
}

void unlistedDeviceOfOwnIdentity(RefusedRevisionTest& t)
{
    uncertifiedDeviceOfOwnIdentity(t);
    // Without a certificate the device is looked up in the identity's directory entry.
    t.server->resources().replaceServed(QStringLiteral("r-mail"), 2,
                                        [](JsonObject& resource) { resource.insert("certificate", JsonValue()); });
}

// The feed announces r-mail again, so the pass fetches its group, served as `edit` makes it.
void ancestorServedAs(RefusedRevisionTest& t, std::function<void(JsonObject&)> edit)
{
    t.server->faults().on(match("GET", "/v1/resources/g-home")).always().mutate([edit](JsonObject& answer) {
        JsonObject resource = answer.value("resource").toObject();
        edit(resource);
        answer.insert("resource", resource);
    });
    t.server->resources().replaceServed(QStringLiteral("r-mail"), 1, [](JsonObject&) {});
}

void newRecordSealed(RefusedRevisionTest& t, const QString& field, JsonValue value, std::optional<QString> group = {})
{
    JsonObject record = VaultRecord(QStringLiteral("r-new"), QStringLiteral("New")).toJson();
    record.insert(field, std::move(value));
    if (group)
        record.insert(QStringLiteral("group"), *group);
    t.server->seed().signedRevision(t.ownToken(t.newItemSealing(record)), t.ownCertificate());
}

// A new top-level group "g-new" signed as an ordinary group, whose sealed content says it is
// restricted: the sealed boundary is not the one the signature makes the server enforce.
void newGroupSealedRestricted(RefusedRevisionTest& t)
{
    const JsonObject honest = VaultGroup(QStringLiteral("g-new"), QStringLiteral("New"), QStringLiteral("local")).toJson();
    JsonObject sealed = honest;
    sealed.insert(QStringLiteral("restricted"), true);
    t.server->seed().signedRevision(t.ownToken(t.newItemSealing(sealed, QStringLiteral("group"), honest)),
                                    t.ownCertificate());
}

const QString kContext = QStringLiteral("Encrypted object context mismatch");

const RefusalCase kRefusals[] = {
    // Who wrote it.
    {"a registered stranger's write", strangersWrite,
     QStringLiteral("SECURITY: Resource signer lacks a trusted authorization chain")},
    {"a device key another identity certified", uncertifiedDeviceOfOwnIdentity,
     // The certificate does not verify under this identity's root key.
     QStringLiteral("SECURITY: Signed token signature is invalid.")},
    {"a device the identity never listed", unlistedDeviceOfOwnIdentity, QStringLiteral("Signing device is unavailable")},
    // What was signed against what is served.
    {"a revision numbered past its signed base",
     [](RefusedRevisionTest& t) {
         t.server->resources().replaceServed(QStringLiteral("r-mail"), 1,
                                             [](JsonObject& resource) { resource.insert("revision", 2); });
     },
     QStringLiteral("Invalid revision context")},
    {"a revision without a field its statement signs",
     [](RefusedRevisionTest& t) {
         t.server->resources().replaceServed(QStringLiteral("r-mail"), 1,
                                             [](JsonObject& resource) { resource.remove("deleted"); });
     },
     QStringLiteral("Server revision does not match its signature")},
    {"another operation's statement",
     [](RefusedRevisionTest& t) {
         JsonObject data = t.writtenData(QStringLiteral("r-mail"));
         data.insert(QStringLiteral("baseRevision"), 1);
         const QString token = t.signedBody(QStringLiteral("resource.read"), data).value(QStringLiteral("signed")).toText();
         t.server->seed().signedRevision(token, t.ownCertificate());
     },
     QStringLiteral("Unsupported personal revision operation")},
    // The group the record names.
    {"another group in place of the ancestor",
     [](RefusedRevisionTest& t) {
         const JsonObject work = t.server->inspect().revisions(QStringLiteral("g-work")).back();
         ancestorServedAs(t, [work](JsonObject& r) { r = work; });
     },
     QStringLiteral("Invalid remote ancestor")},
    {"an ancestor of another scope",
     [](RefusedRevisionTest& t) {
         ancestorServedAs(t, [](JsonObject& r) { r.insert("scopeId", "personal-" + QString(43, QLatin1Char('S'))); });
     },
     QStringLiteral("Invalid remote ancestor")},
    {"an ancestor that is a record",
     [](RefusedRevisionTest& t) { ancestorServedAs(t, [](JsonObject& r) { r.insert("kind", "record"); }); },
     QStringLiteral("Invalid remote ancestor")},
    // What the sealed tree holds against what was signed.
    {"sealed content of another id",
     [](RefusedRevisionTest& t) { newRecordSealed(t, QStringLiteral("id"), QStringLiteral("r-bank")); }, kContext},
    {"sealed content of another workspace",
     [](RefusedRevisionTest& t) { newRecordSealed(t, QStringLiteral("server"), QStringLiteral("elsewhere")); }, kContext},
    {"sealed content under a group the signature does not name",
     [](RefusedRevisionTest& t) { newRecordSealed(t, QStringLiteral("title"), QStringLiteral("New"), QStringLiteral("g-home")); },
     kContext},
    {"a sealed group restricted where the signature says it is not", newGroupSealedRestricted,
     QStringLiteral("Invalid group boundary")},
    // A saved upload and the acknowledgment of a write.
    {"a saved upload answered by an older revision",
     [](RefusedRevisionTest& t) {
         t.leaveSavedUpload();
         JsonObject pending = t.sync().state()->value(QStringLiteral("pending")).toObject();
         JsonObject data = signedTokenPayload(pending.value("signed")["signed"].toText()).value("data").toObject();
         // Signed on a revision the server no longer admits to.
         data.insert(QStringLiteral("baseRevision"), 3);
         pending.insert(QStringLiteral("signed"), t.signedBody(QStringLiteral("resource.write"), data));
         t.sync().state()->insert(QStringLiteral("pending"), pending);
         run(t.sync().saveState());
     },
     QStringLiteral("SECURITY: Saved upload revision was rolled back")},
    // The copy read back before a saved upload is sent again is verified like any other.
    {"a saved upload answered by a copy under a broken certificate",
     [](RefusedRevisionTest& t) {
         t.leaveSavedUpload();
         t.server->faults().on(match("GET", "/v1/resources/r-bank")).always().mutate([](JsonObject& answer) {
             JsonObject resource = answer.value("resource").toObject();
             QString certificate = resource.value("certificate").toText();
             const qsizetype at = certificate.size() - 5;
             certificate[at] = certificate[at] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
             resource.insert("certificate", certificate);
             answer.insert("resource", resource);
         });
     },
     QStringLiteral("SECURITY: Signed token signature is invalid.")},
    {"an acknowledgment of another write",
     [](RefusedRevisionTest& t) {
         const JsonValue earlier = t.server->inspect().revisions(QStringLiteral("r-bank")).front().value("proof");
         t.answerTheWrite([earlier](JsonObject& answer) { answer.insert("proof", earlier); });
     },
     QStringLiteral("Server did not acknowledge the signed pending write")},
    {"a reference to no revision",
     [](RefusedRevisionTest& t) {
         t.answerTheWrite([](JsonObject& answer) {
             answer = JsonObject{{"resourceReference", JsonObject{{"id", "r-bank"}, {"revision", 0}}}};
         });
     },
     QStringLiteral("Invalid committed resource reference")},
    {"a reference answered by another revision",
     [](RefusedRevisionTest& t) {
         t.answerTheWrite([](JsonObject& answer) {
             answer = JsonObject{{"resourceReference", JsonObject{{"id", "r-bank"}, {"revision", 2}}}};
         });
         t.server->faults().on(match("GET", "/v1/resources/r-bank/revisions/.*")).always().mutate([](JsonObject& answer) {
             JsonObject resource = answer.value("resource").toObject();
             resource.insert("revision", 1);
             answer.insert("resource", resource);
         });
     },
     QStringLiteral("Committed resource reference mismatch")},
};

INSTANTIATE_TEST_SUITE_P(HostileServer, RefusedRevisionTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

}  // namespace
}  // namespace quorvane::test
