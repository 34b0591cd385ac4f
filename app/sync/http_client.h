#pragma once
// HttpClient: the HTTP client of one server request, made fresh for each request by a connection's
// factory and closed forcibly afterwards, so nothing of the network layer is shared between
// requests. TLS only, redirects never followed, four time-outs, and the trust store chosen by
// whoever makes the client: the system's in production, a test server's own authority in tests.
// Interface thread only.

#include "app/core/completion.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QNetworkReply;

namespace quorvane {

class Clock;

// The sentence of every time-out of the network layer.
inline constexpr char kHttpTimeoutMessage[] = "Server request timed out";
// The sentence of a body that grows past the caller's limit.
inline constexpr char kResponseSizeMessage[] = "Server response exceeds size limit";

// Milliseconds. Connect: until the TLS session stands; open: until the request is sent; head:
// from sending until the status line and headers arrived; idle: the most time before each
// chunk of the body.
struct HttpTimeouts {
    int connectMs = 15'000;
    int openMs = 20'000;
    int headMs = 30'000;
    int idleMs = 30'000;
};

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
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    HttpTimeouts timeouts;

    // Starts one request; `url` must be https. `headers` are sent as given. The exchange lives
    // until the client closes.
    HttpExchange& open(const QByteArray& method, const QUrl& url, const std::vector<std::pair<QByteArray, QByteArray>>& headers,
                       std::optional<QByteArray> body, qint64 maxBodyBytes);
    // Aborts anything still under way and drops every connection. Idempotent.
    void close();

private:
    std::unique_ptr<QNetworkAccessManager> m_network;
    std::optional<QList<QSslCertificate>> m_authorities;
    std::unique_ptr<HttpExchange> m_exchange;
};

// Makes a new client for each request.
using HttpClientFactory = std::function<std::unique_ptr<HttpClient>()>;

// Production: fresh clients on the system trust store with the standard time-outs.
HttpClientFactory systemHttpClientFactory();
// Fresh clients that trust only the PEM authorities given (tests), with `timeouts`.
HttpClientFactory trustingHttpClientFactory(const QByteArray& caPem, HttpTimeouts timeouts = {});

// One request under way. Network failures and time-outs fail the head or the body with a
// StateError; an HTTP error status is not a failure here.
class HttpExchange : public QObject {
    Q_OBJECT

public:
    HttpExchange(QNetworkReply* reply, const HttpTimeouts& timeouts, qint64 maxBodyBytes);
    ~HttpExchange() override;

    // Completes when the status line and headers arrived.
    QCoro::Task<HttpHead> head();
    // Completes with the whole body; fails with kResponseSizeMessage past the limit.
    QCoro::Task<QByteArray> body();
    void abort();

private:
    void onHeadArrived();
    void onReadyRead();
    void onFinished();
    void onTimeout(QTimer* timer);
    void failAll(const QString& message);

    QPointer<QNetworkReply> m_reply;
    qint64 m_maxBodyBytes;
    QByteArray m_body;
    QTimer m_connectTimer;
    QTimer m_openTimer;
    QTimer m_headTimer;
    QTimer m_idleTimer;
    Completion<HttpHead> m_head;
    Completion<QByteArray> m_bodyDone;
    bool m_failed = false;
};

}  // namespace quorvane
