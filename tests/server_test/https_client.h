#pragma once
// A small HTTPS client on Qt's network stack for driving the test server: it trusts only the
// certificate authority it is given, follows no redirects and waits for each answer. Tests only;
// interface thread.

#include "base/strict_json.h"

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QString>

#include <optional>
#include <utility>

namespace zrtest {

struct HttpResult {
    int status = 0;  // 0 when no HTTP answer arrived
    QByteArray body;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorText;

    QByteArray header(const QByteArray& name) const;
    // The body as strict JSON (nesting 64); throws FormatError.
    quorvane::JsonValue json() const;
    QString errorCode() const { return json()[QStringLiteral("error")].textOr(); }
};

class HttpsClient {
public:
    HttpsClient(QString origin, const QByteArray& caPem);

    HttpResult get(const QString& path, const QString& bearer = {});
    HttpResult post(const QString& path, const quorvane::JsonValue& body, const QString& bearer = {});
    HttpResult postRaw(const QString& path, const QByteArray& body, const QString& bearer = {});
    HttpResult send(const QByteArray& method, const QString& path, std::optional<QByteArray> body,
                    const QString& bearer);
    // The same in two halves, for requests that must stay open while others run.
    QNetworkReply* begin(const QByteArray& method, const QString& path, std::optional<QByteArray> body,
                         const QString& bearer);
    static HttpResult finish(QNetworkReply* reply);

private:
    QString m_origin;
    QList<QSslCertificate> m_authorities;
    QNetworkAccessManager m_network;
};

}  // namespace zrtest
