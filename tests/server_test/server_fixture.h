#pragma once
// A started test server and a client that trusts it, for the server's own tests.

#include "tests/server/test_server.h"
#include "tests/server_test/https_client.h"

#include <QDateTime>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace zrtest {

// An Identity ID of the right form for seeded rows that need no keys.
inline QString seededIdentity(char fill)
{
    return QString(43, QLatin1Char(fill));
}

class ServerFixture : public ::testing::Test {
protected:
    void start(ServerOptions options = {})
    {
        client.reset();
        server = std::make_unique<TestServer>(std::move(options));
        server->start();
        client = std::make_unique<HttpsClient>(server->origin(), server->caPem());
    }
    void SetUp() override { start(); }

    // A seeded account with one device and a live session: enough for every bearer route.
    QString seededSession(const QString& identityId)
    {
        server->seed().account(identityId, QStringLiteral("root-of-") + identityId.left(4));
        server->seed().device(identityId, QStringLiteral("device-1"), QStringLiteral("certificate"));
        return server->seed().session(identityId, QStringLiteral("device-1")).accessToken;
    }

    static qint64 dateSeconds(const HttpResult& result)
    {
        // Qt reads RFC 2822 zones as numbers only, so "GMT" is spelled out for it.
        QString date = QString::fromLatin1(result.header("Date"));
        date.replace(QStringLiteral(" GMT"), QStringLiteral(" +0000"));
        return QDateTime::fromString(date, Qt::RFC2822Date).toSecsSinceEpoch();
    }

    std::unique_ptr<TestServer> server;
    std::unique_ptr<HttpsClient> client;
};

}  // namespace zrtest
