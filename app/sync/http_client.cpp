/*
 * Sends one HTTPS request over a connection of its own and reads the answer as its bytes arrive.
 * HttpClient::open checks the address, builds the request bytes and hands them to a new
 * HttpExchange, whose constructor starts connecting at once. From then on socket signals and
 * timers drive it: received bytes pass through parse, which moves m_framing from the head through
 * one of three body forms to Done. Waiters in head() and body() are served by m_head and
 * m_bodyDone, and failAll ends both with the same error. The factories let clients share one TLS
 * configuration.
 */
#include "app/sync/http_client.h"

#include "base/errors.h"

#include <algorithm>
#include <cstring>

namespace quorvane {

namespace {

// The longest head (status line and headers) and chunk-size line read before the answer is
// refused: far above any honest answer of the protocol, far below what would hurt to buffer.
constexpr qsizetype kMaxHeadBytes = 65'536;
constexpr qsizetype kMaxChunkLine = 1'024;

const char kInvalidAnswerMessage[] = "Invalid server response";
const char kClosedEarlyMessage[] = "Server closed the connection before the answer was complete";

// A header name is an HTTP token; a method too.
bool isToken(const QByteArray& text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')
            || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
        if (!ok)
            return false;
    }
    return true;
}

// A header value may hold visible characters, spaces and tabs, never a line break or another
// control character that could end the header early.
bool isFieldValue(const QByteArray& text)
{
    for (const char c : text) {
        // Without the cast a byte from 0x80 up would be negative where char is signed and would be
        // refused as a control character.
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f)
            return false;
    }
    return true;
}

bool sameName(QByteArrayView a, QByteArrayView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// The request's bytes: the request line, the caller's headers and the ones the exchange needs,
// then the body. The connection is announced as closing after this one answer.
QByteArray requestBytes(const QByteArray& method, const QUrl& url,
                        const std::vector<std::pair<QByteArray, QByteArray>>& headers, const std::optional<QByteArray>& body)
{
    if (!isToken(method))
        throw StateError(QStringLiteral("Invalid request method"));
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    // QUrl gives an IPv6 host without its brackets. With them, ::1 on port 8443 becomes [::1]:8443
    // and the port can be told from the address.
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port() != -1 && url.port() != 443)
        host += ':' + QByteArray::number(url.port());

    QByteArray out;
    out.reserve(256 + (body ? body->size() : 0));
    out += method + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto& [name, value] : headers) {
        // Checked before the skip below, so a malformed header is refused even when it is one that
        // would be left out.
        if (!isToken(name) || !isFieldValue(value))
            throw StateError(QStringLiteral("Invalid request header"));
        // The exchange frames the request itself.
        if (sameName(name, "Host") || sameName(name, "Content-Length") || sameName(name, "Transfer-Encoding")
            || sameName(name, "Connection") || sameName(name, "Accept-Encoding"))
            continue;
        out += name + ": " + value + "\r\n";
    }
    // Asked for plainly, an answer's bytes are what the size limit counts and what the decoder reads.
    out += "Accept-Encoding: identity\r\nConnection: close\r\n";
    // An empty body still announces Content-Length: 0, while an absent one sends no length header.
    if (body)
        out += "Content-Length: " + QByteArray::number(body->size()) + "\r\n";
    out += "\r\n";
    if (body)
        out += *body;
    return out;
}

}  // namespace

QSslConfiguration httpTlsConfiguration(std::optional<QList<QSslCertificate>> authorities)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // A passed list takes the place of the default authorities instead of adding to them, and an
    // empty list still counts as passed.
    if (authorities)
        tls.setCaCertificates(*authorities);
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // Every request does a full handshake: no ticket is asked for, and no session is shared
    // with or kept for another connection.
    tls.setSslOption(QSsl::SslOptionDisableSessionTickets, true);
    tls.setSslOption(QSsl::SslOptionDisableSessionSharing, true);
    tls.setSslOption(QSsl::SslOptionDisableSessionPersistence, true);
    tls.setSslOption(QSsl::SslOptionDisableCompression, true);
    tls.setSessionTicket(QByteArray());
    return tls;
}

