// The application's side of the channel, against the real channel host with the fake
// authenticator and the fake Windows clipboard.
#include "app/core/channel_call.h"
#include "base/clock.h"
#include "host/channel_host.h"
#include "tests/host/host_fakes.h"

#include <QCoroTask>

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::host;
using namespace quorvane::test;

namespace {

// QCoro::waitFor never returns when the task throws, so tests wait on the event loop themselves.
struct Settled {
    bool done = false;
    JsonValue value;
    std::exception_ptr error;
};

QCoro::Task<> settle(QCoro::Task<JsonValue> task, std::shared_ptr<Settled> settled)
{
    try {
        settled->value = co_await task;
    } catch (...) {
        settled->error = std::current_exception();
    }
    settled->done = true;
}

JsonValue awaitValue(QCoro::Task<JsonValue> task)
{
    auto settled = std::make_shared<Settled>();
    QCoro::Task<> waiting = settle(std::move(task), settled);
    while (!settled->done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (settled->error)
        std::rethrow_exception(settled->error);
    return settled->value;
}

class ChannelCallTest : public ::testing::Test {
protected:
    ChannelCallTest()
    {
        auto authenticator = std::make_unique<FakeAuthenticator>();
        m_authenticator = authenticator.get();
        HostServices services;
        services.ceremonies = std::move(authenticator);
        services.clipboard = std::make_unique<FakeClipboard>();
        services.clipboardTimer = std::make_unique<RecordingTimer>();
        m_host = std::make_unique<ChannelHost>(std::move(services), m_clock, 77);
    }
    ~ChannelCallTest() override { m_host->shutdown(); }

    static JsonObject getArguments(const QString& operationId)
    {
        return JsonObject{{QStringLiteral("operationId"), operationId},
                          {QStringLiteral("rpId"), QStringLiteral("vault.example")},
                          {QStringLiteral("clientDataJSON"), channelBytes("{}")},
                          {QStringLiteral("credentialId"), channelBytes("id")}};
    }

    // The error a call ends with, as "<kind>:<code>:<message>".
    QString failureOf(HostChannel* channel, const QString& method, const JsonValue& argument = nullptr)
    {
        try {
            awaitValue(channelCall(channel, method, argument));
        } catch (const ChannelError& error) {
            return QStringLiteral("error:%1:%2").arg(error.code(), error.text());
        } catch (const ChannelMissing&) {
            return QStringLiteral("missing");
        }
        return QStringLiteral("none");
    }

    ManualClock m_clock;
    FakeAuthenticator* m_authenticator = nullptr;
    std::unique_ptr<ChannelHost> m_host;
};

TEST_F(ChannelCallTest, AnImmediateReplyGivesItsValue)
{
    EXPECT_EQ(awaitValue(channelCall(m_host.get(), QStringLiteral("windowHandle"))), JsonValue(77));
    EXPECT_EQ(awaitValue(channelCall(m_host.get(), QStringLiteral("available"))), JsonValue(true));
}

TEST_F(ChannelCallTest, ALaterReplyResumesTheWaitingTask)
{
    auto task = channelCall(m_host.get(), QStringLiteral("get"), getArguments(QStringLiteral("op")));
    m_authenticator->waitUntilRunning();
    m_authenticator->finish({CeremonyStatus::Completed, {{"rawId", {5}}, {"userHandle", {}}}});
    const JsonValue result = awaitValue(std::move(task));
    EXPECT_EQ(result["rawId"], channelBytes("\x05"));
    EXPECT_EQ(result["userHandle"], JsonValue(JsonArray{}));
}

TEST_F(ChannelCallTest, FailuresBecomeExceptions)
{
    struct Case {
        const char* name;
        HostChannel* channel;
        const char* method;
        JsonValue argument;
        QString expected;
    };
    const Case cases[] = {
        {"error answer", m_host.get(), "secureClipboard", JsonObject{},
         QStringLiteral("error:hello_invalid_request:Invalid Windows Hello request")},
        {"unknown method", m_host.get(), "paste", nullptr, QStringLiteral("missing")},
        {"no host at all", nullptr, "available", nullptr, QStringLiteral("missing")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf(c.channel, QString::fromLatin1(c.method), c.argument), c.expected);
    }
}

TEST_F(ChannelCallTest, AWaitingCeremonyLearnsOfBusyCancelAndWindowClose)
{
    auto first = channelCall(m_host.get(), QStringLiteral("get"), getArguments(QStringLiteral("first")));
    m_authenticator->waitUntilRunning();
    EXPECT_EQ(failureOf(m_host.get(), QStringLiteral("get"), getArguments(QStringLiteral("second"))),
              QStringLiteral("error:hello_busy:Another Windows Hello request is active"));

    awaitValue(channelCall(m_host.get(), QStringLiteral("cancel"), QStringLiteral("first")));
    try {
        awaitValue(std::move(first));
        FAIL() << "a cancelled ceremony gives no value";
    } catch (const ChannelError& error) {
        EXPECT_EQ(error.code(), QStringLiteral("hello_cancelled_or_unavailable"));
    }

    auto third = channelCall(m_host.get(), QStringLiteral("get"), getArguments(QStringLiteral("third")));
    m_authenticator->waitUntilRunning();
    m_host->shutdown();
    try {
        awaitValue(std::move(third));
        FAIL() << "the window closed";
    } catch (const ChannelError& error) {
        EXPECT_EQ(error.code(), QStringLiteral("hello_cancelled"));
        EXPECT_EQ(error.text(), QStringLiteral("Window closed"));
    }
}

}  // namespace
