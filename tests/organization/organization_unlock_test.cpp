// Server sign-in, discovery, organization creation, unlock by code and by Windows Hello, the
// session ticker and the Windows Hello configuration, end to end against the loopback test
// server over real TLS. Windows Hello runs through the real channel host over a test
// authenticator that makes real Ed25519 credentials, so the server checks real WebAuthn proofs.

#include "tests/organization/organization_road_fixture.h"

#include "app/core/domain.h"
#include "app/core/security.h"
#include "app/sync/personal_sync.h"
#include "base/errors.h"
#include "host/channel_host.h"
#include "tests/host/host_fakes.h"
#include "tests/support/test_authenticator.h"

namespace quorvane::test {
namespace {

using zrtest::ReplyMutation;

// SetUp gives this code to the test server as the one it accepts. The leading zero matters: a code
// handled as a number anywhere on the way would arrive as 12345 and be refused.
const QString kFixedCode = QStringLiteral("012345");
// The id under which SetUp saves the server connection. Organizations found or created through
// that connection carry it as their serverId, so a lookup can be tied back to this server.
const QString kServerId = QStringLiteral("srv");

// The message of a finished task's failure; empty when it succeeded.
QString failureOf(const Done& done)
{
    // A finished task carries only its failure, while failureOfSettled formats an Outcome. The
    // failure is therefore moved into an Outcome without a value, and both kinds of result produce
    // the same text.
    Outcome<bool> outcome;
    outcome.failure = done.failure;
    return failureOfSettled(outcome);
}

// Adds to the base fixture a channel host with a test authenticator, a server that accepts
// kFixedCode and one saved server connection. The helpers run a coroutine to its end and return
// its failure as text, so an empty string means success throughout the tests.
class OrganizationUnlockTest : public OrganizationRoadTest {
public:
    // Set in SetUp and valid only while channelHost lives. Tests use it to hold a ceremony open,
    // to count ceremonies and credentials, and to change the flags of an assertion.
    TestAuthenticator* authenticator = nullptr;  // owned by the channel host
    std::unique_ptr<host::ChannelHost> channelHost;

    void SetUp() override
    {
        auto runner = std::make_unique<TestAuthenticator>();
        // Taken before runner is moved into the services, because the unique_ptr is null after the
        // move.
        authenticator = runner.get();
        host::HostServices services;
        services.ceremonies = std::move(runner);
        services.clipboard = std::make_unique<FakeClipboard>();
        services.clipboardTimer = std::make_unique<RecordingTimer>();
        channelHost = std::make_unique<host::ChannelHost>(std::move(services), clock, 0);
        // The host channel and the server options are put in place before the base SetUp runs. The
        // store and the server are used only after it has returned.
        hostChannel = channelHost.get();
        serverOptions.acceptedAuthenticatorCode = kFixedCode;
        OrganizationRoadTest::SetUp();
        // Must stay the last entry in the list, because serverConnection() returns
        // store->servers.last().
        store->servers.append(ServerConnection(kServerId, QStringLiteral("Test"), server->origin(), QStringLiteral("Saved")));
    }

    // Returns a copy of the stored entry. Tests call it again for each check of the status, since
    // a copy taken earlier would not show a later change.
    ServerConnection serverConnection() const { return store->servers.last(); }
    PersonalSync& controlConnection() { return connections().control(server->origin()); }
    // Also a copy, and an empty object when the control connection has no state. Changing it does
    // not reach the connection: a test that wants to alter the state writes through
    // controlConnection().state() instead.
    JsonObject controlState() { return controlConnection().state().value_or(JsonObject()); }

    // Signs in to the server itself through its control connection (the identity is registered
    // already, so this enrols a second server-account device).
    void signInToServer()
    {
        run(connections().prepare(serverConnection(), std::nullopt, std::nullopt, std::nullopt));
        // Sign-in takes its code from nextCode(), as configure() does. The fixed code is used for
        // organization unlocks.
        run(connections().authenticate(serverConnection(), nextCode(), std::nullopt));
    }

    // The fixed code, on a step of its own so the server takes it.
    QString fixedCode()
    {
        // Thirty seconds is one TOTP step, so two calls in a row give the same digits on two
        // different steps. Every call moves the server's TOTP clock, even when the client refuses
        // the unlock before sending anything.
        server->clock().advanceTotp(30);
        return kFixedCode;
    }

    // The key of an organization is the server origin, a slash and the organization id. The result
    // is dereferenced unchecked, so sign in first. Call it again after a restore or a removal
    // instead of keeping the reference.
    OrganizationAccess& seeded() { return *connections().organization(server->origin() + QLatin1Char('/') + kOrganizationId); }

    // Runs one unlock to its end. A Windows Hello unlock passes an empty code with useHello set.
    // Several tests ignore the returned text and check organization.reason, because that is where
    // a refusal code from the server is shown.
    QString unlockWith(OrganizationAccess& organization, const QString& code, bool useHello = false)
    {
        return failureOf(QCoro::waitFor(settle(connections().unlock(&organization, code, useHello))));
    }

    // Enrols Windows Hello when disable is false and turns it off when it is true. Both need an
    // organization that is already unlocked, and each call takes a fresh code from nextCode().
    QString configure(OrganizationAccess& organization, bool disable)
    {
        return failureOf(QCoro::waitFor(settle(connections().configureHello(&organization, nextCode(), disable))));
    }

    // Looks the device up by organization id in the control connection's state. The tests read a
    // null value as "no device was made or kept".
    JsonValue storedDevice(const QString& organizationId)
    {
        return controlState().value(QStringLiteral("organizationDevices"))[organizationId];
    }

    // The organization ids for which the control connection remembers Windows Hello. Tests compare
    // the whole list, so an id entered twice would fail them.
    JsonArray helloOrganizations() { return controlState().value(QStringLiteral("helloOrganizations")).toList(); }

    // Waits for the background revocation of a session that was handed out.
    void waitForRevocation() { waitUntil([&] { return server->inspect().liveOrganizationSessions(identityId()) == 0; }); }