HttpClient::HttpClient() : m_tls(httpTlsConfiguration()) {}

HttpClient::HttpClient(QList<QSslCertificate> authorities) : m_tls(httpTlsConfiguration(std::move(authorities))) {}

// Takes the configuration as given; the factories pass one already built by httpTlsConfiguration.
HttpClient::HttpClient(QSslConfiguration tls) : m_tls(std::move(tls)) {}

HttpClient::~HttpClient()
{
    close();
}

// A client runs one exchange at a time and owns it: the returned reference holds until the next
// open or close or the client's end. A refused address throws before close(), so a running
// exchange goes on; a refused method or header throws after it, when the former exchange is
// already gone.
HttpExchange& HttpClient::open(const QByteArray& method, const QUrl& url,
                               const std::vector<std::pair<QByteArray, QByteArray>>& headers,
                               std::optional<QByteArray> body, qint64 maxBodyBytes, BodyUse use)
{
    if (url.scheme() != QLatin1String("https"))
        throw StateError(QStringLiteral("Only HTTPS server origins are supported"));
    if (url.host().isEmpty())
        throw StateError(QStringLiteral("Invalid request address"));
    close();
    QByteArray request = requestBytes(method, url, headers, body);
    m_exchange = std::make_unique<HttpExchange>(m_tls, url, std::move(request), timeouts, limitDivisor, maxBodyBytes,
                                                use, method == "HEAD");
    return *m_exchange;
}

void HttpClient::close()
{
    if (m_exchange) {
        m_exchange->abort();
        m_exchange.reset();
    }
}

HttpClientFactory systemHttpClientFactory()
{
    // Read once: the system's trust is the platform's configuration, not a connection's state.
    const QSslConfiguration tls = httpTlsConfiguration();
    return [tls] { return std::make_unique<HttpClient>(tls); };
}

// These clients trust the authorities in caPem in place of the system's, with peer verification
// still on.
HttpClientFactory trustingHttpClientFactory(const QByteArray& caPem, HttpTimeouts timeouts, int limitDivisor)
{
    const QSslConfiguration tls = httpTlsConfiguration(QSslCertificate::fromData(caPem, QSsl::Pem));
    return [tls, timeouts, limitDivisor] {
        auto client = std::make_unique<HttpClient>(tls);
        client->timeouts = timeouts;
        client->limitDivisor = limitDivisor;
        return client;
    };
}

void RunningRequests::add(HttpExchange& exchange)
{
    // The list holds guarded pointers and owns nothing. Entries whose exchange has been destroyed
    // are dropped here, so it does not grow with each finished request.
    std::erase_if(m_exchanges, [](const QPointer<HttpExchange>& running) { return running.isNull(); });
    m_exchanges.emplace_back(&exchange);
}

void RunningRequests::cancelAll(const QString& message)
{
    // The list is taken out first, because failing an exchange may resume code that adds a request
    // or cancels again, and that must not change the vector being walked. The check in the loop
    // covers an exchange destroyed by an earlier cancel.
    const std::vector<QPointer<HttpExchange>> running = std::exchange(m_exchanges, {});
    for (const QPointer<HttpExchange>& exchange : running) {
        if (exchange)
            exchange->cancel(message);
    }
}

