#include "base/clock.h"
#include "host/channel_host.h"
#include "tests/host/host_fakes.h"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::host;
using namespace quorvane::test;

namespace {

constexpr qint64 kWindowHandle = 0x1234;

// The channel host over the fake authenticator, the fake Windows clipboard and a manual clock.
class ChannelHostTest : public ::testing::Test {
protected:
    ChannelHostTest() { makeHost(); }

    ~ChannelHostTest() override
    {
        // A test that left a ceremony running must not leave its worker blocked.
        if (m_host)
            m_host->shutdown();
    }

    // A fresh host whose clipboard already holds another program's text.
    void makeHost()
    {
        if (m_host)
            m_host->shutdown();
        auto authenticator = std::make_unique<FakeAuthenticator>();
        auto clipboard = std::make_unique<FakeClipboard>();
        auto timer = std::make_unique<RecordingTimer>();
        m_authenticator = authenticator.get();
        m_clipboard = clipboard.get();
        m_timer = timer.get();
        m_clipboard->otherProgramCopies(u"earlier text");
        HostServices services;
        services.ceremonies = std::move(authenticator);
        services.clipboard = std::move(clipboard);
        services.clipboardTimer = std::move(timer);
        m_host = std::make_unique<ChannelHost>(std::move(services), m_clock, kWindowHandle);
        m_notices.clear();
        m_host->setNoticeHandler([this](const QString& notice) { m_notices.append(notice); });
    }

    ChannelReply callNow(const QString& method, const JsonValue& argument = nullptr)
    {
        ReplyBox box;
        m_host->call(method, argument, box.handler());
        EXPECT_EQ(box.replies.size(), 1u) << qPrintable(method) << " must be answered at once";
        return box.replies.empty() ? ChannelReply{} : box.replies.front();
    }

    ChannelReply copySecret(const QString& text, qint64 seconds = 30)
    {
        return callNow(QStringLiteral("secureClipboard"),
                       JsonObject{{QStringLiteral("text"), text}, {QStringLiteral("clearAfterSeconds"), seconds}});
    }

    // The timer fires after `seconds` have passed.
    void passSeconds(qint64 seconds)
    {
        m_clock.advanceMs(seconds * 1000);
        m_timer->fire();
    }

    static JsonObject createArguments(const QString& operationId = QStringLiteral("op-1"))
    {
        return JsonObject{
            {QStringLiteral("operationId"), operationId},
            {QStringLiteral("rpId"), QStringLiteral("vault.example")},
            {QStringLiteral("clientDataJSON"), channelBytes(QByteArray("{\"type\":\"webauthn.create\"}"))},
            {QStringLiteral("userId"), channelBytes(QByteArray(16, '\x07'))},
            {QStringLiteral("userName"), QStringLiteral("ada")},
            {QStringLiteral("displayName"), QStringLiteral("Ada")},
            {QStringLiteral("excludeCredentials"), JsonArray{channelBytes(QByteArray("old"))}},
        };
    }

    static JsonObject getArguments(const QString& operationId = QStringLiteral("op-1"))
    {
        return JsonObject{
            {QStringLiteral("operationId"), operationId},
            {QStringLiteral("rpId"), QStringLiteral("vault.example")},
            {QStringLiteral("clientDataJSON"), channelBytes(QByteArray("{\"type\":\"webauthn.get\"}"))},
            {QStringLiteral("credentialId"), channelBytes(QByteArray(32, '\x2a'))},
        };
    }

    static CeremonyOutcome registration()
    {
        return {CeremonyStatus::Completed, {{"rawId", {1, 2, 3}}, {"attestationObject", {9, 9}}}};
    }

    static void expectError(const ChannelReply& reply, const char* code, const char* message)
    {
        EXPECT_FALSE(reply.ok);
        EXPECT_FALSE(reply.notImplemented);
        EXPECT_EQ(reply.code, QString::fromLatin1(code));
        EXPECT_EQ(reply.message, QString::fromLatin1(message));
    }

