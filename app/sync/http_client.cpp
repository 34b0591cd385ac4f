#include "app/sync/http_client.h"

#include "base/errors.h"

#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>

namespace quorvane {

namespace {

// Network-layer failures (connection, TLS, a connection closed mid-answer) and protocol failures
// carry no usable answer; content and server errors are HTTP answers with a status.
bool transportFailure(QNetworkReply::NetworkError error)
{
    return (error > QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied)
        || (error >= QNetworkReply::ProtocolUnknownError && error <= QNetworkReply::ProtocolFailure);
}

}  // namespace

HttpClient::HttpClient() : m_network(std::make_unique<QNetworkAccessManager>()) {}

HttpClient::HttpClient(QList<QSslCertificate> authorities)
    : m_network(std::make_unique<QNetworkAccessManager>()), m_authorities(std::move(authorities))
{
}

HttpClient::~HttpClient()
{
    close();
}

HttpExchange& HttpClient::open(const QByteArray& method, const QUrl& url,
                               const std::vector<std::pair<QByteArray, QByteArray>>& headers,
                               std::optional<QByteArray> body, qint64 maxBodyBytes, BodyUse use)
{
    if (url.scheme() != QLatin1String("https"))
        throw StateError(QStringLiteral("Only HTTPS server origins are supported"));
    QNetworkRequest request(url);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    if (m_authorities)
        tls.setCaCertificates(*m_authorities);
    request.setSslConfiguration(tls);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Our own timers bound every phase; Qt's single transfer time-out would overlap them.
    request.setTransferTimeout(0);
    // Asked for plainly, an answer's bytes are what the size limit counts and what the decoder
    // reads; Qt's own decompression would otherwise be switched on behind the limit.
    request.setRawHeader("Accept-Encoding", "identity");
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    QNetworkReply* reply = body ? m_network->sendCustomRequest(request, method, *body)
                                : m_network->sendCustomRequest(request, method);
    m_exchange = std::make_unique<HttpExchange>(reply, timeouts, limitDivisor, maxBodyBytes, use);
    return *m_exchange;
}

void HttpClient::close()
{
    if (m_exchange) {
        m_exchange->abort();
        m_exchange.reset();
    }
    if (m_network) {
        m_network->clearConnectionCache();
        m_network.reset();
    }
}

HttpClientFactory systemHttpClientFactory()
{
    return [] { return std::make_unique<HttpClient>(); };
}

HttpClientFactory trustingHttpClientFactory(const QByteArray& caPem, HttpTimeouts timeouts, int limitDivisor)
{
    const QList<QSslCertificate> authorities = QSslCertificate::fromData(caPem, QSsl::Pem);
    return [authorities, timeouts, limitDivisor] {
        auto client = std::make_unique<HttpClient>(authorities);
        client->timeouts = timeouts;
        client->limitDivisor = limitDivisor;
        return client;
    };
}

void RunningRequests::add(HttpExchange& exchange)
{
    std::erase_if(m_exchanges, [](const QPointer<HttpExchange>& running) { return running.isNull(); });
    m_exchanges.emplace_back(&exchange);
}

void RunningRequests::cancelAll(const QString& message)
{
    const std::vector<QPointer<HttpExchange>> running = std::exchange(m_exchanges, {});
    for (const QPointer<HttpExchange>& exchange : running) {
        if (exchange)
            exchange->cancel(message);
    }
}

HttpExchange::HttpExchange(QNetworkReply* reply, const HttpTimeouts& timeouts, int limitDivisor, qint64 maxBodyBytes,
                           BodyUse use)
    : m_reply(reply), m_maxBodyBytes(maxBodyBytes), m_use(use)
{
    reply->setParent(this);
    const std::pair<QTimer*, int> timers[] = {{&m_connectTimer, timeouts.connectMs}, {&m_openTimer, timeouts.openMs},
                                              {&m_headTimer, timeouts.headMs},       {&m_idleTimer, timeouts.idleMs},
                                              {&m_bodyTimer, timeouts.bodyMs},       {&m_totalTimer, timeouts.totalMs}};
    for (const auto& [timer, ms] : timers) {
        timer->setSingleShot(true);
        timer->setInterval(ms / std::max(1, limitDivisor));
        QObject::connect(timer, &QTimer::timeout, this, [this, timer = timer] { onTimeout(timer); });
    }
    m_connectTimer.start();
    m_openTimer.start();
    if (m_totalTimer.interval() > 0)
        m_totalTimer.start();
    QObject::connect(reply, &QNetworkReply::encrypted, this, [this] { m_connectTimer.stop(); });
    QObject::connect(reply, &QNetworkReply::requestSent, this, [this] {
        m_connectTimer.stop();
        m_openTimer.stop();
        if (!m_head.isDone())
            m_headTimer.start();
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, this, &HttpExchange::onHeadArrived);
    QObject::connect(reply, &QNetworkReply::readyRead, this, &HttpExchange::onReadyRead);
    QObject::connect(reply, &QNetworkReply::finished, this, &HttpExchange::onFinished);
}

HttpExchange::~HttpExchange()
{
    abort();
}

QCoro::Task<HttpHead> HttpExchange::head()
{
    co_return co_await m_head;
}

QCoro::Task<QByteArray> HttpExchange::body()
{
    co_return co_await m_bodyDone;
}

void HttpExchange::stopTimers()
{
    for (QTimer* timer : {&m_connectTimer, &m_openTimer, &m_headTimer, &m_idleTimer, &m_bodyTimer, &m_totalTimer})
        timer->stop();
}

void HttpExchange::abort()
{
    stopTimers();
    if (m_reply && m_reply->isRunning()) {
        // Forced shutdown: no answer is awaited any more.
        m_failed = true;
        m_reply->abort();
    }
}

void HttpExchange::cancel(const QString& message)
{
    failAll(message);
}

void HttpExchange::onHeadArrived()
{
    if (m_head.isDone() || !m_reply)
        return;
    const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return;
    m_connectTimer.stop();
    m_openTimer.stop();
    m_headTimer.stop();
    m_idleTimer.start();
    if (m_bodyTimer.interval() > 0)
        m_bodyTimer.start();
    HttpHead head;
    head.status = status.toInt();
    if (m_reply->hasRawHeader("Date"))
        head.date = QString::fromLatin1(m_reply->rawHeader("Date"));
    // The answer's announced length, within the size limit, is room made once for its body.
    bool sized = false;
    const qint64 length = m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&sized);
    if (m_use == BodyUse::Keep && sized && length > 0)
        m_body.reserve(std::min(length, m_maxBodyBytes));
    m_head.complete(head);
    // Asked for none, a coded answer would reach the decoder as unreadable bytes: say why instead.
    const QByteArray coding = m_reply->rawHeader("Content-Encoding").trimmed().toLower();
    if (m_use == BodyUse::Keep && !coding.isEmpty() && coding != "identity")
        failAll(QString::fromLatin1(kContentCodingMessage));
}

bool HttpExchange::take()
{
    if (m_use == BodyUse::Discard) {
        m_reply->skip(m_reply->bytesAvailable());
        return true;
    }
    const qint64 available = m_reply->bytesAvailable();
    if (available <= 0)
        return true;
    if (m_body.size() + available > m_maxBodyBytes) {
        failAll(QString::fromLatin1(kResponseSizeMessage));
        return false;
    }
    // Read straight into the body: an answer of megabytes arrives in many small reads, and a
    // buffer of its own per read, appended and freed, costs a fresh page at every one.
    const qsizetype at = m_body.size();
    m_body.resize(at + available);
    const qint64 read = m_reply->read(m_body.data() + at, available);
    m_body.resize(at + std::max<qint64>(read, 0));
    return true;
}

void HttpExchange::onReadyRead()
{
    if (m_failed || !m_reply)
        return;
    onHeadArrived();
    if (m_failed || !take())
        return;
    m_idleTimer.start();
}

void HttpExchange::onFinished()
{
    stopTimers();
    if (m_failed || !m_reply)
        return;
    const QNetworkReply::NetworkError error = m_reply->error();
    // Qt reports a 400 answer as a protocol error; with a status line it is still an answer.
    const bool answered = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    if (transportFailure(error) && !(answered && error == QNetworkReply::ProtocolInvalidOperationError)) {
        failAll(m_reply->errorString());
        return;
    }
    onHeadArrived();
    if (m_failed || !take())
        return;
    if (!m_head.isDone()) {
        failAll(m_reply->errorString());
        return;
    }
    m_bodyDone.complete(m_body);
}

void HttpExchange::onTimeout(QTimer*)
{
    failAll(QString::fromLatin1(kHttpTimeoutMessage));
}

void HttpExchange::failAll(const QString& message)
{
    if (m_failed)
        return;
    m_failed = true;
    stopTimers();
    const auto error = std::make_exception_ptr(StateError(message));
    m_head.fail(error);
    m_bodyDone.fail(error);
    if (m_reply && m_reply->isRunning())
        m_reply->abort();
}

}  // namespace quorvane