HttpExchange::HttpExchange(const QSslConfiguration& tls, const QUrl& url, QByteArray request,
                           const HttpTimeouts& timeouts, int limitDivisor, qint64 maxBodyBytes, BodyUse use,
                           bool headOnly)
    : m_request(std::move(request)), m_headOnly(headOnly), m_maxBodyBytes(maxBodyBytes), m_use(use)
{
    // The periods overlap. The connect timer ends with the handshake and the open timer once the
    // request has been sent; the head timer runs from there to the parsed head. The idle timer
    // starts again as body bytes arrive, the body timer runs from the head to the end, and the
    // total timer spans the whole exchange.
    const std::pair<QTimer*, int> timers[] = {{&m_connectTimer, timeouts.connectMs}, {&m_openTimer, timeouts.openMs},
                                              {&m_headTimer, timeouts.headMs},       {&m_idleTimer, timeouts.idleMs},
                                              {&m_bodyTimer, timeouts.bodyMs},       {&m_totalTimer, timeouts.totalMs}};
    for (const auto& [timer, ms] : timers) {
        timer->setSingleShot(true);
        // The divisor shortens the limits together: 30,000 ms with a divisor of 100 becomes 300
        // ms. A divisor of zero or less counts as 1, which avoids a division by zero.
        timer->setInterval(ms / std::max(1, limitDivisor));
        QObject::connect(timer, &QTimer::timeout, this, &HttpExchange::onTimeout);
    }
    m_connectTimer.start();
    m_openTimer.start();
    // Zero means no total limit. A started timer with a zero interval would fire as soon as the
    // event loop ran. The body timer is treated the same way in parseHead.
    if (m_totalTimer.interval() > 0)
        m_totalTimer.start();

    m_socket.setSslConfiguration(tls);
    QObject::connect(&m_socket, &QSslSocket::encrypted, this, &HttpExchange::onEncrypted);
    QObject::connect(&m_socket, &QSslSocket::encryptedBytesWritten, this, &HttpExchange::onWritten);
    QObject::connect(&m_socket, &QSslSocket::readyRead, this, &HttpExchange::onReadyRead);
    QObject::connect(&m_socket, &QSslSocket::disconnected, this, &HttpExchange::onDisconnected);
    QObject::connect(&m_socket, &QSslSocket::errorOccurred, this, &HttpExchange::onSocketError);
    // Certificate errors are never ignored: the handshake fails on them and errorOccurred says why.
    m_socket.connectToHostEncrypted(url.host(), quint16(url.port(443)));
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

// Ends the exchange silently: m_head and m_bodyDone are left as they are, so a waiter is not told.
// Use cancel to give waiters an error. A completed answer is not marked as failed.
void HttpExchange::abort()
{
    stopTimers();
    if (!m_bodyDone.isDone())
        m_failed = true;
    // Set before the socket is aborted, since that can emit disconnected at once and
    // onDisconnected would otherwise treat it as an answer cut short.
    m_framing = Framing::Done;
    if (m_socket.state() != QAbstractSocket::UnconnectedState)
        m_socket.abort();
}

void HttpExchange::cancel(const QString& message)
{
    failAll(message);
}

void HttpExchange::onEncrypted()
{
    if (m_failed)
        return;
    m_connectTimer.stop();
    m_socket.write(m_request);
    m_request = QByteArray();
    m_written = true;
}

// May run many times for one request. The request counts as sent once neither plain bytes waiting
// for encryption nor encrypted bytes waiting for the network remain; then the wait for the head
// begins.
void HttpExchange::onWritten()
{
    // The handshake's own records are written before the request is.
    if (!m_written || m_sent || m_failed || m_socket.bytesToWrite() > 0 || m_socket.encryptedBytesToWrite() > 0)
        return;
    m_sent = true;
    m_openTimer.stop();
    // A server may answer before it has read the whole request, and then there is no head left to
    // wait for.
    if (!m_head.isDone())
        m_headTimer.start();
}

void HttpExchange::onReadyRead()
{
    if (m_failed || m_framing == Framing::Done)
        return;
    const QByteArray arrived = m_socket.readAll();
    if (arrived.isEmpty())
        return;
    // The bytes of a sized body go straight into the body: an answer of megabytes arrives in
    // many small reads, and gathering them first would copy each twice.
    if (m_framing == Framing::Length && m_at >= m_in.size()) {
        // Bytes past the announced length are not taken: with 10 remaining and 14 arrived, 10 go
        // into the body and the exchange finishes.
        const qint64 used = std::min<qint64>(arrived.size(), m_remaining);
        if (!take(arrived.constData(), used))
            return;
        m_remaining -= used;
        if (m_remaining == 0) {
            finishBody();
            return;
        }
        m_idleTimer.start();
        return;
    }
    m_in.append(arrived);
    // While the head is incomplete the idle timer is not started, so a server that sends it in
    // small pieces stays bound by the head timer. It is not started after a false result either,
    // as the exchange has then finished or failed and its timers are stopped.
    if (parse() && m_framing != Framing::Head)
        m_idleTimer.start();
}

// Returns true when the exchange goes on and needs more bytes, false when it has finished or
// failed. m_at marks how far m_in has been consumed; the Length case here handles body bytes that
// arrived along with the head.
bool HttpExchange::parse()
{
    if (m_framing == Framing::Head && !parseHead())
        return false;
    const qsizetype available = m_in.size() - m_at;
    switch (m_framing) {
    case Framing::Head:
        return true;
    case Framing::Length: {
        const qint64 used = std::min<qint64>(available, m_remaining);
        if (!take(m_in.constData() + m_at, used))
            return false;
        m_remaining -= used;
        m_in.clear();
        m_at = 0;
        if (m_remaining == 0) {
            finishBody();
            return false;
        }
        return true;
    }
    case Framing::UntilClose:
        if (!take(m_in.constData() + m_at, available))
            return false;
        m_in.clear();
        m_at = 0;
        return true;
    case Framing::Chunked:
        return parseChunks();
    case Framing::Done:
        return false;
    }
    return false;
}

bool HttpExchange::parseHead()
{
    while (m_framing == Framing::Head) {
        const qsizetype end = m_in.indexOf("\r\n\r\n", m_at);
        if (end < 0) {
            // Limits a head whose end has not arrived. The same limit is applied again below,
            // because a complete head over it can arrive in a single read.
            if (m_in.size() - m_at > kMaxHeadBytes) {
                failAll(QString::fromLatin1(kInvalidAnswerMessage));
                return false;
            }
            return true;
        }
        if (end - m_at > kMaxHeadBytes) {
            failAll(QString::fromLatin1(kInvalidAnswerMessage));
            return false;
        }
        const QList<QByteArray> lines = m_in.mid(m_at, end - m_at).split('\n');
        m_at = end + 4;
        const QByteArray statusLine = lines.first().trimmed();
        // "HTTP/1.x NNN reason"
        bool numeric = false;
        // In "HTTP/1.1 404 Not Found" the code is at positions 9 to 11, and position 12 must be a
        // space if the line goes on. A shorter line yields no number and is refused.
        const int status = statusLine.mid(9, 3).toInt(&numeric);
        if (!statusLine.startsWith("HTTP/1.") || statusLine.size() < 12 || !numeric || status < 100 || status > 999
            || (statusLine.size() > 12 && statusLine.at(12) != ' ')) {
            failAll(QString::fromLatin1(kInvalidAnswerMessage));
            return false;
        }
        // An interim answer (100 Continue) is followed by the real one.
        if (status < 200)
            continue;

        HttpHead head;
        head.status = status;
        std::optional<qint64> length;
        bool chunked = false;
        QByteArray coding;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray& line = lines.at(i);
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0) {
                failAll(QString::fromLatin1(kInvalidAnswerMessage));
                return false;
            }
            const QByteArray name = line.left(colon).trimmed();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (sameName(name, "Date")) {
                head.date = QString::fromLatin1(value);
            } else if (sameName(name, "Content-Length")) {
                bool ok = false;
                const qint64 announced = value.toLongLong(&ok);
                // Two lengths that differ leave the end of the body open to either reading.
                if (!ok || announced < 0 || (length && *length != announced)) {
                    failAll(QString::fromLatin1(kInvalidAnswerMessage));
                    return false;
                }
                length = announced;
            } else if (sameName(name, "Transfer-Encoding")) {
                if (!sameName(value, "chunked") || chunked) {
                    failAll(QString::fromLatin1(kInvalidAnswerMessage));
                    return false;
                }
                chunked = true;
            } else if (sameName(name, "Content-Encoding")) {
                coding = value.toLower();
            }
        }

        m_connectTimer.stop();
        m_openTimer.stop();
        m_headTimer.stop();
        m_idleTimer.start();
        if (m_bodyTimer.interval() > 0)
            m_bodyTimer.start();
        // Completed before the checks below, so the status and date are delivered even if the body
        // is then refused for its coding or size.
        m_head.complete(head);

        // Asked for none, a coded answer would reach the decoder as unreadable bytes: say why instead.
        if (m_use == BodyUse::Keep && !coding.isEmpty() && coding != "identity") {
            failAll(QString::fromLatin1(kContentCodingMessage));
            return false;
        }
        // These answers have no body whatever their headers announce. Following an announced
        // length would wait for bytes that do not come.
        if (m_headOnly || status == 204 || status == 304) {
            finishBody();
            return false;
        }
        if (chunked) {
            m_framing = Framing::Chunked;
        } else if (length) {
            if (m_use == BodyUse::Keep && *length > m_maxBodyBytes) {
                failAll(QString::fromLatin1(kResponseSizeMessage));
                return false;
            }
            // The answer's announced length, within the size limit, is room made once for its body.
            if (m_use == BodyUse::Keep)
                m_body.reserve(*length);
            m_framing = Framing::Length;
            m_remaining = *length;
            if (m_remaining == 0) {
                finishBody();
                return false;
            }
        } else {
            m_framing = Framing::UntilClose;
        }
    }
    return true;
}

