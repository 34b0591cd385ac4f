// The client of one server request, over real TLS on loopback: against the test server, that each
// request has a TCP connection and a full handshake of its own; against a scripted TLS peer, how
// an answer's bytes are framed and refused, what a request may carry, the phase time-outs, and
// that the connection closes as soon as the answer is whole.

#include "app/sync/http_client.h"
#include "base/errors.h"
#include "tests/server/test_pki.h"
#include "tests/server/test_server.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <functional>
#include <set>

namespace quorvane::test {
namespace {

// Sends single HTTPS requests with the client and reduces each exchange to a status, a body and a
// failure sentence for the tests to compare. Most tests use a scripted TLS peer in the same
// thread: it gathers a request, counts it, then sends fixed bytes or stays silent, and closes or
// holds the connection. Client and peer both live off the event loop, so a waiting test must keep
// events running, through QCoro::waitFor or waitUntil. The client hands out exchanges by
// reference, so the tests keep it until the exchange is done.
struct Result {
    int status = 0;
    QByteArray body;
    QString failure;  // "" when the whole answer arrived
};

// Awaits the head before the body and turns a StateError into a value. When the body fails, the
// status read before it stays in the result.
QCoro::Task<Result> exchange(HttpExchange* call)
{
    Result result;
    try {
        result.status = (co_await call->head()).status;
        result.body = co_await call->body();
    } catch (const StateError& failure) {
        result.failure = failure.message();
    }
    co_return result;
}

// The client must still exist while the exchange runs; a temporary passed as *factory() does, as
// it lives to the end of the caller's full expression. The default limit is 1 << 20 = 1,048,576
// bytes.
Result run(HttpClient& client, const QUrl& url, const QByteArray& method = "GET",
           std::optional<QByteArray> body = std::nullopt, qint64 maxBodyBytes = 1 << 20, BodyUse use = BodyUse::Keep)
{
    HttpExchange& call = client.open(method, url, {}, std::move(body), maxBodyBytes, use);
    Result result = QCoro::waitFor(exchange(&call));
    client.close();
    return result;
}

// Lets a test go on while the exchange runs. The result is written through the pointer when the
// exchange ends, so both the result and the client must outlive the task.
QCoro::Task<> collect(HttpExchange* call, std::optional<Result>* result)
{
    *result = co_await exchange(call);
}

// Runs the event loop in slices of at most 20 ms, for up to ten seconds, since client and peer
// make progress only through events. ASSERT_TRUE leaves just this helper, not the calling test, so
// a caller that goes on to use what it waited for has to check it again.
void waitUntil(const std::function<bool()>& done)
{
    QDeadlineTimer deadline(10'000);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(done());
}

QByteArray pem(int (*write)(BIO*, void*), void* object)
{
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio, object);
    char* data = nullptr;
    // data points into the BIO's own memory; the bytes are copied into the QByteArray before
    // BIO_free releases them.
    const long size = BIO_get_mem_data(bio, &data);
    QByteArray out(data, size);
    BIO_free(bio);
    return out;
}

int writeCertificate(BIO* bio, void* certificate)
{
    return PEM_write_bio_X509(bio, static_cast<X509*>(certificate));
}

int writeKey(BIO* bio, void* key)
{
    return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(key), nullptr, nullptr, 0, nullptr, nullptr);
}

// A TLS server on loopback that reads one request head (and the body its length announces) per
// connection and answers with the bytes it is given, then does what `after` says. It sees every
// byte the client sends and when the client drops the connection.
class ScriptedPeer : public QObject {
public:
    // Close ends the connection after the answer, which also marks the end of a body without a
    // length. Hold leaves it open, so that the client has to end it.
    enum class After { Close, Hold };

    ScriptedPeer()
    {
        const zrtest::TestPki pki = zrtest::makeTestPki();
        caPem = pki.caPem;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(QSslCertificate(pem(&writeCertificate, pki.serverCertificate.get())));
        tls.setPrivateKey(QSslKey(pem(&writeKey, pki.serverKey.get()), QSsl::Ec));
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        m_server.setSslConfiguration(tls);
        // QSslServer offers a connection only after the TLS handshake, so a client that turns the
        // certificate down never gets as far as accept.
        QObject::connect(&m_server, &QSslServer::pendingConnectionAvailable, this, [this] { accept(); });
        if (!m_server.listen(QHostAddress::LocalHost))
            throw std::runtime_error("the scripted peer could not listen");
    }

    QUrl url(const QString& path = QStringLiteral("/x")) const
    {
        return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
    }

