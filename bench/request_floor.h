#pragma once
// The least time a flow's server requests can take on this machine when each goes, as every
// request of the program does, through a fresh client with its own TLS handshake, one after
// another: the requests the test server logged from a sequence number on, replayed in order
// against a route that answers each at once with the bytes it answered then, each sending a body
// of the size it sent then, and reading the answer whole without decoding it. A flow's time
// beyond this floor is the client's own work and the server's.

#include "app/sync/http_client.h"
#include "tests/server/test_server.h"

#include <QElapsedTimer>

#include <QCoro/QCoroTask>

#include <cstdio>
#include <optional>
#include <utility>
#include <stdexcept>

namespace quorvane::bench {

struct RequestFloor {
    int requests = 0;
    double ms = 0;
    double sentMB = 0;
    double answeredMB = 0;

    void print(double flowMs) const
    {
        std::printf("        request floor: the flow's %d requests (%.1f MB sent, %.1f MB answered) replayed on "
                    "fresh clients with nothing done with the answers take %.0f ms, %.0f%% of the flow's %.0f ms\n",
                    requests, sentMB, answeredMB, ms, flowMs > 0 ? 100.0 * ms / flowMs : 0.0, flowMs);
    }

    // The flow's time against this floor, measured in the same run, and whether it is within `limit` times it.
    void printGoal(const char* flow, double flowMs, double limit = 1.5) const
    {
        const double ratio = ms > 0 ? flowMs / ms : 0.0;
        std::printf("goal %s at most %.1fx its request floor: %.0f ms against %.0f ms, %.2fx %s\n", flow, limit, flowMs,
                    ms, ratio, ratio <= limit ? "met" : "MISSED");
    }
};

// One request on a client of its own that is closed afterwards, as every request of the program
// goes; its status (0 without an answer) and the answer's bytes, read whole.
inline QCoro::Task<std::pair<int, QByteArray>> freshRequest(HttpClientFactory factory, QByteArray method, QUrl url,
                                                           std::optional<QByteArray> body)
{
    std::unique_ptr<HttpClient> client = factory();
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    if (body)
        headers.emplace_back("Content-Type", "application/json");
    HttpExchange& exchange = client->open(method, url, headers, std::move(body), 64 << 20);
    const HttpHead head = co_await exchange.head();
    QByteArray bytes = co_await exchange.body();
    client->close();
    co_return std::pair(head.status, std::move(bytes));
}

// Replays the requests logged with a sequence number of at least `fromSeq`; the server keeps
// serving normally meanwhile, only the replay's own route is answered from the log.
inline RequestFloor requestFloor(zrtest::TestServer& server, qint64 fromSeq)
{
    const HttpClientFactory factory = trustingHttpClientFactory(server.caPem());
    const QUrl url(server.origin() + QStringLiteral("/v1/bench-floor"));
    RequestFloor floor;
    QElapsedTimer timer;
    for (const zrtest::LoggedRequest& logged : server.inspect().requests()) {
        if (logged.seq < fromSeq)
            continue;
        const QByteArray method = QByteArray::fromStdString(logged.method);
        std::optional<QByteArray> body;
        if (method != "GET")
            body = QByteArray(logged.body.size(), ' ');
        zrtest::FaultMatch match;
        match.method = logged.method;
        match.path = "/v1/bench-floor";
        server.faults().on(match).times(1).replyRaw(200, logged.reply);
        timer.start();
        if (QCoro::waitFor(freshRequest(factory, method, url, std::move(body))).first != 200)
            throw std::runtime_error("the floor's replay got no answer");
        floor.ms += double(timer.nsecsElapsed()) / 1e6;
        ++floor.requests;
        floor.sentMB += double(logged.body.size()) / 1e6;
        floor.answeredMB += double(logged.reply.size()) / 1e6;
    }
    return floor;
}

// The sequence number the next logged request will get.
inline qint64 nextRequestSeq(zrtest::TestServer& server)
{
    const std::vector<zrtest::LoggedRequest> log = server.inspect().requests();
    return log.empty() ? 0 : log.back().seq + 1;
}

}  // namespace quorvane::bench