// Cycles through size line, data and closing line break, with m_chunkPart and m_remaining carrying
// the position from one read to the next. For "5\r\nhello\r\n0\r\n\r\n" it reads the size 5, takes
// five bytes, checks the break, then meets size 0 and finishes.
bool HttpExchange::parseChunks()
{
    while (true) {
        const qsizetype available = m_in.size() - m_at;
        switch (m_chunkPart) {
        case ChunkPart::Size: {
            const qsizetype end = m_in.indexOf("\r\n", m_at);
            if (end < 0) {
                if (available > kMaxChunkLine) {
                    failAll(QString::fromLatin1(kInvalidAnswerMessage));
                    return false;
                }
                // Keep only what is not read yet.
                m_in.remove(0, m_at);
                m_at = 0;
                return true;
            }
            QByteArray line = m_in.mid(m_at, end - m_at);
            m_at = end + 2;
            // Chunk extensions are allowed and mean nothing here.
            const qsizetype semicolon = line.indexOf(';');
            if (semicolon >= 0)
                line.truncate(semicolon);
            line = line.trimmed();
            bool ok = false;
            const qint64 size = line.toLongLong(&ok, 16);
            // The size is hexadecimal, so "1a;x=1" gives 26 once the extension is cut. Fifteen
            // digits stay below 2^60 and fit a qint64; a sign is refused because toLongLong would
            // accept it.
            if (!ok || size < 0 || line.size() > 15 || line.startsWith('-') || line.startsWith('+')) {
                failAll(QString::fromLatin1(kInvalidAnswerMessage));
                return false;
            }
            if (size == 0) {
                // The last chunk: trailers, if any, are not read, as the connection closes now.
                finishBody();
                return false;
            }
            m_remaining = size;
            m_chunkPart = ChunkPart::Data;
            break;
        }
        case ChunkPart::Data: {
            const qint64 used = std::min<qint64>(available, m_remaining);
            if (used == 0) {
                m_in.clear();
                m_at = 0;
                return true;
            }
            if (!take(m_in.constData() + m_at, used))
                return false;
            m_at += used;
            m_remaining -= used;
            if (m_remaining == 0)
                m_chunkPart = ChunkPart::DataEnd;
            break;
        }
        case ChunkPart::DataEnd:
            // The break after the data may be split between two reads, so a lone first byte is
            // kept for the next one.
            if (available < 2) {
                m_in.remove(0, m_at);
                m_at = 0;
                return true;
            }
            if (m_in.at(m_at) != '\r' || m_in.at(m_at + 1) != '\n') {
                failAll(QString::fromLatin1(kInvalidAnswerMessage));
                return false;
            }
            m_at += 2;
            m_chunkPart = ChunkPart::Size;
            break;
        }
    }
}