    ManualClock m_clock;
    FakeAuthenticator* m_authenticator = nullptr;
    FakeClipboard* m_clipboard = nullptr;
    RecordingTimer* m_timer = nullptr;
    std::unique_ptr<ChannelHost> m_host;
    QStringList m_notices;
};

// --- protected clipboard ---------------------------------------------------------------------

struct ClipboardCase {
    const char* name;
    JsonValue argument;
    bool accepted;
};

TEST_F(ChannelHostTest, SecureClipboardChecksItsArguments)
{
    const QString largest(kMaxClipboardUnits, QLatin1Char('x'));
    const QString tooLarge(kMaxClipboardUnits + 1, QLatin1Char('x'));
    const QString loneSurrogate = QStringLiteral("pw") + QChar(0xD800);
    auto arguments = [](JsonValue text, JsonValue seconds) {
        return JsonValue(JsonObject{{QStringLiteral("text"), std::move(text)},
                                    {QStringLiteral("clearAfterSeconds"), std::move(seconds)}});
    };
    const ClipboardCase cases[] = {
        {"0 seconds", arguments(QStringLiteral("pw"), 0), false},
        {"1 second", arguments(QStringLiteral("pw"), 1), true},
        {"300 seconds", arguments(QStringLiteral("pw"), 300), true},
        {"301 seconds", arguments(QStringLiteral("pw"), 301), false},
        {"negative seconds", arguments(QStringLiteral("pw"), -5), false},
        {"seconds as text", arguments(QStringLiteral("pw"), QStringLiteral("30")), false},
        {"seconds as a real", arguments(QStringLiteral("pw"), 30.0), false},
        {"seconds missing", JsonObject{{QStringLiteral("text"), QStringLiteral("pw")}}, false},
        {"empty text", arguments(QString(), 30), false},
        {"text not a text", arguments(42, 30), false},
        {"largest text", arguments(largest, 30), true},
        {"one unit too many", arguments(tooLarge, 30), false},
        {"unpaired surrogate", arguments(loneSurrogate, 30), false},
        {"argument not a map", JsonValue(QStringLiteral("pw")), false},
        {"no argument", JsonValue(), false},
    };
    for (const ClipboardCase& c : cases) {
        SCOPED_TRACE(c.name);
        makeHost();
        const ChannelReply reply = callNow(QStringLiteral("secureClipboard"), c.argument);
        if (c.accepted) {
            EXPECT_TRUE(reply.ok);
            EXPECT_TRUE(reply.value.isNull());
            EXPECT_EQ(text16(m_clipboard->text), c.argument["text"].toText());
            EXPECT_TRUE(m_clipboard->protectionHints);
            EXPECT_TRUE(m_timer->active);
            EXPECT_EQ(m_timer->periodMs, c.argument["clearAfterSeconds"].toInteger() * 1000);
        } else {
            expectError(reply, channel_errors::kInvalidRequest, channel_errors::kInvalidRequestMessage);
            EXPECT_EQ(m_clipboard->text, u"earlier text");
            EXPECT_FALSE(m_host->clipboardOutstanding());
            EXPECT_FALSE(m_timer->active);
        }
        EXPECT_FALSE(m_clipboard->isOpen);
    }
}

TEST_F(ChannelHostTest, SecureClipboardFailsWhenTheClipboardRefuses)
{
    struct Case {
        const char* name;
        void (*refuse)(FakeClipboard&, RecordingTimer&);
        const char16_t* leftInClipboard;
    };
    const Case cases[] = {
        {"held open by another program", [](FakeClipboard& c, RecordingTimer&) { c.heldOpenByOther = true; },
         u"earlier text"},
        {"cannot be emptied", [](FakeClipboard& c, RecordingTimer&) { c.refuseEmpty = true; }, u"earlier text"},
        {"refuses the data", [](FakeClipboard& c, RecordingTimer&) { c.refuseData = true; }, u""},
        {"timer cannot start", [](FakeClipboard&, RecordingTimer& t) { t.refuseStart = true; }, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeHost();
        c.refuse(*m_clipboard, *m_timer);
        expectError(copySecret(QStringLiteral("hunter2")), channel_errors::kInvalidRequest,
                    channel_errors::kInvalidRequestMessage);
        EXPECT_EQ(m_clipboard->text, c.leftInClipboard);
        EXPECT_FALSE(m_clipboard->isOpen);
        EXPECT_FALSE(m_host->clipboardOutstanding());
    }
}

TEST_F(ChannelHostTest, ExpiryEmptiesTheProtectedValueOnceItsPeriodHasPassed)
{
    ASSERT_TRUE(copySecret(QStringLiteral("hunter2"), 30).ok);

    passSeconds(29);  // a tick that comes early changes nothing
    EXPECT_EQ(m_clipboard->text, u"hunter2");
    EXPECT_TRUE(m_timer->active);

    passSeconds(1);
    EXPECT_EQ(m_clipboard->text, u"");
    EXPECT_FALSE(m_host->clipboardOutstanding());
    EXPECT_FALSE(m_timer->active);
}

TEST_F(ChannelHostTest, ExpiryLeavesAnotherProgramsNewerContentAlone)
{
    ASSERT_TRUE(copySecret(QStringLiteral("hunter2"), 30).ok);
    m_clipboard->otherProgramCopies(u"shopping list");

    passSeconds(30);
    EXPECT_EQ(m_clipboard->text, u"shopping list");
    EXPECT_EQ(m_clipboard->owner, FakeClipboard::Owner::OtherProgram);
    EXPECT_FALSE(m_host->clipboardOutstanding());
    EXPECT_FALSE(m_timer->active);
}

TEST_F(ChannelHostTest, ExpiryRetriesEveryPeriodWhileTheClipboardIsBusy)
{
    ASSERT_TRUE(copySecret(QStringLiteral("hunter2"), 10).ok);
    m_clipboard->heldOpenByOther = true;

    passSeconds(10);
    EXPECT_EQ(m_clipboard->text, u"hunter2");
    EXPECT_TRUE(m_host->clipboardOutstanding());
    EXPECT_TRUE(m_timer->active);

    m_clipboard->heldOpenByOther = false;
    passSeconds(5);  // not yet a full period after the failed try
    EXPECT_EQ(m_clipboard->text, u"hunter2");
    passSeconds(5);
    EXPECT_EQ(m_clipboard->text, u"");
    EXPECT_FALSE(m_timer->active);
}

TEST_F(ChannelHostTest, ASecondCopyReplacesTheFirstAndRestartsThePeriod)
{
    ASSERT_TRUE(copySecret(QStringLiteral("first"), 30).ok);
    m_clock.advanceMs(20'000);
    ASSERT_TRUE(copySecret(QStringLiteral("second"), 30).ok);
    EXPECT_EQ(m_clipboard->text, u"second");

    passSeconds(20);
    EXPECT_EQ(m_clipboard->text, u"second");
    passSeconds(10);
    EXPECT_EQ(m_clipboard->text, u"");
}

TEST_F(ChannelHostTest, ClearSecureClipboardEmptiesOnlyTheHostsOwnValue)
{
    // Nothing outstanding: the other program's text stays.
    EXPECT_TRUE(callNow(QStringLiteral("clearSecureClipboard")).ok);
    EXPECT_EQ(m_clipboard->text, u"earlier text");

    ASSERT_TRUE(copySecret(QStringLiteral("hunter2")).ok);
    const ChannelReply reply = callNow(QStringLiteral("clearSecureClipboard"));
    EXPECT_TRUE(reply.ok);
    EXPECT_TRUE(reply.value.isNull());
    EXPECT_EQ(m_clipboard->text, u"");
    EXPECT_FALSE(m_timer->active);
}

// --- session lock ----------------------------------------------------------------------------

TEST_F(ChannelHostTest, SessionLockClearsTheClipboardCancelsTheCeremonyAndNotifies)
{
    ASSERT_TRUE(copySecret(QStringLiteral("hunter2")).ok);
    ReplyBox ceremony;
    m_host->call(QStringLiteral("get"), getArguments(), ceremony.handler());
    m_authenticator->waitUntilRunning();

    m_host->sessionLocked();

    EXPECT_EQ(m_clipboard->text, u"");
    EXPECT_EQ(m_notices, QStringList{QStringLiteral("deviceLocked")});
    EXPECT_EQ(m_authenticator->cancels(), 1);
    ceremony.waitFor(1);
    expectError(ceremony.replies.front(), channel_errors::kNotCompleted, channel_errors::kNotCompletedMessage);
}

TEST_F(ChannelHostTest, SessionLockNotifiesAlsoWithNothingOutstanding)
{
    m_host->sessionLocked();
    m_host->sessionLocked();
    EXPECT_EQ(m_notices, (QStringList{QStringLiteral("deviceLocked"), QStringLiteral("deviceLocked")}));
    EXPECT_EQ(m_clipboard->text, u"earlier text");
    EXPECT_EQ(m_authenticator->cancels(), 0);
}

// --- ceremonies ------------------------------------------------------------------------------

TEST_F(ChannelHostTest, ACeremonyAnswersWithTheAuthenticatorsByteLists)
{
    ReplyBox box;
    m_host->call(QStringLiteral("create"), createArguments(), box.handler());
    EXPECT_TRUE(box.replies.empty()) << "the reply waits for the ceremony";
    m_authenticator->waitUntilRunning();
    m_authenticator->finish(registration());
    box.waitFor(1);

    const ChannelReply& reply = box.replies.front();
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.value["rawId"], channelBytes(QByteArray("\x01\x02\x03")));
    EXPECT_EQ(reply.value["attestationObject"], channelBytes(QByteArray("\x09\x09")));

    const CeremonyRequest request = m_authenticator->requests().front();
    EXPECT_EQ(request.kind, CeremonyKind::Create);
    EXPECT_EQ(request.rpId, u"vault.example");
    EXPECT_EQ(request.userId, Bytes(16, 7));
    EXPECT_EQ(request.userName, u"ada");
    EXPECT_EQ(request.displayName, u"Ada");
    ASSERT_EQ(request.excludeCredentials.size(), 1u);
    EXPECT_EQ(request.excludeCredentials.front(), (Bytes{'o', 'l', 'd'}));
    EXPECT_FALSE(m_host->ceremonyRunning());
}

TEST_F(ChannelHostTest, ASecondCeremonyIsRefusedAsBusyWhileTheFirstCompletes)
{
    ReplyBox first;
    m_host->call(QStringLiteral("create"), createArguments(QStringLiteral("first")), first.handler());
    m_authenticator->waitUntilRunning();

    expectError(callNow(QStringLiteral("get"), getArguments(QStringLiteral("second"))), channel_errors::kBusy,
                channel_errors::kBusyMessage);
    expectError(callNow(QStringLiteral("create"), createArguments(QStringLiteral("third"))), channel_errors::kBusy,
                channel_errors::kBusyMessage);

    m_authenticator->finish(registration());
    first.waitFor(1);
    EXPECT_TRUE(first.replies.front().ok);
    EXPECT_EQ(m_authenticator->requests().size(), 1u);

    // Idle again: the next ceremony is accepted.
    m_authenticator->immediateOutcome = CeremonyOutcome{CeremonyStatus::NotCompleted, {}};
    ReplyBox next;
    m_host->call(QStringLiteral("get"), getArguments(), next.handler());
    next.waitFor(1);
    expectError(next.replies.front(), channel_errors::kNotCompleted, channel_errors::kNotCompletedMessage);
}

TEST_F(ChannelHostTest, CancelEndsOnlyTheCeremonyItNames)
{
    // Nothing running: success whatever the argument.
    EXPECT_TRUE(callNow(QStringLiteral("cancel"), QStringLiteral("op-1")).ok);
    EXPECT_TRUE(callNow(QStringLiteral("cancel"), 7).ok);

    ReplyBox ceremony;
    m_host->call(QStringLiteral("get"), getArguments(QStringLiteral("op-1")), ceremony.handler());
    m_authenticator->waitUntilRunning();

    const ChannelReply other = callNow(QStringLiteral("cancel"), QStringLiteral("op-2"));
    EXPECT_TRUE(other.ok);
    EXPECT_TRUE(other.value.isNull());
    EXPECT_TRUE(callNow(QStringLiteral("cancel"), QStringLiteral("op-")).ok);
    EXPECT_TRUE(callNow(QStringLiteral("cancel")).ok);
    expectError(callNow(QStringLiteral("cancel"), 1), channel_errors::kInvalidRequest,
                channel_errors::kInvalidRequestMessage);
    EXPECT_EQ(m_authenticator->cancels(), 0);
    EXPECT_TRUE(ceremony.replies.empty());

    EXPECT_TRUE(callNow(QStringLiteral("cancel"), QStringLiteral("op-1")).ok);
    EXPECT_EQ(m_authenticator->cancels(), 1);
    ceremony.waitFor(1);
    expectError(ceremony.replies.front(), channel_errors::kNotCompleted, channel_errors::kNotCompletedMessage);

    // A second cancel of the finished operation does nothing.
    EXPECT_TRUE(callNow(QStringLiteral("cancel"), QStringLiteral("op-1")).ok);
    EXPECT_EQ(m_authenticator->cancels(), 1);
}

struct CeremonyInputCase {
    const char* name;
    const char* method;
    const char* key;
    JsonValue value;  // null: the key is removed
    bool proceeds;
};

TEST_F(ChannelHostTest, CeremonyInputLimitsAreCheckedOnTheWorker)
{
    const CeremonyInputCase cases[] = {
        {"64-byte user id", "create", "userId", channelBytes(QByteArray(64, 'u')), true},
        {"65-byte user id", "create", "userId", channelBytes(QByteArray(65, 'u')), false},
        {"empty user id", "create", "userId", channelBytes(QByteArray()), false},
        {"user id with a value over 255", "create", "userId", JsonArray{1, 256}, false},
        {"user id with a negative value", "create", "userId", JsonArray{1, -1}, false},
        {"user id with a fraction", "create", "userId", JsonArray{1, 2.5}, false},
        {"user id as text", "create", "userId", QStringLiteral("dXNlcg"), false},
        {"8192-byte client data", "create", "clientDataJSON", channelBytes(QByteArray(8192, 'c')), true},
        {"8193-byte client data", "create", "clientDataJSON", channelBytes(QByteArray(8193, 'c')), false},
        {"empty client data", "get", "clientDataJSON", channelBytes(QByteArray()), false},
        {"4096-byte credential id", "get", "credentialId", channelBytes(QByteArray(4096, 'i')), true},
        {"4097-byte credential id", "get", "credentialId", channelBytes(QByteArray(4097, 'i')), false},
        {"no credential id", "get", "credentialId", JsonValue(), false},
        {"no exclusion list", "create", "excludeCredentials", JsonValue(), false},
        {"empty exclusion list", "create", "excludeCredentials", JsonArray{}, true},
        {"empty relying party", "get", "rpId", QString(), false},
        {"relying party with an unpaired surrogate", "get", "rpId", QStringLiteral("example.com") + QChar(0xDC00), false},
        {"user name with an unpaired surrogate", "create", "userName", QStringLiteral("ann") + QChar(0xD800), false},
        {"an excluded credential that is not a byte list", "create", "excludeCredentials", JsonArray{QStringLiteral("AQID")}, false},
        {"empty user name", "create", "userName", QString(), false},
        {"no display name", "create", "displayName", JsonValue(), false},
    };
    for (const CeremonyInputCase& c : cases) {
        SCOPED_TRACE(c.name);
        makeHost();
        m_authenticator->immediateOutcome = registration();
        const bool create = QLatin1String(c.method) == QLatin1String("create");
        JsonObject arguments = create ? createArguments() : getArguments();
        if (c.value.isNull())
            arguments.remove(QString::fromLatin1(c.key));
        else
            arguments.insert(QString::fromLatin1(c.key), c.value);

        ReplyBox box;
        m_host->call(QString::fromLatin1(c.method), arguments, box.handler());
        box.waitFor(1);
        if (c.proceeds) {
            EXPECT_TRUE(box.replies.front().ok);
            EXPECT_EQ(m_authenticator->requests().size(), 1u);
        } else {
            expectError(box.replies.front(), channel_errors::kFailed, channel_errors::kNotCompletedMessage);
            EXPECT_TRUE(m_authenticator->requests().empty());
        }
    }
}

TEST_F(ChannelHostTest, MalformedCeremonyCallsAreRefusedBeforeAWorkerStarts)
{
    JsonObject withoutId = createArguments();
    withoutId.remove(QStringLiteral("operationId"));
    JsonObject numericId = getArguments();
    numericId.insert(QStringLiteral("operationId"), 5);
    const std::pair<const char*, JsonValue> cases[] = {
        {"create", withoutId},
        {"get", numericId},
        {"create", JsonValue(QStringLiteral("op-1"))},
        {"get", JsonValue()},
    };
    for (const auto& [method, argument] : cases) {
        SCOPED_TRACE(method);
        expectError(callNow(QString::fromLatin1(method), argument), channel_errors::kInvalidRequest,
                    channel_errors::kInvalidRequestMessage);
        EXPECT_FALSE(m_host->ceremonyRunning());
    }
    EXPECT_TRUE(m_authenticator->requests().empty());
}

TEST_F(ChannelHostTest, OutcomesOfTheAuthenticatorBecomeTheirReplies)
{
    struct Case {
        const char* name;
        CeremonyOutcome outcome;
        const char* code;  // nullptr: success
    };
    const Case cases[] = {
        {"assertion", {CeremonyStatus::Completed, {{"rawId", {1}}, {"authenticatorData", {2}}, {"signature", {3}}, {"userHandle", {}}}}, nullptr},
        {"user dismissed the prompt", {CeremonyStatus::NotCompleted, {}}, channel_errors::kNotCompleted},
        {"result could not be taken over", {CeremonyStatus::Failed, {}}, channel_errors::kFailed},
        {"result over the cap", {CeremonyStatus::Completed, {{"rawId", Bytes(kMaxResultBytes + 1, 0)}}}, channel_errors::kFailed},
        {"result at the cap", {CeremonyStatus::Completed, {{"rawId", Bytes(kMaxResultBytes, 0)}}}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeHost();
        m_authenticator->immediateOutcome = c.outcome;
        ReplyBox box;
        m_host->call(QStringLiteral("get"), getArguments(), box.handler());
        box.waitFor(1);
        const ChannelReply& reply = box.replies.front();
        if (!c.code) {
            ASSERT_TRUE(reply.ok);
            EXPECT_EQ(reply.value.toObject().keys().size(), static_cast<qsizetype>(c.outcome.results.size()));
            EXPECT_EQ(reply.value["rawId"].toList().size(), static_cast<qsizetype>(c.outcome.results.front().second.size()));
        } else {
            expectError(reply, c.code, channel_errors::kNotCompletedMessage);
        }
    }
}

TEST_F(ChannelHostTest, AvailabilityAndStartFailuresOfTheAuthenticator)
{
    EXPECT_EQ(callNow(QStringLiteral("available")).value, JsonValue(true));
    m_authenticator->platformAuthenticator = false;
    EXPECT_EQ(callNow(QStringLiteral("available")).value, JsonValue(false));

    m_authenticator->cancellationIdsAvailable = false;
    expectError(callNow(QStringLiteral("create"), createArguments()), channel_errors::kUnavailable,
                channel_errors::kCannotStartMessage);

    m_authenticator->usableLibrary = false;
    m_authenticator->platformAuthenticator = true;
    EXPECT_EQ(callNow(QStringLiteral("available")).value, JsonValue(false));
    expectError(callNow(QStringLiteral("get"), getArguments()), channel_errors::kUnavailable,
                channel_errors::kUnavailableMessage);
    EXPECT_TRUE(m_authenticator->requests().empty());
}

TEST_F(ChannelHostTest, WithoutAPlatformAuthenticatorOnlyCeremoniesAreRefused)
{
    ManualClock clock;
    HostServices services;
    services.ceremonies = std::make_unique<NoCeremonyRunner>();
    auto clipboard = std::make_unique<FakeClipboard>();
    FakeClipboard* board = clipboard.get();
    services.clipboard = std::move(clipboard);
    services.clipboardTimer = std::make_unique<RecordingTimer>();
    ChannelHost host(std::move(services), clock, kWindowHandle);

    std::vector<ChannelReply> replies;
    auto collect = [&replies](ChannelReply reply) { replies.push_back(std::move(reply)); };
    host.call(QStringLiteral("available"), nullptr, collect);
    host.call(QStringLiteral("create"), createArguments(), collect);
    host.call(QStringLiteral("get"), getArguments(), collect);
    host.call(QStringLiteral("windowHandle"), nullptr, collect);
    host.call(QStringLiteral("secureClipboard"),
              JsonObject{{QStringLiteral("text"), QStringLiteral("pw")}, {QStringLiteral("clearAfterSeconds"), 30}},
              collect);
    ASSERT_EQ(replies.size(), 5u);
    EXPECT_EQ(replies[0].value, JsonValue(false));
    expectError(replies[1], channel_errors::kUnavailable, channel_errors::kUnavailableMessage);
    expectError(replies[2], channel_errors::kUnavailable, channel_errors::kUnavailableMessage);
    EXPECT_EQ(replies[3].value, JsonValue(kWindowHandle));
    EXPECT_TRUE(replies[4].ok);
    EXPECT_EQ(board->text, u"pw");
}

// --- unknown methods and the window going away ----------------------------------------------

TEST_F(ChannelHostTest, AnUnknownMethodIsNotImplemented)
{
    for (const char* method : {"paste", "Available", "deviceLocked", ""}) {
        SCOPED_TRACE(method);
        const ChannelReply reply = callNow(QString::fromLatin1(method), JsonObject{});
        EXPECT_FALSE(reply.ok);
        EXPECT_TRUE(reply.notImplemented);
    }
}

TEST_F(ChannelHostTest, AReplyHandlerThatThrowsIsStillAnsweredOnlyOnce)
{
    int answers = 0;
    auto throwing = [&answers](ChannelReply) {
        ++answers;
        throw std::runtime_error("handler failed");
    };
    EXPECT_THROW(m_host->call(QStringLiteral("available"), nullptr, throwing), std::runtime_error);
    EXPECT_THROW(m_host->call(QStringLiteral("create"), JsonObject{}, throwing), std::runtime_error);
    EXPECT_EQ(answers, 2);
}

TEST_F(ChannelHostTest, ShutdownAnswersThePendingCallAndClearsTheClipboard)
{
    ASSERT_TRUE(copySecret(QStringLiteral("hunter2")).ok);
    ReplyBox ceremony;
    m_host->call(QStringLiteral("create"), createArguments(), ceremony.handler());
    m_authenticator->waitUntilRunning();

    m_host->windowClosing();
    EXPECT_EQ(m_clipboard->text, u"") << "the value goes before the window does";
    EXPECT_TRUE(ceremony.replies.empty());

    m_host->shutdown();
    ASSERT_EQ(ceremony.replies.size(), 1u) << "answered without waiting for the event loop";
    expectError(ceremony.replies.front(), channel_errors::kCancelled, channel_errors::kWindowClosedMessage);
    EXPECT_EQ(m_authenticator->cancels(), 1);
    EXPECT_FALSE(m_timer->active);

    // The completion the worker posted is not answered a second time, later calls find no host,
    // and no notice reaches the application any more.
    QCoreApplication::processEvents();
    EXPECT_EQ(ceremony.replies.size(), 1u);
    EXPECT_TRUE(callNow(QStringLiteral("available")).notImplemented);
    m_host->sessionLocked();
    EXPECT_TRUE(m_notices.isEmpty());
}

TEST_F(ChannelHostTest, ShutdownLeavesAnotherProgramsClipboardAlone)
{
    ASSERT_TRUE(copySecret(QStringLiteral("hunter2")).ok);
    m_clipboard->otherProgramCopies(u"shopping list");
    m_host->shutdown();
    EXPECT_EQ(m_clipboard->text, u"shopping list");
}

}  // namespace