    // The answer to the next requests; empty: none is ever sent.
    QByteArray answer;
    After after = After::Close;
    QByteArray caPem;
    // The last complete request with every byte that had arrived by then, so an exact comparison
    // also shows bytes sent beyond the announced body.
    QByteArray received;
    int requests = 0;
    int open = 0;

private:
    void accept()
    {
        while (QSslSocket* socket = qobject_cast<QSslSocket*>(m_server.nextPendingConnection())) {
            ++open;
            socket->setParent(this);
            QObject::connect(socket, &QSslSocket::readyRead, this, [this, socket] { read(socket); });
            QObject::connect(socket, &QSslSocket::disconnected, this, [this, socket] {
                --open;
                // Deleted later, because the socket is still emitting the signal that this code
                // answers.
                socket->deleteLater();
            });
        }
    }

    void read(QSslSocket* socket)
    {
        QByteArray& in = m_pending[socket];
        in += socket->readAll();
        const qsizetype end = in.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        qsizetype length = 0;
        for (const QByteArray& line : in.left(end).split('\n')) {
            // 15 is the length of content-length and its colon; trimmed also takes off the
            // carriage return that splitting at line feeds leaves behind.
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        }
        // end is where the four bytes that close the head begin. A request without a length header
        // has length 0 and is complete with its head; anything shorter waits for the next read.
        if (in.size() < end + 4 + length)
            return;
        received = in;
        in.clear();
        ++requests;
        // The request is counted above even when nothing is answered, so a test can wait for it to
        // arrive and then let it hang. The connection stays open here whatever after says.
        if (answer.isEmpty())
            return;
        socket->write(answer);
        // Qt sends what is still to be written before it closes, so the answer is not cut short.
        if (after == After::Close)
            socket->disconnectFromHost();
    }

    QSslServer m_server;
    std::map<QSslSocket*, QByteArray> m_pending;
};

HttpClientFactory trusting(const ScriptedPeer& peer, HttpTimeouts timeouts = {})
{
    return trustingHttpClientFactory(peer.caPem, timeouts);
}

// Three rounds of two requests and two more on one kept client make 3 x 2 + 2 = 8 log entries.
// Eight different client ports mean eight connections, and resumedSession tells a shortened
// handshake from a full one.
TEST(HttpClientTest, EveryRequestHasAConnectionAndAFullHandshakeOfItsOwn)
{
    zrtest::TestServer server;
    server.start();
    const HttpClientFactory factory = trustingHttpClientFactory(server.caPem());
    const QUrl info(server.origin() + QStringLiteral("/v1/info"));
    const QUrl unknown(server.origin() + QStringLiteral("/v1/unknown"));
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(run(*factory(), info).status, 200);
        EXPECT_EQ(run(*factory(), unknown, "POST", QByteArray("{}")).status, 404);
    }
    // One client used twice: each request still goes on a fresh connection.
    const std::unique_ptr<HttpClient> kept = factory();
    EXPECT_EQ(run(*kept, info).status, 200);
    EXPECT_EQ(run(*kept, info).status, 200);

    const std::vector<zrtest::LoggedRequest> log = server.inspect().requests();
    ASSERT_EQ(log.size(), 8u);
    std::set<int> ports;
    for (const zrtest::LoggedRequest& request : log) {
        SCOPED_TRACE(request.seq);
        EXPECT_GT(request.remotePort, 0);
        EXPECT_FALSE(request.resumedSession);
        ports.insert(request.remotePort);
    }
    EXPECT_EQ(ports.size(), log.size()) << "a connection carried two requests";
    server.stop();
}