    // Changes the reply only: the server has handled the unlock and opened a session by the time
    // the client reads the altered answer. That is why tests that make the client reject a reply
    // wait for the session to be revoked.
    void mutateUnlockReply(ReplyMutation mutation)
    {
        server->faults().on(match("POST", "/auth/organization/unlock")).mutate(std::move(mutation));
    }
};

// Follows one organization from creation to an open session. Creation must leave it in the control
// state, on the server with the owner role and in the list of organizations, but still locked;
// only the code unlock makes its device and starts the ticker.
TEST_F(OrganizationUnlockTest, CreateDiscoverAndUnlockWithTheFixedCode)
{
    signInToServer();
    ASSERT_NE(connections().organization(server->origin() + QLatin1Char('/') + kOrganizationId), nullptr);
    EXPECT_EQ(controlState().value(QStringLiteral("serverRole")), JsonValue(QStringLiteral("user")));

    run(connections().createOrganization(serverConnection(), QStringLiteral("Acme")));
    EXPECT_EQ(serverConnection().status, QStringLiteral("Connected · organizations unlock separately"));
    const JsonObject created = controlState().value(QStringLiteral("createdOrganizations")).toObject();
    // The object maps each created organization id to the identity that created it, so its one key
    // is the new id and the value under it must equal the identityId of the server-account device.
    ASSERT_EQ(created.size(), 1);
    const QString id = created.keys().first();
    EXPECT_TRUE(acceptableOrganizationId(id));
    EXPECT_EQ(created.value(id), controlState().value(QStringLiteral("device"))[QStringLiteral("identityId")]);
    EXPECT_EQ(server->inspect().memberRole(id, identityId()), QStringLiteral("owner"));
    const JsonArray listed = controlState().value(QStringLiteral("organizations")).toList();
    // Two entries: the seeded organization and the one just created.
    EXPECT_EQ(listed.size(), 2);
    EXPECT_TRUE(listed.contains(JsonValue(id)));

    OrganizationAccess* organization = connections().organization(server->origin() + QLatin1Char('/') + id);
    ASSERT_NE(organization, nullptr);
    EXPECT_EQ(organization->serverId, kServerId);
    EXPECT_EQ(organization->reason, QStringLiteral("Locked · authenticator code required"));

    EXPECT_EQ(unlockWith(*organization, fixedCode()), QString());
    EXPECT_EQ(organization->reason, QStringLiteral("Unlocked · TOTP verified"));
    EXPECT_TRUE(organization->unlocked());
    EXPECT_FALSE(organization->unlocking);
    EXPECT_EQ(organization->expiresIn, 900);
    const JsonValue device = storedDevice(id);
    ASSERT_TRUE(device.isObject());
    // The enrolment entry holds the deviceId of the stored device. It is checked after a
    // successful unlock; a device that exists without such an entry is the "fresh device" of the
    // refusal test below.
    EXPECT_EQ(controlState().value(QStringLiteral("organizationEnrolments"))[id], device[QStringLiteral("deviceId")]);
    ASSERT_TRUE(connections().sessionTicker());
    EXPECT_TRUE(connections().sessionTicker()->isActive());
    // In milliseconds, so sessions are looked at once a second.
    EXPECT_EQ(connections().sessionTicker()->interval(), 1000);

    // The session is one the server honours; the sealed name reaches its owner.
    const Outcome<JsonObject> scopes = call(*organization, QStringLiteral("/v1/scopes"));
    ASSERT_FALSE(scopes.failure) << failureOfSettled(scopes).toStdString();
}

// Codes are refused before anything is sent or the access changes.
TEST_F(OrganizationUnlockTest, OnlySixAsciiDigitsAreACode)
{
    signInToServer();
    OrganizationAccess& organization = seeded();
    // Each value comes close to six digits. Full-width digits count as digits in Unicode but are
    // not ASCII, and a regular expression ending in $ would accept the trailing newline, since $
    // also matches just before a final line break.
    const struct {
        const char* name;
        QString code;
    } cases[] = {
        {"leading space", QStringLiteral(" 12345")},
        {"five digits", QStringLiteral("12345")},
        {"seven digits", QStringLiteral("1234567")},
        {"full-width digits", QString::fromUtf8("１２３４５６")},
        {"trailing newline", QStringLiteral("123456\n")},
        {"letter", QStringLiteral("12345a")},
        {"empty", QString()},
    };
    // Signing in may already have asked for challenges, so the check below compares with this
    // count and not with zero.
    const int challengesBefore = server->inspect().count("POST", "/auth/challenge");
    for (const auto& c : cases) {
        // An unchanged generation, together with the unchanged reason, shows that a refused code
        // leaves the access as it was.
        const qint64 generation = organization.generation;
        EXPECT_EQ(unlockWith(organization, c.code), QStringLiteral("Enter a six-digit authenticator code")) << c.name;
        EXPECT_EQ(organization.generation, generation) << c.name;
        EXPECT_EQ(organization.reason, QStringLiteral("Locked · authenticator code required")) << c.name;
    }
    EXPECT_EQ(server->inspect().count("POST", "/auth/challenge"), challengesBefore);
    EXPECT_TRUE(storedDevice(kOrganizationId).isNull());

    // Set by hand to stand for an unlock that is still running. The code passed is valid, so the
    // refusal can come only from the flag. It is cleared again because no unlock is there to do
    // so.
    organization.unlocking = true;
    EXPECT_EQ(unlockWith(organization, fixedCode()), QStringLiteral("Unlock is already in progress"));
    organization.unlocking = false;
}

// What the server grants decides the session: at most 900 seconds; nothing when the grant is
// already over or the reply carries a refresh token.
TEST_F(OrganizationUnlockTest, TheGrantedLifetimeAndPolicyBoundTheSession)
{
    signInToServer();
    OrganizationAccess& organization = seeded();
    // An empty failure means the unlock must succeed, and only then is expiresIn compared. Each
    // case bends one part of the reply. For "already over", expiresAt lies about 900 seconds
    // ahead, so taking off 1000 puts it about 100 seconds in the past while expiresIn still says
    // 900: only the clock check can refuse it.
    const struct {
        const char* name;
        ReplyMutation mutation;
        QString failure;
        qint64 expiresIn;
    } cases[] = {
        {"granted an hour",
         [](JsonObject& reply) {
             // The server grants 900 seconds, so adding 2700 to expiresAt makes both fields agree
             // on 3600. The client must still end up with 900.
             reply.insert(QStringLiteral("expiresIn"), 3600);
             reply.insert(QStringLiteral("expiresAt"), reply.value(QStringLiteral("expiresAt")).toInteger() + 2700);
         },
         QString(), 900},
        {"granted nothing", [](JsonObject& reply) { reply.insert(QStringLiteral("expiresIn"), 0); },
         QStringLiteral("Session already expired"), 0},
        {"refresh token present though null", [](JsonObject& reply) { reply.insert(QStringLiteral("refreshToken"), nullptr); },
         QStringLiteral("Unexpected session policy"), 0},
        {"another method", [](JsonObject& reply) { reply.insert(QStringLiteral("authenticationMethod"), QStringLiteral("windows_hello")); },
         QStringLiteral("Unexpected session policy"), 0},
        // A session the server made for someone or something else is not this unlock's.
        {"another organization",
         [](JsonObject& reply) { reply.insert(QStringLiteral("organizationId"), QStringLiteral("fedcba9876543210fedcba9876543210")); },
         QStringLiteral("Unexpected session policy"), 0},
        {"another identity", [](JsonObject& reply) { reply.insert(QStringLiteral("identityId"), QString(43, QLatin1Char('B'))); },
         QStringLiteral("Unexpected session policy"), 0},
        {"another device", [](JsonObject& reply) { reply.insert(QStringLiteral("deviceId"), QStringLiteral("another-device")); },
         QStringLiteral("Unexpected session policy"), 0},
        {"already over on the server's clock",
         [](JsonObject& reply) { reply.insert(QStringLiteral("expiresAt"), reply.value(QStringLiteral("expiresAt")).toInteger() - 1000); },
         QStringLiteral("Session already expired; check the device clock"), 0},
        {"a real lifetime, cut to whole seconds", [](JsonObject& reply) { reply.insert(QStringLiteral("expiresIn"), 600.9); },
         QString(), 600},
        {"a real expiry",
         [](JsonObject& reply) { reply.insert(QStringLiteral("expiresAt"), double(reply.value(QStringLiteral("expiresAt")).toInteger()) + 0.5); },
         QString(), 900},
        {"a lifetime as text", [](JsonObject& reply) { reply.insert(QStringLiteral("expiresIn"), QStringLiteral("900")); },
         QStringLiteral("The session lifetime is not a number"), 0},
        // No 64-bit integer holds these: they are refused, never cast.
        {"a lifetime of 2^63 seconds", [](JsonObject& reply) { reply.insert(QStringLiteral("expiresIn"), 9223372036854775808.0); },
         QStringLiteral("The session lifetime is out of range"), 0},
        {"a lifetime below -2^63 seconds", [](JsonObject& reply) { reply.insert(QStringLiteral("expiresIn"), -1e19); },
         QStringLiteral("The session lifetime is out of range"), 0},
        {"an expiry of 1e300 seconds", [](JsonObject& reply) { reply.insert(QStringLiteral("expiresAt"), 1e300); },
         QStringLiteral("The session lifetime is out of range"), 0},
    };
    for (const auto& c : cases) {
        mutateUnlockReply(c.mutation);
        // Each case unlocks with a code the server accepts, so the outcome depends on the altered
        // reply alone.
        EXPECT_EQ(unlockWith(organization, fixedCode()), c.failure) << c.name;
        EXPECT_FALSE(organization.unlocking) << c.name;
        if (c.failure.isEmpty()) {
            EXPECT_TRUE(organization.unlocked()) << c.name;
            EXPECT_EQ(organization.expiresIn, c.expiresIn) << c.name;
            // Locks again so that the next case starts from a locked organization, and so that the
            // wait below has a session to see revoked in the successful cases too.
            connections().lock(organization);
        } else {
            // Only the expiry on the server's clock returns the organization to the plain locked
            // reason. The other failures, including a lifetime of 0, read "unlock failed".
            EXPECT_FALSE(organization.unlocked()) << c.name;
            EXPECT_FALSE(organization.accessToken.has_value()) << c.name;
            // A session the client could not take is ended on the server.
            EXPECT_EQ(organization.reason, c.failure.endsWith(QStringLiteral("device clock"))
                                               ? QStringLiteral("Locked · authenticator code required")
                                               : QStringLiteral("Locked · unlock failed"))
                << c.name;
        }
        // Waits for both sides before the next case: the server must have no live session left,
        // and then the client must have cleared revokePending. Otherwise a late revocation could
        // run into the next unlock.
        waitForRevocation();
        waitUntil([&] { return !organization.revokePending; });
    }
}

// Refusals show their code; only an unenrolled device refused for its assertion is dropped.
TEST_F(OrganizationUnlockTest, RefusalsShowTheirCodeAndDropOnlyAnUnenrolledRefusedDevice)
{
    signInToServer();
    OrganizationAccess& organization = seeded();
    // The cases differ so that each condition stands alone. The first two share status 401 and
    // differ in code, so the code decides and not the status. The first and last share the code
    // and differ in enrolment, so an enrolled device survives the same refusal.
    const struct {
        const char* name;
        bool enrolledFirst;
        int status;
        const char* code;
        bool deviceKept;
    } cases[] = {
        {"fresh device, assertion refused", false, 401, "expired_or_invalid_assertion", false},
        {"fresh device, other refusal", false, 401, "invalid_or_reused_mfa", true},
        {"fresh device, forbidden", false, 403, "organization_forbidden", true},
        {"enrolled device, assertion refused", true, 401, "expired_or_invalid_assertion", true},
    };
    for (const auto& c : cases) {
        // Start each case from no device at all.
        JsonObject state = *controlConnection().state();
        // Devices and enrolments are cleared together, because an enrolment names the deviceId of
        // a stored device. Without this, a device kept by one case would be reused by the next.
        state.insert(QStringLiteral("organizationDevices"), JsonObject());
        state.insert(QStringLiteral("organizationEnrolments"), JsonObject());
        *controlConnection().state() = state;
        if (c.enrolledFirst) {
            // A full unlock makes the device and records its enrolment. The refusal that follows
            // then meets a device the server has accepted before.
            ASSERT_EQ(unlockWith(organization, fixedCode()), QString()) << c.name;
        } else {
            // Creates the device, then fails before the server sees it.
            server->faults().on(match("POST", "/auth/challenge")).reply(503, JsonObject{{QStringLiteral("error"), QStringLiteral("busy")}});
            ASSERT_FALSE(unlockWith(organization, fixedCode()).isEmpty()) << c.name;
        }
        // Remembered before the refusal, so that the checks below can tell the same device from a
        // newly made one.
        const JsonValue device = storedDevice(kOrganizationId);
        ASSERT_TRUE(device.isObject()) << c.name;

        // This replaces the server's answer altogether, with the status and code of the case,
        // unlike the tests that alter a real reply.
        server->faults().on(match("POST", "/auth/organization/unlock"))
            .reply(c.status, JsonObject{{QStringLiteral("error"), QString::fromLatin1(c.code)}});
        unlockWith(organization, fixedCode());
        EXPECT_EQ(organization.reason, QStringLiteral("Locked · ") + QString::fromLatin1(c.code)) << c.name;
        EXPECT_FALSE(organization.unlocking) << c.name;
        EXPECT_EQ(storedDevice(kOrganizationId) == device, c.deviceKept) << c.name;
        // The comparison above would also differ if another device had taken its place. This check
        // makes sure that a dropped device is really gone.
        EXPECT_EQ(storedDevice(kOrganizationId).isNull(), !c.deviceKept) << c.name;
    }

    // The next unlock after a dropped device makes a new one, which the server enrols.
    ASSERT_EQ(unlockWith(organization, fixedCode()), QString());
    EXPECT_TRUE(organization.unlocked());
}

// Two different refusals. With no stored device the client itself says no and makes none; with a
// device that never enrolled for Windows Hello the server says no. The authenticator is not asked
// in either case.
TEST_F(OrganizationUnlockTest, WindowsHelloNeedsACodeUnlockFirstAndAnEnrolment)
{
    signInToServer();
    OrganizationAccess& organization = seeded();
    // Cleared so that the check below sees only the operations of this unlock and not those of
    // signing in.
    nativeOps.clear();
    EXPECT_EQ(unlockWith(organization, QString(), true), QStringLiteral("Unlock with TOTP and set up Windows Hello first"));
    EXPECT_EQ(organization.reason, QStringLiteral("Locked · unlock failed"));
    EXPECT_FALSE(nativeOps.contains(QStringLiteral("remote_device")));
    EXPECT_TRUE(storedDevice(kOrganizationId).isNull());

    // A device that was never set up for Windows Hello is refused by the server.
    ASSERT_EQ(unlockWith(organization, fixedCode()), QString());
    connections().lock(organization);
    // The returned text is ignored here; the reason on the next line carries the server's code.
    unlockWith(organization, QString(), true);
    EXPECT_EQ(organization.reason, QStringLiteral("Locked · windows_hello_not_enabled"));
    EXPECT_EQ(authenticator->ceremonies(), 0);
}

// Takes Windows Hello through its whole life: refused while locked, enrolled, used to unlock,
// confirmed by a code unlock, disabled, and then refused by the server. The order matters, because
// enrolling and disabling each need an open session and enrolling ends it.
TEST_F(OrganizationUnlockTest, WindowsHelloEnrolsUnlocksAndIsDisabledAgain)
{
    signInToServer();
    OrganizationAccess& organization = seeded();
    EXPECT_TRUE(connections().helloAvailable());
    // The code is a fresh one, so the locked organization is the reason for this refusal.
    EXPECT_EQ(failureOf(QCoro::waitFor(settle(connections().configureHello(&organization, nextCode(), false)))),
              QStringLiteral("Unlock the organization first"));
    ASSERT_EQ(unlockWith(organization, fixedCode()), QString());
    // Six characters, one of them a space: the right length alone is not enough.
    EXPECT_EQ(failureOf(QCoro::waitFor(settle(connections().configureHello(&organization, QStringLiteral("12 345"), false)))),
              QStringLiteral("Enter a fresh six-digit code"));

    ASSERT_EQ(configure(organization, false), QString());
    EXPECT_EQ(organization.reason, QStringLiteral("Windows Hello set up - unlock to continue"));
    // Enrolling closes the session it was made from. The user has to unlock again, by either
    // method, before going on.
    EXPECT_FALSE(organization.unlocked());
    EXPECT_FALSE(organization.configuringHello);
    EXPECT_TRUE(organization.helloEnabled);
    EXPECT_EQ(helloOrganizations(), JsonArray{JsonValue(kOrganizationId)});
    EXPECT_TRUE(controlState().value(QStringLiteral("mobileCredentials")).isObject());
    EXPECT_EQ(authenticator->credentials(), 1u);

    ASSERT_EQ(unlockWith(organization, QString(), true), QString());
    EXPECT_EQ(organization.reason, QStringLiteral("Unlocked · Windows Hello verified"));
    EXPECT_TRUE(organization.unlocked());
    EXPECT_FALSE(organization.helloOperationId.has_value());

    // A code unlock now reports Windows Hello as enabled; the list keeps the id once.
    connections().lock(organization);
    ASSERT_EQ(unlockWith(organization, fixedCode()), QString());
    EXPECT_TRUE(organization.helloEnabled);
    EXPECT_EQ(helloOrganizations(), JsonArray{JsonValue(kOrganizationId)});

    // Needs the session opened by the code unlock above; a locked organization would be refused.
    ASSERT_EQ(configure(organization, true), QString());
    EXPECT_EQ(organization.reason, QStringLiteral("Windows Hello disabled - use TOTP"));
    EXPECT_FALSE(organization.helloEnabled);
    EXPECT_TRUE(helloOrganizations().isEmpty());
    unlockWith(organization, QString(), true);
    EXPECT_EQ(organization.reason, QStringLiteral("Locked · windows_hello_not_enabled"));
}

// A challenge scoped to another organization, another purpose or another server is refused
// before the device signs anything, so no assertion of it can be replayed elsewhere.
TEST_F(OrganizationUnlockTest, AChallengeOfAnotherScopeIsRefusedBeforeTheDeviceSigns)
{
    signInToServer();
    OrganizationAccess& organization = seeded();
    // Enrolling first makes both kinds of unlock possible, so a refusal below comes from the
    // altered challenge and not from a missing device or credential. It also leaves the
    // organization locked for the first case.
    ASSERT_EQ(unlockWith(organization, fixedCode()), QString());
    ASSERT_EQ(configure(organization, false), QString());
    const QString origin = server->origin();
    // The named field of the challenge reply is overwritten with the value. The audience is the
    // origin plus a path for the purpose, /auth/organization for a code and
    // /auth/organization_hello for Windows Hello, and two cases swap them to show that one cannot
    // serve for the other.
    const struct {
        const char* name;
        bool useHello;
        const char* field;
        JsonValue value;
    } cases[] = {
        {"another organization", false, "organizationId", JsonValue(QStringLiteral("fedcba9876543210fedcba9876543210"))},
        {"no organization", false, "organizationId", JsonValue()},
        {"the Windows Hello purpose for a code unlock", false, "audience", JsonValue(origin + "/auth/organization_hello")},
        {"the code purpose for a Windows Hello unlock", true, "audience", JsonValue(origin + "/auth/organization")},
        {"another server", false, "audience", JsonValue(QStringLiteral("https://elsewhere.test/auth/organization"))},
    };
    for (const auto& c : cases) {
        nativeOps.clear();
        // The enrolment above already ran a ceremony and the first unlock already posted, so both
        // counts are compared with their values before the case.
        const int ceremoniesBefore = authenticator->ceremonies();
        const int unlocksBefore = server->inspect().count("POST", "/auth/organization/unlock");
        // The session of the unlock before may still be revoked in the background: it can only go.
        const int sessionsBefore = server->inspect().liveOrganizationSessions(identityId());
        server->faults().on(match("POST", "/auth/challenge")).mutate([&c](JsonObject& reply) {
            reply.insert(QString::fromLatin1(c.field), c.value);
        });
        EXPECT_EQ(unlockWith(organization, c.useHello ? QString() : fixedCode(), c.useHello),
                  QStringLiteral("Incorrect authentication scope"))
            << c.name;
        // No remote_assert operation means that the device key signed nothing for the altered
        // challenge.
        EXPECT_FALSE(nativeOps.contains(QStringLiteral("remote_assert"))) << c.name;
        EXPECT_EQ(authenticator->ceremonies(), ceremoniesBefore) << c.name;
        EXPECT_FALSE(organization.unlocked()) << c.name;
        EXPECT_FALSE(organization.unlocking) << c.name;
        EXPECT_EQ(organization.reason, QStringLiteral("Locked · unlock failed")) << c.name;
        EXPECT_EQ(server->inspect().count("POST", "/auth/organization/unlock"), unlocksBefore) << c.name;
        // Plain zero is right here: the one Windows Hello unlock of this test must stop at the
        // challenge, before it asks for options.
        EXPECT_EQ(server->inspect().count("POST", "/auth/organization/hello/unlock/options"), 0) << c.name;
        EXPECT_LE(server->inspect().liveOrganizationSessions(identityId()), sessionsBefore) << c.name;
    }
}

// An enrolment offer that names another organization is refused before any ceremony: the
// session stays open and nothing is enrolled or remembered.
TEST_F(OrganizationUnlockTest, AWindowsHelloEnrolmentOfferForAnotherOrganizationIsRefused)
{
    signInToServer();
    OrganizationAccess& organization = seeded();
    ASSERT_EQ(unlockWith(organization, fixedCode()), QString());
    const struct {
        const char* name;
        JsonValue organizationId;
    } cases[] = {
        {"another organization", JsonValue(QStringLiteral("fedcba9876543210fedcba9876543210"))},
        {"no organization", JsonValue()},
    };
    for (const auto& c : cases) {
        // Registered once for each case. The enrolment after the loop receives the server's own
        // offer again.
        server->faults().on(match("POST", "/auth/organization/hello/enroll/options")).mutate([&c](JsonObject& reply) {
            reply.insert(QStringLiteral("organizationId"), c.organizationId);
        });
        EXPECT_EQ(configure(organization, false), QStringLiteral("Incorrect organization scope")) << c.name;
        EXPECT_EQ(authenticator->ceremonies(), 0) << c.name;
        EXPECT_EQ(authenticator->credentials(), 0u) << c.name;
        EXPECT_EQ(server->inspect().count("POST", "/auth/organization/hello/enroll/finish"), 0) << c.name;
        EXPECT_FALSE(organization.helloEnabled) << c.name;
        EXPECT_FALSE(organization.configuringHello) << c.name;
        EXPECT_FALSE(organization.helloOperationId.has_value()) << c.name;
        EXPECT_TRUE(helloOrganizations().isEmpty()) << c.name;
        // Unlike a failed unlock, a refused offer does not lock the organization. The next case
        // and the final enrolment rely on this, since neither unlocks again.
        EXPECT_TRUE(organization.unlocked()) << c.name;
    }

    // The offer as the server made it still enrols.
    ASSERT_EQ(configure(organization, false), QString());
    EXPECT_EQ(authenticator->credentials(), 1u);
    waitForRevocation();
}

// A Windows Hello unlock offer that names another organization is refused before any ceremony:
// no credential is asked for and no session is opened.
TEST_F(OrganizationUnlockTest, AWindowsHelloUnlockOfferForAnotherOrganizationIsRefused)
{
    signInToServer();
    OrganizationAccess& organization = seeded();
    ASSERT_EQ(unlockWith(organization, fixedCode()), QString());
    ASSERT_EQ(configure(organization, false), QString());
    waitForRevocation();
    // Enrolling has already counted as a ceremony, so the unlock is measured from here.
    const int ceremoniesBefore = authenticator->ceremonies();
    server->faults().on(match("POST", "/auth/organization/hello/unlock/options")).mutate([](JsonObject& reply) {
        reply.insert(QStringLiteral("organizationId"), QStringLiteral("fedcba9876543210fedcba9876543210"));
    });
    EXPECT_EQ(unlockWith(organization, QString(), true), QStringLiteral("Unlock cancelled or scope changed"));
    EXPECT_EQ(authenticator->ceremonies(), ceremoniesBefore);
    // Without a finish request the server has no proof from which to open a session.
    EXPECT_EQ(server->inspect().count("POST", "/auth/organization/hello/unlock/finish"), 0);
    EXPECT_FALSE(organization.unlocked());
    EXPECT_FALSE(organization.unlocking);
    EXPECT_FALSE(organization.helloOperationId.has_value());

    // The offer as the server made it unlocks.
    EXPECT_EQ(unlockWith(organization, QString(), true), QString());
    EXPECT_TRUE(organization.unlocked());
    connections().lock(organization);
    waitForRevocation();
}

// A reply that lacks windowsHelloEnabled counts as "off", even though the credential was enrolled
// and never disabled. The client then clears both its flag and the remembered list.
TEST_F(OrganizationUnlockTest, AnUnlockReplyWithoutWindowsHelloTurnsItOff)
{
    signInToServer();
    OrganizationAccess& organization = seeded();
    ASSERT_EQ(unlockWith(organization, fixedCode()), QString());
    ASSERT_EQ(configure(organization, false), QString());
    // Makes sure there is an entry to lose; otherwise the empty list at the end would prove
    // nothing.
    ASSERT_EQ(helloOrganizations().size(), 1);

    mutateUnlockReply([](JsonObject& reply) { reply.remove(QStringLiteral("windowsHelloEnabled")); });
    ASSERT_EQ(unlockWith(organization, fixedCode()), QString());
    EXPECT_FALSE(organization.helloEnabled);
    EXPECT_TRUE(helloOrganizations().isEmpty());
}

// The server checks the WebAuthn proof itself: an authenticator that did not verify the user is
// refused, and nothing is opened.
TEST_F(OrganizationUnlockTest, AnAssertionWithoutUserVerificationIsRefusedByTheServer)
{
    signInToServer();
    OrganizationAccess& organization = seeded();
    ASSERT_EQ(unlockWith(organization, fixedCode()), QString());
    ASSERT_EQ(configure(organization, false), QString());
    // In WebAuthn authenticator data, bit 0 (0x01) says the user was present and bit 2 (0x04) that
    // the user was verified. With 0x01 alone the assertion claims presence without verification.
    authenticator->assertionFlags = 0x01;
    unlockWith(organization, QString(), true);
    EXPECT_EQ(organization.reason, QStringLiteral("Locked · invalid_credential"));
    EXPECT_FALSE(organization.unlocked());
    EXPECT_EQ(server->inspect().liveOrganizationSessions(identityId()), 0);
}

// The lock must end the unlock by itself: it cancels the ceremony, clears the operation id, and
// its own reason must not be overwritten by the unlock that then fails.
TEST_F(OrganizationUnlockTest, ALockDuringTheWindowsHelloCeremonyCancelsIt)
{
    signInToServer();
    OrganizationAccess& organization = seeded();
    ASSERT_EQ(unlockWith(organization, fixedCode()), QString());
    ASSERT_EQ(configure(organization, false), QString());

    // Keeps the next ceremony open, so that the lock falls in the middle of it.
    authenticator->hold();
    QCoro::Task<Done> pending = settle(connections().unlock(&organization, QString(), true));
    // The operation id and the lock are meaningful only once the authenticator has been reached,
    // so the test waits for that point.
    waitUntil([&] { return authenticator->waiting(); });
    EXPECT_TRUE(organization.helloOperationId.has_value());
    connections().lock(organization, QStringLiteral("Locked by the user"));
    // The authenticator is still held here and is released only afterwards. The unlock can
    // therefore end only through the cancel, not because the ceremony finished.
    const Done done = QCoro::waitFor(std::move(pending));
    authenticator->release();
    ASSERT_TRUE(done.failure);
    EXPECT_EQ(authenticator->cancels(), 1);
    EXPECT_EQ(organization.reason, QStringLiteral("Locked by the user"));
    EXPECT_FALSE(organization.unlocking);
    EXPECT_FALSE(organization.helloOperationId.has_value());
    EXPECT_FALSE(organization.unlocked());
}

// A lock of every connection (as the vault's lock makes) at any wait of an organization unlock,
// with a request to the security library on its way or a server request held, ends that unlock:
// it fails, no session ticker is left running, and the organization comes back locked.
TEST_F(OrganizationUnlockTest, ALockAtAnyWaitOfAnUnlockEndsIt)
{
    signInToServer();
    // The device is enrolled by a first unlock; the unlocks below only prove it.
    ASSERT_EQ(unlockWith(seeded(), fixedCode()), QString());
    // Locks all connections and reads the organizations back from the stored state. The access
    // objects may be new ones after that, so the code below calls seeded() each time and keeps no
    // reference.
    const auto lockEverything = [&] {
        connections().lockAll();
        run(connections().restore());
        ASSERT_NE(connections().organization(server->origin() + QLatin1Char('/') + kOrganizationId), nullptr);
    };
    lockEverything();
    // Background revocations are not waits of the unlock: they are neither counted nor held.
    const zrtest::FaultMatch unlockRequests{{}, "(?!/auth/organization/lock$).*", {}, {}, {}};
    // Leaves out the same lock requests as the pattern above. The number counted here and the
    // position given to after() below must refer to the same requests, or the loop would miss some
    // or wait for one that never comes.
    const auto unlockRequestCount = [&] {
        return int(server->inspect().requests().size()) - server->inspect().count("POST", "/auth/organization/lock");
    };

    int natives = 0;
    // A first, undisturbed unlock is measured to learn how many requests it sends to the security
    // library and to the server. The loops below then lock at each of these in turn.
    store->security().setRequestHook([&](SecurityCore::NativeStage stage, const QString&) {
        if (stage == SecurityCore::NativeStage::SentToWorker)
            ++natives;
    });
    const int requestsBefore = unlockRequestCount();
    ASSERT_EQ(unlockWith(seeded(), fixedCode()), QString());
    // The hook captures locals by reference, so it is removed as soon as the unlock it watches has
    // ended.
    store->security().setRequestHook({});
    const int requests = unlockRequestCount() - requestsBefore;
    // With a count of zero the matching loop would not run at all, and the test would pass without
    // having locked anything.
    ASSERT_GT(natives, 0);
    ASSERT_GT(requests, 0);
    lockEverything();

    const auto endedByTheLock = [&](const QString& failure) {
        EXPECT_FALSE(failure.isEmpty());
        // The ticker may not exist yet, hence the test for null. It is checked before
        // lockEverything(), which locks again and could hide a ticker left running by the unlock.
        EXPECT_FALSE(connections().sessionTicker() && connections().sessionTicker()->isActive());
        lockEverything();
        EXPECT_FALSE(seeded().unlocked());
    };
    for (int wait = 0; wait < natives; ++wait) {
        SCOPED_TRACE("security library request " + std::to_string(wait));
        int sent = 0;
        store->security().setRequestHook([&](SecurityCore::NativeStage stage, const QString&) {
            // The count is compared before it is raised, so the lock fires exactly once. With wait
            // at 1, the first request compares 0, the second compares 1 and locks, and the third
            // compares 2.
            if (stage == SecurityCore::NativeStage::SentToWorker && sent++ == wait)
                connections().lockAll();
        });
        const QString failure = unlockWith(seeded(), fixedCode());
        // Removed before sent goes out of scope and before the restore in endedByTheLock() sends
        // requests of its own.
        store->security().setRequestHook({});
        endedByTheLock(failure);
    }
    for (int wait = 0; wait < requests; ++wait) {
        SCOPED_TRACE("server request " + std::to_string(wait));
        // Lets the first wait matching requests pass and holds the one after them: with wait at 0
        // it is the first request, with wait at 2 the third.
        const std::shared_ptr<zrtest::Gate> gate = server->faults().on(unlockRequests).after(wait).hold();
        QCoro::Task<Done> pending = settle(connections().unlock(&seeded(), fixedCode(), false));
        // Also stops when the unlock ends early, so that the assertion below reports it at once
        // and the test does not sit waiting for a request that will not come.
        waitUntil([&] { return gate->arrived() || pending.isReady(); });
        ASSERT_TRUE(gate->arrived()) << "the unlock ended before this request";
        // The lock comes while the request is held, and the gate opens only afterwards, so the
        // unlock goes on into a connection that is already locked.
        connections().lockAll();
        gate->release();
        const Done done = QCoro::waitFor(std::move(pending));
        // Drops the hold rule before the restore in endedByTheLock(), so that nothing of this
        // round can catch a later request.
        server->faults().clear();
        endedByTheLock(failureOf(done));
    }
}

// Two organizations unlocked side by side share one timer object, and a single tick must end every
// session that has run out, not just the first it finds.
TEST_F(OrganizationUnlockTest, OneTickerServesEverySessionAndEndsThoseThatRanOut)
{
    signInToServer();
    run(connections().createOrganization(serverConnection(), QStringLiteral("Second")));
    OrganizationAccess& first = seeded();
    OrganizationAccess* second = nullptr;
    // Finds the created organization by excluding the seeded id; these are the two organizations
    // present.
    for (const auto& access : connections().organizations())
        if (access->organizationId != kOrganizationId)
            second = access.get();
    ASSERT_NE(second, nullptr);

    ASSERT_EQ(unlockWith(first, fixedCode()), QString());
    // Kept only to compare addresses: the second unlock must reuse this timer and not replace it.
    const QTimer* ticker = connections().sessionTicker().get();
    ASSERT_NE(ticker, nullptr);
    ASSERT_EQ(unlockWith(*second, fixedCode()), QString());
    EXPECT_EQ(connections().sessionTicker().get(), ticker);

    // Called directly, so the test need not wait for the timer. Neither session has run out yet,
    // and both must survive the tick.
    connections().sessionTick();
    EXPECT_TRUE(first.unlocked());
    EXPECT_TRUE(second->unlocked());

    // 901 seconds later on the store's clock both sessions are over.
    clock.offsetMs += 901'000;
    connections().sessionTick();
    EXPECT_EQ(first.reason, QStringLiteral("Session expired · unlock again"));
    EXPECT_EQ(second->reason, QStringLiteral("Session expired · unlock again"));
    EXPECT_FALSE(first.accessToken.has_value());
    // One lock request for each session: ending them locally must also end them on the server,
    // which the next line confirms.
    waitUntil([&] { return lockRequests() == 2; });
    EXPECT_EQ(server->inspect().liveOrganizationSessions(identityId()), 0);
}

// The server lists neither of the two organizations registered here. The one tied to this server's
// id must go, while the one registered as personal sharing must stay, and so must the seeded one,
// which is listed.
TEST_F(OrganizationUnlockTest, DiscoverRemovesUnlistedOrganizationsButKeepsPersonalSharing)
{
    signInToServer();
    OrganizationAccess& shared = connections().registerOrganization(server->origin(), sync().scope(),
                                                                     QStringLiteral("personal-sharing"));
    shared.personalSync = &sync();
    const QString gone = newId();
    connections().registerOrganization(server->origin(), gone, kServerId);

    run(connections().discover(serverConnection()));
    EXPECT_EQ(connections().organization(server->origin() + QLatin1Char('/') + gone), nullptr);
    EXPECT_NE(connections().organization(shared.key()), nullptr);
    EXPECT_NE(connections().organization(server->origin() + QLatin1Char('/') + kOrganizationId), nullptr);
}

// Ids a server lists become paths, storage keys and sealing contexts: only the generated form
// is taken, and the other organizations keep working.
TEST_F(OrganizationUnlockTest, AHostileOrganizationIdIsRefusedAndNothingIsStoredUnderIt)
{
    signInToServer();
    // Each id misses the generated form in its own way: a personal prefix, a path that climbs out
    // of its directory, 31 hex digits and a slash (the right length of 32), upper-case hex, 33
    // digits, and nothing at all.
    const QStringList hostile{
        QStringLiteral("personal-") + identityId(),
        QStringLiteral("../../v1/resources"),
        QStringLiteral("0123456789abcdef0123456789abcde/"),
        QStringLiteral("0123456789ABCDEF0123456789ABCDEF"),
        QStringLiteral("0123456789abcdef0123456789abcdef0"),
        QString(),
    };
    // The list is captured by value because the function runs later, when the request arrives. The
    // bad ids are put in front of the real one, so discovery must skip them and go on to reach it.
    server->faults().on(match("GET", "/v1/scopes")).mutate([hostile](JsonObject& reply) {
        JsonArray items = reply.value(QStringLiteral("items")).toList();
        for (const QString& id : hostile)
            items.prepend(JsonObject{{QStringLiteral("id"), id}, {QStringLiteral("kind"), QStringLiteral("organization")}});
        reply.insert(QStringLiteral("items"), items);
    });
    run(connections().discover(serverConnection()));

    ASSERT_EQ(connections().organizations().size(), 1u);
    EXPECT_EQ(connections().organizations().front()->organizationId, kOrganizationId);
    EXPECT_EQ(controlState().value(QStringLiteral("organizations")), JsonValue(JsonArray{JsonValue(kOrganizationId)}));
    const QString stored = jsonEncode(controlState());
    for (const QString& id : hostile) {
        // Every string contains the empty string, so the check below would fail for it whatever
        // was stored.
        if (id.isEmpty())
            continue;
        EXPECT_FALSE(stored.contains(id)) << id.toStdString();
    }
    EXPECT_EQ(unlockWith(seeded(), fixedCode()), QString());

    // A list stored before ids were checked is read the same way.
    JsonArray storedList{JsonValue(hostile.first()), JsonValue(kOrganizationId)};
    // Written straight into the control state, past the check that discovery makes.
    controlConnection().state()->insert(QStringLiteral("organizations"), storedList);
    // Removed first, so that its presence after the restore shows it was read from the stored
    // list. The bad id in front of it must not stop that.
    connections().removeOrganization(seeded().key());
    run(connections().restore());
    ASSERT_EQ(connections().organizations().size(), 1u);
    EXPECT_EQ(connections().organizations().front()->organizationId, kOrganizationId);
}

// Each listed organization becomes a workspace: a server may list 1,000 of them, and a list
// beyond that is refused whole, leaving the workspaces and the stored list as they were.
TEST_F(OrganizationUnlockTest, AServerListingMoreThanAThousandOrganizationsIsRefused)
{
    signInToServer();
    const JsonValue storedBefore = controlState().value(QStringLiteral("organizations"));
    // Builds a change that adds the given number of made-up organizations to the server's own
    // list, each of them twice.
    auto listing = [](int extra) {
        return [extra](JsonObject& reply) {
            JsonArray items = reply.value(QStringLiteral("items")).toList();
            for (int i = 0; i < extra; ++i) {
                // The number as hex, padded with zeros to 32 digits: 255 becomes thirty zeros
                // followed by ff. That is a well-formed id, so the count alone can lead to a
                // refusal.
                const QString id = QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0'));
                items.append(JsonObject{{QStringLiteral("id"), id}, {QStringLiteral("kind"), QStringLiteral("organization")}});
                // A repeated listing counts once.
                items.append(JsonObject{{QStringLiteral("id"), id}, {QStringLiteral("kind"), QStringLiteral("organization")}});
            }
            reply.insert(QStringLiteral("items"), items);
        };
    };

    // With the seeded organization this makes 1,001 different ids, one above the limit.
    server->faults().on(match("GET", "/v1/scopes")).mutate(listing(1000));
    EXPECT_EQ(failureOf(QCoro::waitFor(settle(connections().discover(serverConnection())))),
              QStringLiteral("The server lists more than 1,000 organizations; none of them were added"));
    ASSERT_EQ(connections().organizations().size(), 1u);
    EXPECT_EQ(connections().organizations().front()->organizationId, kOrganizationId);
    EXPECT_EQ(controlState().value(QStringLiteral("organizations")), storedBefore);

    // 999 added and the seeded one make exactly 1,000, which must be taken. The reply holds 1,999
    // entries, so counting entries and not different ids would refuse it.
    server->faults().on(match("GET", "/v1/scopes")).mutate(listing(999));
    run(connections().discover(serverConnection()));
    EXPECT_EQ(connections().organizations().size(), 1000u);
    EXPECT_EQ(controlState().value(QStringLiteral("organizations")).toList().size(), 1000);
}

// Without an invitation token, an invitation the server holds after sign-in is dropped locally.
TEST_F(OrganizationUnlockTest, SignInWithoutAnInvitationTokenForgetsThePendingInvitation)
{
    // Registered before signing in, because the enrol request is sent during it. signInToServer()
    // passes std::nullopt for every optional argument, so no invitation token is given.
    server->faults().on(match("POST", "/auth/enroll")).mutate([](JsonObject& reply) {
        reply.insert(QStringLiteral("pendingInvitationId"), QStringLiteral("invitation-1"));
    });
    signInToServer();
    EXPECT_FALSE(controlState().contains(QStringLiteral("pendingInvitationId")));
    EXPECT_EQ(serverConnection().status, QStringLiteral("Connected · organizations unlock separately"));
}

}  // namespace
}  // namespace quorvane::test
