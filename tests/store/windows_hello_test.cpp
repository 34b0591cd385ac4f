// The application side of the host's Windows Hello ceremonies, over a fake channel that answers
// like the host.
#include "app/core/windows_hello.h"

#include "tests/store/store_fixture.h"

namespace quorvane::test {
namespace {

// Origin used by the whole suite. Its host matches the relying party id `org.example` in both
// response builders, and its explicit port shows up again in the client data that the assertion
// test expects.
const QString kOrigin = QStringLiteral("https://org.example:8443");

// Builds the JSON number list in which the host's answers carry binary data. Values are not
// checked against the byte range, so a test can also build a malformed list such as
// `bytes({256})`.
JsonArray bytes(std::initializer_list<int> values)
{
    JsonArray list;
    for (int v : values)
        list.append(v);
    return list;
}

// A server response for signing in that satisfies each check in `ceremony`. Tests take a fresh
// copy and spoil one part, so a refusal can be traced to that part. The single allowed credential
// `AQID` is base64url for the bytes 1, 2, 3.
JsonObject assertionResponse()
{
    return JsonObject{
        {"origin", kOrigin},
        {"policy", "user-verification-pin-or-biometric-v1"},
        {"options", JsonObject{{"challenge", "Y2hhbGxlbmdl"},
                               {"rpId", "org.example"},
                               {"userVerification", "required"},
                               {"allowCredentials", JsonArray{JsonObject{{"id", "AQID"}}}}}},
    };
}

// The registration counterpart of `assertionResponse`. The options nest differently here: the
// relying party id sits under `rp` and the verification demand under `authenticatorSelection`, so
// a case that alters either has to replace the nested object.
JsonObject registrationResponse()
{
    return JsonObject{
        {"origin", kOrigin},
        {"policy", "user-verification-pin-or-biometric-v1"},
        {"options", JsonObject{{"challenge", "Y2hhbGxlbmdl"},
                               {"rp", JsonObject{{"id", "org.example"}}},
                               {"user", JsonObject{{"id", "dXNlcg"}, {"name", "robin"}, {"displayName", "Robin"}}},
                               {"authenticatorSelection", JsonObject{{"userVerification", "required"}}}}},
    };
}

// Returns the response with one entry of its `options` set, adding the key if it is missing.
// `options` is a copy of the nested object, so the change takes effect only once it is inserted
// back. The response comes by value, which leaves the caller's object as it was.
JsonObject withOption(JsonObject response, const char* key, JsonValue value)
{
    JsonObject options = response.value(QStringLiteral("options")).toObject();
    options.insert(QString::fromLatin1(key), std::move(value));
    response.insert(QStringLiteral("options"), options);
    return response;
}

// Each row breaks one condition and names the failure message it must produce. Mismatches of
// origin, policy name, relying party or verification share one message, while anything but exactly
// one allowed credential gives another.
TEST(WindowsHello, CeremoniesOutsideThePolicyAreRefusedBeforeTheHostIsAsked)
{
    const QString policy = QStringLiteral("Unexpected Windows Hello authentication policy");
    JsonObject otherPolicy = assertionResponse();
    otherPolicy.insert(QStringLiteral("policy"), QStringLiteral("any"));
    JsonObject numericOrigin = assertionResponse();
    // A number rather than a string, so the origin check has to cope with a value of the wrong
    // JSON type.
    numericOrigin.insert(QStringLiteral("origin"), 8443);
    JsonObject noOrigin = assertionResponse();
    noOrigin.remove(QStringLiteral("origin"));
    // `withOption` can set an entry but not remove one, so the options are taken out, trimmed and
    // put back by hand to cover a key that is absent rather than empty.
    JsonObject noAllowedList = assertionResponse();
    JsonObject assertionOptions = noAllowedList.value(QStringLiteral("options")).toObject();
    assertionOptions.remove(QStringLiteral("allowCredentials"));
    noAllowedList.insert(QStringLiteral("options"), assertionOptions);
    const struct {
        const char* name;
        QString origin;
        JsonObject response;
        bool create;
        QString message;
    } cases[] = {
        {"origin differs in case", QStringLiteral("https://ORG.example:8443"), assertionResponse(), false, policy},
        {"origin with a trailing slash", kOrigin + QLatin1Char('/'), assertionResponse(), false, policy},
        {"verification preferred", kOrigin, withOption(assertionResponse(), "userVerification", "preferred"), false, policy},
        {"relying party of another host", kOrigin, withOption(assertionResponse(), "rpId", "other.example"), false, policy},
        {"another policy name", kOrigin, otherPolicy, false, policy},
        {"origin that is not a text", kOrigin, numericOrigin, false, policy},
        {"no origin", kOrigin, noOrigin, false, policy},
        {"registration verification preferred", kOrigin,
         withOption(registrationResponse(), "authenticatorSelection", JsonObject{{"userVerification", "preferred"}}), true, policy},
        {"two allowed credentials", kOrigin,
         withOption(assertionResponse(), "allowCredentials", JsonArray{JsonObject{{"id", "AQID"}}, JsonObject{{"id", "BAUG"}}}), false,
         QStringLiteral("Expected one organization credential")},
        {"no allowed credentials", kOrigin, withOption(assertionResponse(), "allowCredentials", JsonArray{}), false,
         QStringLiteral("Expected one organization credential")},
        {"allowed credential not in a list", kOrigin,
         withOption(assertionResponse(), "allowCredentials", JsonObject{{"id", "AQID"}}), false,
         QStringLiteral("Expected one organization credential")},
        {"no list of allowed credentials", kOrigin, noAllowedList, false,
         QStringLiteral("Expected one organization credential")},
    };
    for (const auto& c : cases) {
        // A new channel for each row keeps `calls` limited to that row. It is declared before
        // `hello`, which holds a pointer to it, and so is destroyed after it.
        FakeChannel channel;
        WindowsHello hello(&channel);
        EXPECT_EQ(failureOf(hello.ceremony(QStringLiteral("op1"), c.origin, c.response, c.create)), c.message) << c.name;
        // The right message alone would not prove the order of steps; the empty call list shows
        // that the refusal came before any request to the host.
        EXPECT_TRUE(channel.calls.isEmpty()) << c.name;
    }
}

// Follows one successful sign-in both ways: the server's options become the host request, then the
// host's byte lists become the base64url credential.
TEST(WindowsHello, AssertionBuildsTheCredentialTheServerExpects)
{
    FakeChannel channel;
    channel.replies.insert(QStringLiteral("get"),
                           ChannelReply::success(JsonObject{{"rawId", bytes({1, 2, 3})},
                                                            {"authenticatorData", bytes({9})},
                                                            {"signature", bytes({255, 254})},
                                                            {"userHandle", JsonArray{}}}));
    WindowsHello hello(&channel);
    const JsonObject credential = run(hello.ceremony(QStringLiteral("op1"), kOrigin, assertionResponse(), false));

    ASSERT_EQ(channel.calls, QStringList{QStringLiteral("get")});
    const JsonObject& request = channel.arguments.first().toObject();
    EXPECT_EQ(request.value(QStringLiteral("rpId")), JsonValue("org.example"));
    // The host receives the credential id as bytes, so `AQID` from the allowed list must arrive as
    // 1, 2, 3.
    EXPECT_EQ(request.value(QStringLiteral("credentialId")), JsonValue(bytes({1, 2, 3})));
    // The encoded text is compared as a whole, so field order and spacing count as much as the
    // values.
    const QString clientData = QStringLiteral(
        R"({"type":"webauthn.get","challenge":"Y2hhbGxlbmdl","origin":"https://org.example:8443","crossOrigin":false})");

    // The keys are compared as a list, which makes their order part of the expectation.
    EXPECT_EQ(credential.keys(), (QList<QString>{"id", "rawId", "type", "clientExtensionResults", "response"}));
    EXPECT_EQ(credential.value(QStringLiteral("id")), JsonValue("AQID"));
    EXPECT_EQ(credential.value(QStringLiteral("rawId")), JsonValue("AQID"));
    EXPECT_EQ(credential.value(QStringLiteral("type")), JsonValue("public-key"));
    const JsonValue response = credential.value(QStringLiteral("response"));
    EXPECT_EQ(response[QStringLiteral("clientDataJSON")], JsonValue(WindowsHello::encode(clientData.toUtf8())));
    // The bytes 255, 254 split into the six-bit groups 63, 63 and 56, giving `__4`. The standard
    // alphabet would give `//4`, so this also pins the URL-safe variant.
    EXPECT_EQ(response[QStringLiteral("signature")], JsonValue("__4"));
    // The host reports a missing user handle as an empty list, which must turn into null and not
    // into an empty string.
    EXPECT_TRUE(response[QStringLiteral("userHandle")].isNull());
}

TEST(WindowsHello, AProofWithoutItsByteListsIsRefused)
{
    const JsonObject assertion{{"rawId", bytes({1, 2, 3})}, {"authenticatorData", bytes({9})},
                               {"signature", bytes({255, 254})}, {"userHandle", JsonArray{}}};
    // Overwrites one field of a complete answer with an unusable value; the key itself stays.
    // Passing `nullptr` stores a JSON null.
    const auto without = [](JsonObject answer, const char* key, JsonValue value) {
        answer.insert(QString::fromLatin1(key), std::move(value));
        return answer;
    };
    const struct {
        const char* name;
        JsonObject answer;
        bool create;
        const char* message;
    } cases[] = {
        {"identifier as text", without(assertion, "rawId", "AQID"), false, "Expected a byte list for rawId"},
        {"no authenticator data", without(assertion, "authenticatorData", nullptr), false,
         "Expected a byte list for authenticatorData"},
        {"signature byte out of range", without(assertion, "signature", bytes({256})), false,
         "Expected a byte list for signature"},
        {"user handle as text", without(assertion, "userHandle", "dXNlcg"), false, "Expected a byte list for userHandle"},
        {"no attestation", JsonObject{{"rawId", bytes({1})}}, true, "Expected a byte list for attestationObject"},
    };
    for (const auto& c : cases) {
        FakeChannel channel;
        // The fake looks replies up by operation name, so the answer must be filed under the
        // operation this row triggers.
        channel.replies.insert(c.create ? QStringLiteral("create") : QStringLiteral("get"), ChannelReply::success(c.answer));
        WindowsHello hello(&channel);
        const JsonObject response = c.create ? registrationResponse() : assertionResponse();
        EXPECT_EQ(failureOf(hello.ceremony(QStringLiteral("op1"), kOrigin, response, c.create)),
                  QString::fromLatin1(c.message)) << c.name;
    }
}

// Covers two outcomes without a proof: a successful reply holding null, which becomes an error of
// its own, and a host failure, whose code and message must arrive unaltered.
TEST(WindowsHello, HostAnswersPassThroughUnchanged)
{
    FakeChannel channel;
    WindowsHello hello(&channel);
    channel.replies.insert(QStringLiteral("create"), ChannelReply::success(nullptr));
    EXPECT_EQ(failureOf(hello.ceremony(QStringLiteral("op"), kOrigin, registrationResponse(), true)),
              QStringLiteral("Windows Hello returned no proof"));
    // The user id `dXNlcg` from the registration options is decoded before it is sent, so the host
    // sees the four bytes of "user".
    EXPECT_EQ(channel.arguments.first()[QStringLiteral("userId")], JsonValue(bytes({'u', 's', 'e', 'r'})));

    channel.replies.insert(QStringLiteral("create"),
                           ChannelReply::failure(QStringLiteral("hello_cancelled_or_unavailable"),
                                                 QStringLiteral("Windows Hello did not complete. Use TOTP or try again.")));
    // Caught by hand because both the code and the message matter here, whereas `failureOf` is
    // only compared with a message.
    try {
        run(hello.ceremony(QStringLiteral("op"), kOrigin, registrationResponse(), true));
        ADD_FAILURE() << "the host's refusal must reach the caller";
    } catch (const ChannelError& error) {
        EXPECT_EQ(error.code(), QStringLiteral("hello_cancelled_or_unavailable"));
        EXPECT_EQ(error.message(), QStringLiteral("Windows Hello did not complete. Use TOTP or try again."));
    }
}

// Availability needs an explicit true. No channel, a channel with no prepared reply and a null
// reply all count as unavailable, and none of them may throw.
TEST(WindowsHello, AvailabilityIsFalseWithoutAnAnsweringHost)
{
    EXPECT_FALSE(run(WindowsHello(nullptr).available()));
    FakeChannel refusing;
    EXPECT_FALSE(run(WindowsHello(&refusing).available()));
    FakeChannel answering;
    answering.replies.insert(QStringLiteral("available"), ChannelReply::success(nullptr));
    EXPECT_FALSE(run(WindowsHello(&answering).available()));
    answering.replies.insert(QStringLiteral("available"), ChannelReply::success(true));
    EXPECT_TRUE(run(WindowsHello(&answering).available()));
    run(WindowsHello(nullptr).cancel(QStringLiteral("op")));  // ignored without a host
    answering.replies.insert(QStringLiteral("cancel"), ChannelReply::success(nullptr));
    run(WindowsHello(&answering).cancel(QStringLiteral("op7")));
    EXPECT_EQ(answering.arguments.last(), JsonValue("op7"));  // the operation id itself
}

TEST(WindowsHello, Base64UrlWithoutPadding)
{
    // 22 characters of six bits carry 132 bits: 16 whole bytes and four spare bits. Decoding must
    // accept this length without padding.
    EXPECT_EQ(WindowsHello::decode(QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA")).size(), 16);  // 22 characters
    EXPECT_EQ(WindowsHello::encode(QByteArray(16, '\0')), QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA"));
    // Two bytes do not fill a three-byte group, so padded base64 would end in `=` here.
    EXPECT_FALSE(WindowsHello::encode(QByteArray("ab")).contains(QLatin1Char('=')));
    EXPECT_THROW(WindowsHello::decode(QStringLiteral("not base64!")), FormatError);
}

TEST(WindowsHello, DeviceLockNoticesReachOnlyLaterListeners)
{
    FakeChannel channel;
    DeviceLocks& locks = WindowsHello::deviceLocks(&channel);
    // Asking for the channel's `DeviceLocks` must install the notice handler. The test calls that
    // handler directly below, so it stops here if there is none.
    ASSERT_TRUE(channel.notices);
    channel.notices(QStringLiteral("deviceLocked"));  // nobody listens yet
    // Flushes the first notice while nothing is connected. Left in the queue, it could be
    // delivered after the connection below and raise the count to 2.
    QCoreApplication::processEvents();
    int received = 0;
    QObject::connect(&locks, &DeviceLocks::deviceLocked, [&] { ++received; });
    channel.notices(QStringLiteral("somethingElse"));
    channel.notices(QStringLiteral("deviceLocked"));
    EXPECT_EQ(received, 0);  // delivered from the event loop
    QCoreApplication::processEvents();
    EXPECT_EQ(received, 1);
}

}  // namespace
}  // namespace quorvane::test