TEST(HttpClientTest, AnswersAreFramedOrRefusedByTheirBytes)
{
    struct Case {
        const char* name;
        QByteArray answer;
        int status;
        QByteArray body;
        QString failure;
        qint64 maxBodyBytes = 1 << 20;
    };
    const QString invalid = QStringLiteral("Invalid server response");
    const QString size = QString::fromLatin1(kResponseSizeMessage);
    const QString closed = QStringLiteral("Server closed the connection before the answer was complete");
    const QByteArray head = "HTTP/1.1 200 OK\r\nDate: Mon, 01 Jan 2024 00:00:00 GMT\r\n";
    // In the first chunked row, chunks of 3 and 4 bytes make the 7 bytes of the body; in the one
    // past the limit, 3 + 2 = 5 exceeds 4. The default limit is 1,048,576, so announcing 1048577
    // is enough for a refusal before any body arrives. The sixteen-digit chunk size means only 2
    // and is refused for its digits. In the last row the padding, less the 7 characters that
    // introduce it and the rest of the head, brings the head to 65,600 bytes, 64 more than 64 KiB
    // = 65,536.
    const Case cases[] = {
        {"sized", head + "Content-Length: 7\r\n\r\n{\"a\":1}", 200, "{\"a\":1}", {}},
        {"sized, more bytes than announced", head + "Content-Length: 2\r\n\r\n{}garbage", 200, "{}", {}},
        {"chunked, with an extension and trailers",
         head + "Transfer-Encoding: chunked\r\n\r\n3;x=y\r\n{\"a\r\n4\r\n\":1}\r\n0\r\nTrailer: t\r\n\r\n", 200,
         "{\"a\":1}", {}},
        {"read to the close", head + "\r\n[1,2]", 200, "[1,2]", {}},
        {"an interim answer first", "HTTP/1.1 100 Continue\r\n\r\n" + head + "Content-Length: 2\r\n\r\n{}", 200, "{}", {}},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", {}},
        {"an error status is an answer", "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n", 503, "", {}},
        {"exactly the limit", head + "Content-Length: 4\r\n\r\n\"ab\"", 200, "\"ab\"", {}, 4},
        {"sized past the limit", head + "Content-Length: 5\r\n\r\n\"abc\"", 200, "", size, 4},
        {"announced past the limit, body never sent", head + "Content-Length: 1048577\r\n\r\n", 200, "", size},
        {"chunked past the limit", head + "Transfer-Encoding: chunked\r\n\r\n3\r\n\"ab\r\n2\r\nc\"\r\n0\r\n\r\n", 200,
         "", size, 4},
        {"closed before the announced end", head + "Content-Length: 10\r\n\r\n{}", 200, "", closed},
        {"closed before the last chunk", head + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n", 200, "", closed},
        {"not a status line", "HTTP/2 200\r\n\r\n{}", 0, "", invalid},
        {"another protocol version", "HTTP/2.0 200 OK\r\nContent-Length: 2\r\n\r\n{}", 0, "", invalid},
        {"a status of letters", "HTTP/1.1 2xx OK\r\n\r\n{}", 0, "", invalid},
        {"a status below 100", "HTTP/1.1 099 Early\r\n\r\n" + head + "Content-Length: 2\r\n\r\n{}", 0, "", invalid},
        {"a status of four digits", "HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\n{}", 0, "", invalid},
        {"a header without a name", head + ": x\r\n\r\n{}", 0, "", invalid},
        {"two lengths that differ", head + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}x", 0, "", invalid},
        {"a negative length", head + "Content-Length: -1\r\n\r\n{}", 0, "", invalid},
        {"a length that is not a number", head + "Content-Length: two\r\n\r\n{}", 0, "", invalid},
        {"a transfer coding that is not chunked", head + "Transfer-Encoding: gzip\r\n\r\n{}", 0, "", invalid},
        {"chunked twice", head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         0, "", invalid},
        {"a chunk size that is not hex", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 200, "",
         invalid},
        {"a negative chunk size", head + "Transfer-Encoding: chunked\r\n\r\n-2\r\n{}\r\n0\r\n\r\n", 200, "", invalid},
        {"a chunk size with a sign", head + "Transfer-Encoding: chunked\r\n\r\n+2\r\n{}\r\n0\r\n\r\n", 200, "", invalid},
        {"a chunk size of sixteen digits",
         head + "Transfer-Encoding: chunked\r\n\r\n0000000000000002\r\n{}\r\n0\r\n\r\n", 200, "", invalid},
        {"a chunk-size line without end", head + "Transfer-Encoding: chunked\r\n\r\n" + QByteArray(2'000, '0'), 200, "",
         invalid},
        {"a chunk not ended by its line break", head + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}xx0\r\n\r\n", 200,
         "", invalid},
        {"a head without end", head + "X-Pad: " + QByteArray(70'000, 'p'), 0, "", invalid},
        // Its end arrives in the same read that takes the head past 64 KiB.
        {"a head ending just past its limit", head + "X-Pad: " + QByteArray(65'600 - head.size() - 7, 'p') + "\r\n\r\n{}", 0,
         "", invalid},
    };
    ScriptedPeer peer;
    const HttpClientFactory factory = trusting(peer);
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        peer.answer = row.answer;
        // An answer past its limit leaves the connection open until the client drops it.
        peer.after = row.failure == size ? ScriptedPeer::After::Hold : ScriptedPeer::After::Close;
        const Result result = run(*factory(), peer.url(), "GET", std::nullopt, row.maxBodyBytes);
        EXPECT_EQ(result.failure, row.failure);
        if (row.failure.isEmpty()) {
            EXPECT_EQ(result.status, row.status);
            EXPECT_EQ(result.body, row.body);
        }
    }
    // A discarded body has no limit and keeps nothing.
    peer.answer = head + "Content-Length: 8\r\n\r\n12345678";
    // A limit of 0 has no room for the 8 bytes; with Discard they are dropped without a refusal.
    const Result discarded = run(*factory(), peer.url(), "GET", std::nullopt, 0, BodyUse::Discard);
    EXPECT_EQ(discarded.failure, QString());
    EXPECT_EQ(discarded.status, 200);
    EXPECT_EQ(discarded.body, QByteArray());
}

TEST(HttpClientTest, TheRequestIsSentAsGivenWithItsFramingAddedAndNothingElse)
{
    ScriptedPeer peer;
    peer.answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
    const std::unique_ptr<HttpClient> client = trusting(peer)();
    // The caller's keep-alive must not reach the server: the expected bytes have Connection: close
    // in its place.
    HttpExchange& call = client->open("POST", peer.url(QStringLiteral("/v1/a%20b?c=d&e=f")),
                                      {{"Authorization", "Bearer t"}, {"Connection", "keep-alive"}},
                                      QByteArray("{\"k\":1}"), 1 << 20);
    EXPECT_EQ(QCoro::waitFor(exchange(&call)).failure, QString());
    client->close();
    const QByteArray expected = "POST /v1/a%20b?c=d&e=f HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(peer.url().port())
        + "\r\nAuthorization: Bearer t\r\nAccept-Encoding: identity\r\nConnection: close\r\nContent-Length: 7\r\n\r\n"
          "{\"k\":1}";
    // Compares every byte, so an added, missing or reordered header fails as well. The body is 7
    // bytes long, and the encoded space and the query go out as they stand in the URL.
    EXPECT_EQ(peer.received, expected);
}

TEST(HttpClientTest, ARequestThatWouldBreakItsOwnFramingIsRefusedBeforeAnythingIsSent)
{
    struct Case {
        const char* name;
        QByteArray method;
        QByteArray header;
        QByteArray value;
    };
    // The NUL row gives its length, 8 + 1 + 1 = 10, because the text would otherwise end at the
    // NUL and leave a plain value that has nothing to refuse.
    const Case cases[] = {
        {"a line break in a value", "GET", "Authorization", "Bearer t\r\nX-Admin: 1"},
        {"a bare line feed in a value", "GET", "Authorization", "Bearer t\nX-Admin: 1"},
        {"a NUL in a value", "GET", "Authorization", QByteArray("Bearer t\0x", 10)},
        {"a space in a name", "GET", "X Admin", "1"},
        {"a colon in a name", "GET", "X:Admin", "1"},
        {"a space in the method", "GET / HTTP/1.0\r\n", "Accept", "x"},
    };
    ScriptedPeer peer;
    peer.answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
    const HttpClientFactory factory = trusting(peer);
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const std::unique_ptr<HttpClient> client = factory();
        EXPECT_THROW(client->open(row.method, peer.url(), {{row.header, row.value}}, std::nullopt, 1 << 20), StateError);
    }
    // Gives a connection begun in spite of the refusal a chance to show up before the count is
    // read.
    QCoreApplication::processEvents();
    EXPECT_EQ(peer.requests, 0);
    // A tab inside a value is allowed.
    const std::unique_ptr<HttpClient> client = factory();
    HttpExchange& call = client->open("GET", peer.url(), {{"X-Note", "a\tb"}}, std::nullopt, 1 << 20);
    EXPECT_EQ(QCoro::waitFor(exchange(&call)).failure, QString());
    EXPECT_EQ(peer.requests, 1);
    EXPECT_TRUE(peer.received.contains("\r\nX-Note: a\tb\r\n"));
}

TEST(HttpClientTest, EachPhaseEndsAtItsOwnTimeOut)
{
    // A shortened limit stands in for the seconds of production; every other limit stays long.
    struct Case {
        const char* name;
        std::function<void(HttpTimeouts&)> shorten;
        // Where the peer stops: before the handshake, after the request, or inside the body.
        enum { Handshake, Head, Body } stall;
    };
    // The connect and open rows meet a server that accepts TCP and then stays silent, so both
    // limits have to run on into the TLS handshake. The head and total rows wait for an answer
    // that never starts, the idle and body rows for the rest of one that did.
    const Case cases[] = {
        {"connect", [](HttpTimeouts& t) { t.connectMs = 150; }, Case::Handshake},
        {"open", [](HttpTimeouts& t) { t.openMs = 150; }, Case::Handshake},
        {"head", [](HttpTimeouts& t) { t.headMs = 150; }, Case::Head},
        {"idle", [](HttpTimeouts& t) { t.idleMs = 150; }, Case::Body},
        {"body", [](HttpTimeouts& t) { t.bodyMs = 150; }, Case::Body},
        {"total", [](HttpTimeouts& t) { t.totalMs = 150; }, Case::Head},
    };
    // Accepts TCP connections and never speaks TLS.
    QTcpServer mute;
    ASSERT_TRUE(mute.listen(QHostAddress::LocalHost));
    ScriptedPeer peer;
    // A close after the partial body would end the request with the sentence for a closed
    // connection before any limit was reached.
    peer.after = ScriptedPeer::After::Hold;
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // 600,000 ms are ten minutes, far more than the ten seconds waitUntil allows, so only the
        // limit shortened to 150 ms can end a request in time.
        HttpTimeouts timeouts{600'000, 600'000, 600'000, 600'000, 0, 600'000};
        row.shorten(timeouts);
        QUrl url = peer.url();
        if (row.stall == Case::Handshake)
            url.setPort(mute.serverPort());
        // 9 bytes announced and 4 sent leave the client waiting inside the body.
        peer.answer = row.stall == Case::Body ? QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n{\"a\"") : QByteArray();
        // Were this phase's limit not kept, the request would wait out the others' ten minutes.
        const std::unique_ptr<HttpClient> client = trusting(peer, timeouts)();
        std::optional<Result> result;
        QCoro::Task<> running = collect(&client->open("GET", url, {}, std::nullopt, 1 << 20), &result);
        waitUntil([&] { return result.has_value(); });
        if (result) {
            EXPECT_EQ(result->failure, QString::fromLatin1(kHttpTimeoutMessage));
        }
    }
}

TEST(HttpClientTest, TheConnectionClosesOnceTheAnswerIsWholeEvenWhileTheClientIsKept)
{
    ScriptedPeer peer;
    peer.answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
    peer.after = ScriptedPeer::After::Hold;
    const std::unique_ptr<HttpClient> client = trusting(peer)();
    HttpExchange& call = client->open("GET", peer.url(), {}, std::nullopt, 1 << 20);
    EXPECT_EQ(QCoro::waitFor(exchange(&call)).body, QByteArray("{}"));
    waitUntil([&] { return peer.open == 0; });

    // A failed answer too, and an exchange ended by its owner.
    peer.answer = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n{\"a\"";
    HttpExchange& failing = client->open("GET", peer.url(), {}, std::nullopt, 4);
    EXPECT_EQ(QCoro::waitFor(exchange(&failing)).failure, QString::fromLatin1(kResponseSizeMessage));
    waitUntil([&] { return peer.open == 0; });

    peer.answer.clear();
    HttpExchange& cancelled = client->open("GET", peer.url(), {}, std::nullopt, 1 << 20);
    // This is the third request on this peer. Waiting for it makes the cancel strike an exchange
    // that has been sent and is waiting for its answer.
    waitUntil([&] { return peer.requests == 3; });
    cancelled.cancel(QStringLiteral("Authentication cancelled by lock"));
    EXPECT_EQ(QCoro::waitFor(exchange(&cancelled)).failure, QStringLiteral("Authentication cancelled by lock"));
    waitUntil([&] { return peer.open == 0; });
}

TEST(HttpClientTest, OnlyAServerTheGivenAuthoritiesVouchForIsSpokenTo)
{
    ScriptedPeer peer;
    peer.answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
    ScriptedPeer stranger;
    // The other peer's authority does not vouch for this one; the system's trust does not either.
    EXPECT_NE(run(*trusting(stranger)(), peer.url()).failure, QString());
    EXPECT_NE(run(*systemHttpClientFactory()(), peer.url()).failure, QString());
    // The refusal must come before the request is sent, not after an answer, so the peer may not
    // have read a single request.
    EXPECT_EQ(peer.requests, 0);
    // A URL without TLS is refused by open itself, so there is no exchange to await.
    EXPECT_THROW(trusting(peer)()->open("GET", QUrl(QStringLiteral("http://127.0.0.1/")), {}, std::nullopt, 1),
                 StateError);
    // The same peer is accepted with its own authority, so the failures above come from trust and
    // not from a peer that does not work.
    EXPECT_EQ(run(*trusting(peer)(), peer.url()).failure, QString());
}

}  // namespace
}  // namespace quorvane::test
