/*
 * Sends one HTTPS request at a time to a fixed origin and blocks until its answer is complete.
 * get, post and postRaw all go through send, which joins begin, where the request is built and
 * started, to finish, where a local event loop waits and the reply is copied into an HttpResult.
 * Each reply from begin should be given to finish exactly once, as finish also disposes of it.
 */
#include "tests/server_test/https_client.h"

#include <QEventLoop>
#include <QNetworkRequest>
#include <QSslConfiguration>

namespace zrtest {

// Names match without regard to case and the first match wins; a missing header and an empty one
// both return an empty array.
QByteArray HttpResult::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

quorvane::JsonValue HttpResult::json() const
{
    return quorvane::strictJsonDecodeUtf8(body, 64);
}

HttpsClient::HttpsClient(QString origin, const QByteArray& caPem)
    : m_origin(std::move(origin)), m_authorities(QSslCertificate::fromData(caPem, QSsl::Pem))
{
}

HttpResult HttpsClient::get(const QString& path, const QString& bearer)
{
    return send("GET", path, std::nullopt, bearer);
}

HttpResult HttpsClient::post(const QString& path, const quorvane::JsonValue& body, const QString& bearer)
{
    return send("POST", path, quorvane::jsonEncode(body).toUtf8(), bearer);
}

HttpResult HttpsClient::postRaw(const QString& path, const QByteArray& body, const QString& bearer)
{
    return send("POST", path, body, bearer);
}

HttpResult HttpsClient::send(const QByteArray& method, const QString& path, std::optional<QByteArray> body,
                             const QString& bearer)
{
    return finish(begin(method, path, std::move(body), bearer));
}

QNetworkReply* HttpsClient::begin(const QByteArray& method, const QString& path, std::optional<QByteArray> body,
                                  const QString& bearer)
{
    // Origin and path are simply concatenated, so the path must bring its leading slash and any
    // query already encoded.
    QNetworkRequest request(QUrl(m_origin + path));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Only the server's own per-run authority: the system store must not vouch for it.
    tls.setCaCertificates(m_authorities);
    request.setSslConfiguration(tls);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setRawHeader("Accept", "application/json");
    if (!bearer.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + bearer.toUtf8());
    // An empty body still counts as a body and gets a content type; only nullopt sends none.
    if (body) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json; charset=utf-8"));
        return m_network.sendCustomRequest(request, method, *body);
    }
    return m_network.sendCustomRequest(request, method);
}

HttpResult HttpsClient::finish(QNetworkReply* reply)
{
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A reply that finished earlier will not emit the signal again, and entering the loop would
    // then wait forever.
    if (!reply->isFinished())
        loop.exec();
    HttpResult result;
    // Without an HTTP answer the attribute is invalid and toInt gives 0.
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    for (const auto& pair : reply->rawHeaderPairs())
        result.headers.append(pair);
    result.error = reply->error();
    result.errorText = reply->errorString();
    // The result holds its own copies, so the reply may go; callers must not touch it afterwards.
    reply->deleteLater();
    return result;
}

}  // namespace zrtest
