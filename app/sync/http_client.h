#pragma once
// HttpClient: the HTTP client of one server request, made fresh for each request by a connection's
// factory and closed forcibly afterwards. Each request is one HTTP/1.1 exchange on a TCP
// connection and TLS session of its own, driven on the caller's event loop: no thread, no
// connection pool, no TLS session kept or resumed, so nothing of one request reaches the next.
// The one thing the clients of a factory share is the TLS configuration (the trusted authorities,
// read once, and the options that switch session reuse off): it is the platform's trust, not state
// of any connection. TLS only, redirects never followed, no content coding, a time-out for each
// phase and one for the whole request. Interface thread only.

#include "app/core/completion.h"
#include "base/errors.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quorvane {

class Clock;

// The sentence of every time-out of the network layer.
inline constexpr char kHttpTimeoutMessage[] = "Server request timed out";

// The server could not be reached: the connection was refused, the host not found, or the network
// failed before an answer came. The network's failure, not the data's; its message is the
// socket's own sentence. Failures of the TLS handshake are not among them.
class ServerUnreachable : public StateError {
public:
    using StateError::StateError;
};

// The sentence of a body that grows past the caller's limit.
inline constexpr char kResponseSizeMessage[] = "Server response exceeds size limit";

// The sentence of an answer in a content coding the client did not ask for.
inline constexpr char kContentCodingMessage[] = "Server response uses an unsupported content encoding";

// Milliseconds. Connect: until the TLS session stands; open: until the request is sent; head:
// from sending until the status line and headers arrived; idle: the most time before each
// chunk of the body; body: the most time for the whole body once the head arrived (0: only the
// whole request's limit); total: from opening to the body's last byte, so a server that drips
// its answer cannot keep a request open past it. Five minutes is met by an honest server that
// sends the largest accepted answer (16 MiB) at about 60 KB/s after using up the head limits.
struct HttpTimeouts {
    int connectMs = 15'000;
    int openMs = 20'000;
    int headMs = 30'000;
    int idleMs = 30'000;
    int bodyMs = 0;
    int totalMs = 300'000;
};

// Whether the body is gathered for the caller or read to its end and dropped as it arrives.
enum class BodyUse { Keep, Discard };

// What arrived before the body: the status and the raw "Date" header, if any.
struct HttpHead {
    int status = 0;
    std::optional<QString> date;
};

class HttpExchange;

class HttpClient {
public:
    // Trusts the system's certificate authorities.
    HttpClient();
    // Trusts exactly `authorities` (a test server's per-run authority).
    explicit HttpClient(QList<QSslCertificate> authorities);
    // Uses `tls` as made by httpTlsConfiguration (a factory makes it once for all its clients).
    explicit HttpClient(QSslConfiguration tls);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    HttpTimeouts timeouts;
    // Tests only: every limit of `timeouts` is divided by this, so a time-out comes quickly
    // whatever limits the caller sets, and the limits keep their proportions.
    int limitDivisor = 1;

    // Starts one request; `url` must be https. `headers` are sent as given, with "Accept-Encoding:
    // identity" added: an answer's bytes are the bytes counted against `maxBodyBytes`. A header
    // name or value that would break the request's framing (a line break, a control character)
    // is refused before anything is sent. The exchange lives until the client closes. With
    // BodyUse::Discard the limit is not used.
    HttpExchange& open(const QByteArray& method, const QUrl& url, const std::vector<std::pair<QByteArray, QByteArray>>& headers,
                       std::optional<QByteArray> body, qint64 maxBodyBytes, BodyUse use = BodyUse::Keep);
    // Aborts anything still under way and drops the connection. Idempotent.
    void close();

private:
    QSslConfiguration m_tls;
    std::unique_ptr<HttpExchange> m_exchange;
};

// The TLS configuration of every request: `authorities` as the only trusted ones when given,
// else the system's; no session tickets, no session shared or kept between connections.
QSslConfiguration httpTlsConfiguration(std::optional<QList<QSslCertificate>> authorities = std::nullopt);

// Makes a new client for each request.
using HttpClientFactory = std::function<std::unique_ptr<HttpClient>()>;

// Production: fresh clients on the system trust store with the standard time-outs.
HttpClientFactory systemHttpClientFactory();
// Fresh clients that trust only the PEM authorities given (tests), with `timeouts` and every
// limit divided by `limitDivisor`.
HttpClientFactory trustingHttpClientFactory(const QByteArray& caPem, HttpTimeouts timeouts = {}, int limitDivisor = 1);

// The requests under way of one owner (a connection, a registry), so that a lock ends all of
// them at once instead of letting each run to its time-out. Holds no request alive.
class RunningRequests {
public:
    void add(HttpExchange& exchange);
    // Fails every request still under way with `message`; their waiters resume from the event
    // loop, never inside this call.
    void cancelAll(const QString& message);

private:
    std::vector<QPointer<HttpExchange>> m_exchanges;
};

// One request under way: a fresh TLS connection, the request written once it stands, the
// answer's head and body read off it. Network failures and time-outs fail the head or the body
// with a StateError; an HTTP error status is not a failure here.
class HttpExchange : public QObject {
    Q_OBJECT

public:
    HttpExchange(const QSslConfiguration& tls, const QUrl& url, QByteArray request, const HttpTimeouts& timeouts,
                 int limitDivisor, qint64 maxBodyBytes, BodyUse use, bool headOnly);
    ~HttpExchange() override;

    // Completes when the status line and headers arrived.
    QCoro::Task<HttpHead> head();
    // Completes with the whole body (empty when discarded); fails with kResponseSizeMessage past
    // the limit and with kContentCodingMessage for an answer in a content coding.
    QCoro::Task<QByteArray> body();
    // Forced shutdown: the connection is dropped without a TLS farewell; nothing more is read.
    void abort();
    // Ends the request now; head and body fail with `message` unless they already completed.
    void cancel(const QString& message);

private:
    // How the end of the body is known.
    enum class Framing { Head, Length, Chunked, UntilClose, Done };
    enum class ChunkPart { Size, Data, DataEnd };

    void onEncrypted();
    void onWritten();
    void onReadyRead();
    void onDisconnected();
    void onSocketError();
    void onTimeout();
    void failAll(const QString& message, bool unreachable = false);
    // Parses what arrived; false once the exchange ended (done or failed).
    bool parse();
    bool parseHead();
    bool parseChunks();
    // Adds body bytes; false when the request failed on them.
    bool take(const char* data, qint64 size);
    void finishBody();
    void dropConnection();
    void stopTimers();

    QSslSocket m_socket;
    QByteArray m_request;
    bool m_written = false;
    bool m_sent = false;
    bool m_headOnly;
    qint64 m_maxBodyBytes;
    BodyUse m_use;
    QByteArray m_in;
    qsizetype m_at = 0;
    Framing m_framing = Framing::Head;
    ChunkPart m_chunkPart = ChunkPart::Size;
    qint64 m_remaining = 0;
    QByteArray m_body;
    QTimer m_connectTimer;
    QTimer m_openTimer;
    QTimer m_headTimer;
    QTimer m_idleTimer;
    QTimer m_bodyTimer;
    QTimer m_totalTimer;
    Completion<HttpHead> m_head;
    Completion<QByteArray> m_bodyDone;
    bool m_failed = false;
};

}  // namespace quorvane