bool HttpExchange::take(const char* data, qint64 size)
{
    if (m_use == BodyUse::Discard || size <= 0)
        return true;
    // Checked before the bytes are added, so m_body does not pass the limit. With a limit of 100
    // and 90 held, 10 more are accepted and 11 fail the exchange.
    if (m_body.size() + size > m_maxBodyBytes) {
        failAll(QString::fromLatin1(kResponseSizeMessage));
        return false;
    }
    m_body.append(data, size);
    return true;
}

// Reached from each body form. Framing is set to Done before the waiters are completed, so a
// signal that follows returns early instead of failing a finished answer.
void HttpExchange::finishBody()
{
    stopTimers();
    m_framing = Framing::Done;
    m_in.clear();
    m_at = 0;
    m_bodyDone.complete(m_body);
    // The answer is whole: nothing more is read from this connection, and it closes now even
    // if its owner keeps the client for a while.
    dropConnection();
}

void HttpExchange::onDisconnected()
{
    if (m_failed || m_framing == Framing::Done)
        return;
    // Whatever is still buffered was sent before the close.
    if (m_socket.bytesAvailable() > 0)
        onReadyRead();
    if (m_failed || m_framing == Framing::Done)
        return;
    // Without a length or chunks the close itself marks the end of the body. In another state it
    // means that bytes are missing, and the exchange fails.
    if (m_framing == Framing::UntilClose) {
        finishBody();
        return;
    }
    failAll(QString::fromLatin1(kClosedEarlyMessage));
}

