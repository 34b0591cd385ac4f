// Private authority links of personal-sharing scopes: the check of one link against its statement,
// and the replay of a personal journal whose chain runs through the links, read by the scope's
// owner (who must see every statement) and by a member from whom some were withheld. The links
// come from where they are made: the security library's "remote_sign" for this device, the same
// crypto for a peer.
#include "tests/organization/journal_fixture.h"

#include "app/organization/authority/authorization_document.h"
#include "app/organization/authority/journal_queries.h"
#include "app/organization/authority/private_authority_links.h"
#include "app/organization/connection/signed_actions.h"

namespace quorvane::test {
namespace {

// Statements and their links are signed for real and altered afterwards, so that a case breaks a
// known rule and is told by its message. The first test decodes a statement and its link and calls
// the link check directly; most others replay a journal's document against a workspace, then read
// the stored record or the failure. In a personal scope the chain runs from link to link, so a
// statement can be left out without breaking it. The custody test posts a rotation to the server
// and reads back the authorization document.
const QString kInvalidLink = QStringLiteral("SECURITY: Invalid private authorization link");
const QString kSignerChanged = QStringLiteral("SECURITY: Private authority signer or action changed");
const QString kActionChanged = QStringLiteral("SECURITY: Private authority action changed");
const QString kSelectorsChanged = QStringLiteral("SECURITY: Private authority selectors changed");

JsonObject fenceData(const JsonArray& resourceIds = {"r1"})
{
    return JsonObject{{"rotationId", newId()}, {"rotationHash", authorityProofHash(newId())}, {"resourceIds", resourceIds}};
}

// The link's data, changed in place.
JsonObject& linkData(JsonObject& link)
{
    // The claims must already hold a "data" map. The result is a reference into the caller's
    // object, so changes reach the claims themselves; it serves for a statement's claims as well.
    return link.find("data")->toObject();
}

JsonValue& dataAt(JsonObject& claims, const QString& key)
{
    return *linkData(claims).find(key);
}

// The entries of a document's journal, changed in place.
JsonArray& entries(JsonObject& document)
{
    return document.find("statements")->toList();
}

class PrivateAuthorityLinksTest : public JournalTest {
public:
    // Gives the refusal's text, or an empty string when the link is accepted. Without a statement
    // the link is judged alone, as by a reader from whom the statement is withheld.
    QString check(const OrganizationAccess& access, const JsonObject& link, const JsonObject* statement = nullptr,
                  const QString& proof = {})
    {
        try {
            OrganizationAuthority::validatePrivateAuthorityLink(access, link, statement, proof);
        } catch (const QuorvaneError& error) {
            return error.message();
        }
        return {};
    }
};

TEST_F(PrivateAuthorityLinksTest, ALinkMustCommitToExactlyItsStatement)
{
    OrganizationAccess& access = personalScope(first.identity.identityId);
    // Nothing is added to this journal, so chained() places each row's data at the same starting
    // position, and the row that sets the link's authorityRevision to 1 points at another one.
    const Journal journal = journalOf(access);
    const QString scope = access.organizationId;
    auto hash = [&](const QString& kind, const QString& id) { return OrganizationAuthority::selectorHash(scope, kind, id); };
    struct Case {
        const char* name;
        QString operation;
        JsonObject data;
        std::function<void(JsonObject& link, JsonObject& statement)> change;
        QString failure;
    };
    // The message tells what caught the change: kInvalidLink the link by itself, kSignerChanged
    // its issue time or device, kActionChanged another operation, position or previous head or a
    // statement of another scope, kSelectorsChanged hashes that do not fit the statement's ids.
    // The rotation that lists r1 twice is accepted as signed: a link may not repeat a hash, so
    // both mentions have to come down to one.
    const Case cases[] = {
        {"a sharing cancellation with empty lists", "organization.sharing-cancel", {{"shareId", "s"}, {"rootId", "g"}},
         [](JsonObject&, JsonObject&) {}, QString()},
        {"a sharing cancellation naming a grant", "organization.sharing-cancel", {{"shareId", "s"}, {"rootId", "g"}},
         [&](JsonObject& link, JsonObject&) { linkData(link).insert("grantHashes", JsonArray{hash("grant", "x")}); }, kSelectorsChanged},
        {"a grant offer: one resource and one grant", "grant.offer", {{"id", "g1"}, {"resourceId", "r1"}},
         [](JsonObject&, JsonObject&) {}, QString()},
        {"a rotation listing the same resource twice", "keys.rotate",
         {{"resources", JsonArray{JsonObject{{"id", "r1"}, {"epoch", 2}, {"baseRevision", 1}},
                                  JsonObject{{"id", "r1"}, {"epoch", 2}, {"baseRevision", 1}}}},
          {"envelopes", JsonObject()}, {"grantRecipients", JsonObject()}},
         [](JsonObject&, JsonObject&) {}, QString()},
        {"a rotation's resource hashes in descending order", "keys.rotate",
         {{"resources", JsonArray{JsonObject{{"id", "r1"}, {"epoch", 2}, {"baseRevision", 1}},
                                  JsonObject{{"id", "r2"}, {"epoch", 2}, {"baseRevision", 1}}}},
          {"envelopes", JsonObject()}, {"grantRecipients", JsonObject()}},
         [](JsonObject& link, JsonObject&) {
             // As signed, the two hashes ascend, whichever of r1 and r2 has the smaller one, so a
             // swap puts them in descending order. The view map is untouched and still fits.
             JsonArray& hashes = dataAt(link, "resourceHashes").toList();
             std::swap(hashes[0], hashes[1]);
         },
         kInvalidLink},
        {"a rotation with one view hash for two resources", "keys.rotate",
         {{"resources", JsonArray{JsonObject{{"id", "r1"}, {"epoch", 2}, {"baseRevision", 1}},
                                  JsonObject{{"id", "r2"}, {"epoch", 2}, {"baseRevision", 1}}}},
          {"envelopes", JsonObject()}, {"grantRecipients", JsonObject()}},
         [](JsonObject& link, JsonObject&) {
             // A rotation link needs a view for each resource it lists, and two resources now have
             // one. Removing either key would do, so the first is taken.
             JsonObject& views = dataAt(link, "resourceViewHashes").toObject();
             views.remove(views.keys().first());
         },
         kInvalidLink},
        {"a repeated hash", "keys.rotation-fence", fenceData({"r1"}),
         [](JsonObject& link, JsonObject&) {
             // The list becomes [h, h]. It does not descend and is still refused, so the order has
             // to be strictly ascending, which also rules out duplicates.
             JsonArray& hashes = dataAt(link, "resourceHashes").toList();
             hashes.append(hashes[0]);
         },
         kInvalidLink},
        {"a resource write with a view hash", "resource.write", {{"id", "r1"}},
         [&](JsonObject& link, JsonObject&) {
             // The key is the hash of the listed resource and the value has the form of a hash, so
             // what is wrong is that a resource write carries a view at all.
             linkData(link).insert("resourceViewHashes", JsonObject{{hash("resource", "r1"), authorityProofHash("v")}});
         },
         kInvalidLink},
        {"a link of another scope", "resource.write", {{"id", "r1"}},
         [](JsonObject& link, JsonObject&) { linkData(link).insert("scopeId", "personal-other"); }, kInvalidLink},
        {"a statement that is not a link", "resource.write", {{"id", "r1"}},
         [](JsonObject& link, JsonObject&) { link.insert("op", "resource.write"); }, kInvalidLink},
        {"an operation links do not carry", "resource.write", {{"id", "r1"}},
         [](JsonObject& link, JsonObject&) { linkData(link).insert("operation", "membership.change"); }, kInvalidLink},
        {"a link issued one second apart", "resource.write", {{"id", "r1"}},
         [](JsonObject& link, JsonObject&) { link.insert("iat", link.value("iat").toInteger() + 1); }, kSignerChanged},
        {"a link of another device", "resource.write", {{"id", "r1"}},
         [](JsonObject& link, JsonObject&) { link.insert("sub", "another-device"); }, kSignerChanged},
        {"a link to another position", "resource.write", {{"id", "r1"}},
         [](JsonObject& link, JsonObject&) { linkData(link).insert("authorityRevision", 1); }, kActionChanged},
        {"a link of another operation", "resource.write", {{"id", "r1"}},
         [](JsonObject& link, JsonObject&) { linkData(link).insert("operation", "grant.revoke"); }, kActionChanged},
        {"a statement touching another resource", "resource.write", {{"id", "r1"}},
         [](JsonObject&, JsonObject& statement) { linkData(statement).insert("id", "r2"); }, kSelectorsChanged},
        {"link data that is not a map", "resource.write", {{"id", "r1"}},
         [](JsonObject& link, JsonObject&) { link.insert("data", "r1"); }, kInvalidLink},
        {"a proof hash that is no hash", "resource.write", {{"id", "r1"}},
         [](JsonObject& link, JsonObject&) { linkData(link).insert("proofHash", "short"); }, kInvalidLink},
        {"resource hashes that are not a list", "resource.write", {{"id", "r1"}},
         [](JsonObject& link, JsonObject&) { linkData(link).insert("resourceHashes", dataAt(link, "resourceHashes").toList().first()); },
         kInvalidLink},
        {"a resource hash that is no hash", "resource.write", {{"id", "r1"}},
         [](JsonObject& link, JsonObject&) { linkData(link).insert("resourceHashes", JsonArray{"short"}); }, kInvalidLink},
        {"grant hashes that are not a list", "grant.offer", {{"id", "g1"}, {"resourceId", "r1"}},
         [](JsonObject& link, JsonObject&) { linkData(link).insert("grantHashes", dataAt(link, "grantHashes").toList().first()); },
         kInvalidLink},
        {"a rotation view that is no hash", "keys.rotate", {{"resources", JsonArray{JsonObject{{"id", "r1"}, {"epoch", 2}, {"baseRevision", 1}}}},
          {"envelopes", JsonObject()}, {"grantRecipients", JsonObject()}},
         [](JsonObject& link, JsonObject&) {
             JsonObject& views = dataAt(link, "resourceViewHashes").toObject();
             views.insert(views.keys().first(), "short");
         },
         kInvalidLink},
        {"a rotation view of a resource the link does not list", "keys.rotate", {{"resources", JsonArray{JsonObject{{"id", "r1"}, {"epoch", 2}, {"baseRevision", 1}}}},
          {"envelopes", JsonObject()}, {"grantRecipients", JsonObject()}},
         [&](JsonObject& link, JsonObject&) {
             JsonObject& views = dataAt(link, "resourceViewHashes").toObject();
             // Copied before the entry goes. The view then returns under r2's hash: still one
             // well-formed view for one resource, but filed under a resource that the link does
             // not name.
             const JsonValue view = views.value(views.keys().first());
             views.remove(views.keys().first());
             views.insert(hash("resource", "r2"), view);
         },
         kInvalidLink},
        {"rotation grant views that are not a map", "keys.rotate", {{"resources", JsonArray{JsonObject{{"id", "r1"}, {"epoch", 2}, {"baseRevision", 1}}}},
          {"envelopes", JsonObject()}, {"grantRecipients", JsonObject()}},
         [](JsonObject& link, JsonObject&) { linkData(link).insert("grantViewHashes", JsonArray()); }, kInvalidLink},
        {"a statement of another scope", "resource.write", {{"id", "r1"}},
         [](JsonObject&, JsonObject& statement) { linkData(statement).insert("scopeId", "personal-other"); }, kActionChanged},
        {"a link after another head", "resource.write", {{"id", "r1"}},
         [](JsonObject& link, JsonObject&) { linkData(link).insert("authorityPrevious", authorityProofHash("another head")); },
         kActionChanged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const JsonObject entry = signer(first).sign(c.operation, journal.chained(c.data));
        const QString proof = entry.value("proof").toText();
        JsonObject link = OrganizationSharing::payload(entry.value("authorityLink").toText());
        // Only the decoded copy is changed later; proof keeps the token as signed. The link's
        // commitment to that token therefore still holds, and a row that edits the statement fails
        // on the field it edits.
        JsonObject statement = OrganizationSharing::payload(proof);
        EXPECT_EQ(check(access, link, &statement, proof), QString()) << "as signed";
        c.change(link, statement);
        EXPECT_EQ(check(access, link, &statement, proof), c.failure);
        // Alone, as for a withheld statement, only the link's own shape counts.
        EXPECT_EQ(check(access, link), c.failure == kInvalidLink ? kInvalidLink : QString());
    }
    // The commitment names the statement's own token.
    const JsonObject one = signer(first).sign("resource.write", journal.chained({{"id", "r1"}}));
    // The same data at the same position, signed again, gives another token. The claims and the
    // link below both come from the first signing and only the token text from the second, so
    // matching claims are not enough.
    const JsonObject other = signer(first).sign("resource.write", journal.chained({{"id", "r1"}}));
    const JsonObject statement = OrganizationSharing::payload(one.value("proof").toText());
    const JsonObject link = OrganizationSharing::payload(one.value("authorityLink").toText());
    EXPECT_EQ(check(access, link, &statement, other.value("proof").toText()), kActionChanged);
}

// The owner's own scope: the library signs each statement's link with it; the chain runs through
// the links; the owner must receive every statement whole.
TEST_F(PrivateAuthorityLinksTest, TheOwnersJournalRunsThroughTheLinksTheLibrarySigned)
{
    OrganizationAccess& access = personalScope(identityId());
    Journal journal = journalOf(access);
    for (int i = 0; i < 3; ++i)
        journal.add(self(), "keys.rotation-fence", fenceData());
    ASSERT_TRUE(journal.statements[0]["authorityLink"].isText());
    ASSERT_EQ(replay(access, journal.document()), QString());
    const JsonObject record = stored(access);
    // Taken from the link's token, not the statement's. A reader given only the link can compute
    // it as well, which is what keeps a chain with withheld statements checkable.
    EXPECT_EQ(record.value("head"), JsonValue(authorityProofHash(journal.statements[2]["authorityLink"].toText())));
    const QString firstProof = journal.statements[0]["proof"].toText();
    // Commitments are filed under the hash of a statement's token, which a link carries as
    // proofHash, while accepted is keyed by the token itself. A withheld statement can thus have a
    // commitment without being accepted.
    const JsonValue commitment = record.value("commitments")[authorityProofHash(firstProof)];
    EXPECT_EQ(commitment["operation"], JsonValue("keys.rotation-fence"));
    EXPECT_EQ(commitment["linkData"]["resourceHashes"],
              JsonValue(JsonArray{OrganizationAuthority::selectorHash(access.organizationId, "resource", "r1")}));
    EXPECT_TRUE(record.value("accepted").toObject().contains(firstProof));

    // Each call takes a new document from the journal and changes one entry in it, so the damage
    // of one case does not show in another. The index has to be below the number of statements.
    auto withEntry = [&](qsizetype index, const std::function<void(JsonObject&)>& change) {
        JsonObject document = journal.document();
        change(entries(document)[index].toObject());
        return document;
    };
    struct Case {
        const char* name;
        JsonObject document;
        QString failure;
    };
    const Case cases[] = {
        {"a statement withheld from its owner", withEntry(1, [](JsonObject& e) { e.remove("proof"); }),
         "SECURITY: The vault owner must receive complete authorization evidence"},
        {"a statement without its link", withEntry(1, [](JsonObject& e) { e.remove("authorityLink"); }),
         "SECURITY: Personal authority link is missing"},
        {"the link of another statement",
         withEntry(1, [&](JsonObject& e) { e.insert("authorityLink", journal.statements[2]["authorityLink"]); }), kSignerChanged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(replay(access, c.document), c.failure);
    }
}

// A member of another person's scope may be shown only a statement's link; the chain holds, but a
// grant statement that concerns the member must be shown whole.
TEST_F(PrivateAuthorityLinksTest, AMemberFollowsWithheldStatementsByTheirLinksButNotItsOwnGrants)
{
    OrganizationAccess& access = personalScope(first.identity.identityId);
    Journal journal = journalOf(access);
    // Positions 0 and 1 are fences and 2 is the offer of g2 to this identity; the indexes passed
    // to withheld() below mean these positions.
    journal.add(signer(first), "keys.rotation-fence", fenceData());
    journal.add(signer(first), "keys.rotation-fence", fenceData());
    journal.add(signer(first), "grant.offer",
                {{"id", "g2"}, {"resourceId", "r1"}, {"recipientId", identityId()}, {"rights", JsonArray{"read"}}});
    // Takes away the statement's token at the given positions but leaves its link. grants stands
    // for the list the server sends, one of the two sources from which the member can know that a
    // grant concerns it.
    auto withheld = [&](const QList<qsizetype>& indexes, const JsonArray& grants) {
        JsonObject document = journal.document();
        for (const qsizetype index : indexes)
            entries(document)[index].toObject().remove("proof");
        document.insert("grants", grants);
        return document;
    };

    ASSERT_EQ(replay(access, withheld({1}, {})), QString());
    const JsonObject record = stored(access);
    // The withheld fence still counts: three statements give revision 3 and three commitments,
    // while only the two shown ones, at positions 0 and 2, are accepted. Snapshots are one more
    // than the statements.
    EXPECT_EQ(record.value("revision"), JsonValue(3));
    EXPECT_EQ(record.value("commitments").toObject().size(), 3);
    EXPECT_EQ(record.value("accepted").toObject().size(), 2);
    EXPECT_EQ(record.value("snapshots").toObject().size(), 4);
    EXPECT_FALSE(record.value("accepted").toObject().contains(journal.statements[1]["proof"].toText()));

    struct Case {
        const char* name;
        JsonObject document;
        JsonObject grantHistory;
        QString failure;
    };
    const QString withheldGrant = QStringLiteral("SECURITY: Relevant grant authority was withheld");
    // The rows withhold the offer of g2, whose link names it only by a hash. The member learns
    // that g2 matters from the server's list, or from grantHistory when g3, which it received, has
    // g2 as parent. With neither, the first row passes, although the hidden offer does name the
    // member. In the last row the history gives g2 to someone else, and the gap is accepted.
    const Case cases[] = {
        {"a grant the member does not hold", withheld({2}, {}), {}, QString()},
        {"a grant the server lists for the member", withheld({2}, JsonArray{JsonObject{{"id", "g2"}}}), {}, withheldGrant},
        {"the parent of a grant the member received", withheld({2}, {}),
         {{"g3", JsonObject{{"data", JsonObject{{"recipientId", identityId()}, {"parentGrantId", "g2"}}}}}}, withheldGrant},
        // The parents of a damaged history that name each other end the walk at the first repeat.
        {"parents that name each other", withheld({2}, {}),
         {{"g3", JsonObject{{"data", JsonObject{{"recipientId", identityId()}, {"parentGrantId", "g2"}}}}},
          {"g2", JsonObject{{"data", JsonObject{{"parentGrantId", "g3"}}}}}},
         withheldGrant},
        {"a grant another member received", withheld({2}, {}),
         {{"g2", JsonObject{{"data", JsonObject{{"recipientId", second.identity.identityId}}}}}}, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new trust document for each row drops the record of the replay above, in which g2 was
        // shown whole, and puts in the row's own grant history. The authority has to be named
        // again, since the statements are signed by it.
        access.trust = JsonObject{{"authority", first.identity.identityId}, {"grantHistory", c.grantHistory}};
        EXPECT_EQ(replay(access, c.document), c.failure);
    }
}

// The owner's key rotations set the rotation floors of the resources their links name, whether or
// not the rotation itself is shown; only a shown one raises the epoch floors.
TEST_F(PrivateAuthorityLinksTest, TheOwnersRotationsSetRotationFloorsThroughTheirLinks)
{
    OrganizationAccess& access = personalScope(first.identity.identityId);
    Journal journal = journalOf(access);
    auto rotation = [](const QString& resourceId, qint64 epoch) {
        return JsonObject{{"resources", JsonArray{JsonObject{{"id", resourceId}, {"epoch", epoch}, {"baseRevision", 4}}}},
                          {"envelopes", JsonObject()},
                          {"grantRecipients", JsonObject()},
                          {"accessProtocol", 2}};
    };
    // The fence takes position 0, so the rotations of r1 and r2 stand at 1 and 2, the numbers
    // expected as their rotation floors.
    journal.add(signer(first), "keys.rotation-fence", fenceData());
    journal.add(signer(first), "keys.rotate", rotation("r1", 2));
    journal.add(signer(first), "keys.rotate", rotation("r2", 3));
    JsonObject document = journal.document();
    entries(document)[2].toObject().remove("proof");

    ASSERT_EQ(replay(access, document), QString());
    const JsonObject record = stored(access);
    const QString scope = access.organizationId;
    // Keyed by selector hash, because a link gives no plain id; so r2 has a floor of 2 although
    // its rotation was withheld.
    EXPECT_EQ(record.value("rotationFloors"),
              JsonValue(JsonObject{{OrganizationAuthority::selectorHash(scope, "resource", "r1"), 1},
                                   {OrganizationAuthority::selectorHash(scope, "resource", "r2"), 2}}));
    // Keyed by plain id, read from the shown statement: epoch 2 and revision 4 + 1 = 5 for r1. r2
    // has no entry, since its epoch 3 stood in the withheld token.
    EXPECT_EQ(record.value("epochFloors"), JsonValue(JsonObject{{"r1", JsonObject{{"epoch", 2}, {"revision", 5}}}}));
}

// A rotation of the owner's own scope that moves an item's custody is journaled through its link
// even without the current access rules, and its scope's authorization document delivers it as
// custody evidence.
TEST_F(PrivateAuthorityLinksTest, APersonalRotationThatMovesCustodyIsJournaledAndDelivered)
{
    OrganizationAccess& access = personalScope(identityId());
    const QString scope = access.organizationId;
    // The item starts at revision 1 and epoch 1, so the rotation below, from base revision 1 to
    // epoch 2, is its next step.
    server->seed().resourceRevision({{"id", "r1"}, {"scopeId", scope}, {"revision", 1}, {"epoch", 1}});
    Journal journal = journalOf(access);
    // Holds custodyTransfers but no accessProtocol, which the rotations of the test above set to
    // 2, so the journal entry expected below cannot depend on that field.
    const JsonObject data = journal.chained(
        {{"resources", JsonArray{JsonObject{{"id", "r1"}, {"scopeId", scope}, {"epoch", 2}, {"baseRevision", 1}}}},
         {"custodyTransfers", JsonObject{{"r1", "grant-recovery"}}},
         {"envelopes", JsonObject()},
         {"grantRecipients", JsonObject()}});
    const JsonObject body = signedBody("keys.rotate", data);
    OrganizationRequestOptions options;
    options.method = QStringLiteral("POST");
    options.body = body;
    run(connections().request(&access, QStringLiteral("/v1/keys/rotate"), std::move(options)));

    const QString proof = body.value("signed").toText();
    const JsonArray journaled = server->inspect().journal(scope);
    ASSERT_EQ(journaled.size(), 1);
    EXPECT_EQ(journaled[0]["proof"], JsonValue(proof));
    // The server's head follows the same rule as the client's record: in a personal scope it is
    // the hash of the link's token.
    EXPECT_EQ(server->journals().head(scope), authorityProofHash(body.value("authorityLink").toText()));

    const JsonObject document = run(OrganizationAuthority::authorizationDocument(connections(), &access));
    EXPECT_EQ(document.value("custodyTransfers"),
              JsonValue(JsonArray{JsonObject{{"proof", proof}, {"certificate", deviceCertificate()}, {"scopeId", scope}}}));
}

TEST_F(PrivateAuthorityLinksTest, AnOrganizationStatementCarryingALinkIsRefused)
{
    OrganizationAccess& access = organization(identityId());
    Journal journal = journalOf(access);
    JsonObject entry = journal.add(self(), "keys.rotation-fence", fenceData());
    JsonObject document = journal.document();
    // The link is properly signed and for the same operation, but made in a personal scope by
    // another identity. The organization's own statement beside it is left as it was.
    entries(document)[0].toObject().insert(
        "authorityLink", signer(first).sign("keys.rotation-fence", journalOf(personalScope(first.identity.identityId)).chained(fenceData())).value("authorityLink"));
    EXPECT_EQ(replay(access, document), "SECURITY: An organization authority statement carries an unverifiable authority link");
    // The same journal without the link passes, so the inserted link alone caused the refusal.
    EXPECT_EQ(replay(access, journal.document()), QString());
}

}  // namespace
}  // namespace quorvane::test