void HttpExchange::onSocketError()
{
    if (m_failed || m_framing == Framing::Done)
        return;
    // Qt reports a close by the peer as an error as well as a disconnect. Both go through
    // onDisconnected, and once one has settled the exchange the other returns at the top.
    if (m_socket.error() == QAbstractSocket::RemoteHostClosedError) {
        onDisconnected();
        return;
    }
    switch (m_socket.error()) {
    case QAbstractSocket::ConnectionRefusedError:
    case QAbstractSocket::HostNotFoundError:
    case QAbstractSocket::NetworkError:
    case QAbstractSocket::SocketTimeoutError:
    case QAbstractSocket::TemporaryError:
        // These errors mean that the server was not reached and become ServerUnreachable, so a
        // caller can tell them from the rest, such as a failed certificate check, which become a
        // StateError.
        failAll(m_socket.errorString(), true);
        return;
    default:
        failAll(m_socket.errorString());
    }
}

void HttpExchange::onTimeout()
{
    failAll(QString::fromLatin1(kHttpTimeoutMessage));
}

void HttpExchange::failAll(const QString& message, bool unreachable)
{
    // The first outcome stands: a second failure, or one after the body is complete, changes
    // nothing. This also lets cancelAll and late timers call in without checking the state first.
    if (m_failed || m_bodyDone.isDone())
        return;
    m_failed = true;
    m_framing = Framing::Done;
    stopTimers();
    const auto error = unreachable ? std::make_exception_ptr(ServerUnreachable(message))
                                   : std::make_exception_ptr(StateError(message));
    m_head.fail(error);
    m_bodyDone.fail(error);
    dropConnection();
}

// The exchange is the context of the queued call, so Qt discards the call if the exchange is
// destroyed before it runs.
void HttpExchange::dropConnection()
{
    // From the event loop: this may run inside one of the socket's own signals.
    QMetaObject::invokeMethod(
        this, [this] { m_socket.abort(); }, Qt::QueuedConnection);
}
}  // namespace quorvane
