/*
 * Plays the device's side of the sign-in exchange. createIdentity() fills `device`, from which the
 * ids, the certificate and each signature are taken, so it must run, or `device` be assigned,
 * before anything else. assertion() trades a server challenge for a signed answer, and
 * registerAndConfirm() chains two of those with an authenticator code and keeps the tokens it is
 * given. sign() talks to the library alone, so its reply can be posted later, twice, or altered
 * first.
 */
#pragma once
// A signed-in device for driving the test server end to end: its keys, certificates, assertions
// and statements come from the real security library through zr_call, as the application gets
// them. Tests only; one identity per process at a time (the library holds one).

#include "tests/security/security_library.h"
#include "tests/server_test/https_client.h"

#include "security/crypto/text_forms.h"
#include "security/crypto/totp.h"

namespace zrtest {

class SignedClient {
public:
    // Keeps references to the HTTP client and the library, so both must outlive this object.
    SignedClient(HttpsClient& http, QString origin, quorvane::test::SecurityLibrary& library)
        : m_http(http), m_origin(std::move(origin)), m_library(library)
    {
    }

    // A new identity in the library and a device for this server.
    void createIdentity()
    {
        m_library.ok(quorvane::JsonObject{{QStringLiteral("op"), QStringLiteral("create")},
                                          {QStringLiteral("password"), QStringLiteral("correct horse battery")}});
        device = newDevice(QStringLiteral("0123456789abcdef0123456789abcdef"));
    }

    // Hands back the new device without touching the `device` member; the caller decides whether
    // to sign with it by assigning it there.
    quorvane::JsonObject newDevice(const QString& deviceId)
    {
        return m_library.ok(quorvane::JsonObject{{QStringLiteral("op"), QStringLiteral("remote_device")},
                                                 {QStringLiteral("origin"), m_origin},
                                                 {QStringLiteral("deviceId"), deviceId}});
    }

    QString identityId() const { return device.value(QStringLiteral("identityId")).toText(); }
    QString deviceId() const { return device.value(QStringLiteral("deviceId")).toText(); }
    QString certificate() const { return device.value(QStringLiteral("certificate")).toText(); }

    // Asks the server for a challenge and answers it with the library.
    QString assertion(const QString& purpose)
    {
        // Each call asks for a new challenge, so no two assertions share a nonce. The server binds
        // a challenge to the purpose it was asked for and takes it once.
        const HttpResult challenge = m_http.post(QStringLiteral("/auth/challenge"), quorvane::JsonObject{
            {QStringLiteral("identityId"), identityId()},
            {QStringLiteral("deviceId"), deviceId()},
            {QStringLiteral("purpose"), purpose},
        });
        return m_library.ok(quorvane::JsonObject{
            {QStringLiteral("op"), QStringLiteral("remote_assert")},
            {QStringLiteral("origin"), m_origin},
            {QStringLiteral("deviceId"), deviceId()},
            {QStringLiteral("device"), device},
            {QStringLiteral("purpose"), purpose},
            {QStringLiteral("nonce"), challenge.json()[QStringLiteral("nonce")]},
        }).value(QStringLiteral("assertion")).toText();
    }

    // The whole "remote_sign" reply: the body of a signed POST.
    quorvane::JsonObject sign(const QString& operation, const quorvane::JsonObject& data, const QString& operationId,
                              qint64 clockOffset = 0)
    {
        // The operation id becomes the statement's jti, so a new statement needs a new id. The
        // offset moves the time it is signed with: 120 dates it two minutes ahead, -700 lets it
        // arrive expired.
        return m_library.ok(quorvane::JsonObject{
            {QStringLiteral("op"), QStringLiteral("remote_sign")},
            {QStringLiteral("origin"), m_origin},
            {QStringLiteral("deviceId"), deviceId()},
            {QStringLiteral("device"), device},
            {QStringLiteral("operationId"), operationId},
            {QStringLiteral("operation"), operation},
            {QStringLiteral("data"), data},
            {QStringLiteral("serverClockOffsetSeconds"), clockOffset},
        });
    }

    quorvane::JsonObject library(const quorvane::JsonObject& request) { return m_library.ok(request); }

    static QString codeAt(const QString& secret, qint64 time)
    {
        return quorvane::crypto::totpCode(quorvane::crypto::decodeBase32(secret).value(), time);
    }

    // Registers and confirms; returns the confirm answer.
    quorvane::JsonObject registerAndConfirm(qint64 totpTime)
    {
        // Register and confirm each get their own assertion. The code is computed for the time
        // passed in, which should be the server's, as a code belongs to one time step.
        const HttpResult registered = m_http.post(QStringLiteral("/auth/register"), quorvane::JsonObject{
            {QStringLiteral("certificate"), certificate()},
            {QStringLiteral("assertion"), assertion(QStringLiteral("register"))},
            {QStringLiteral("invitationToken"), nullptr},
            {QStringLiteral("bootstrapToken"), nullptr},
        });
        totpSecret = registered.json()[QStringLiteral("totpSecret")].toText();
        const HttpResult confirmed = m_http.post(QStringLiteral("/auth/confirm"), quorvane::JsonObject{
            {QStringLiteral("pendingToken"), registered.json()[QStringLiteral("pendingToken")]},
            {QStringLiteral("assertion"), assertion(QStringLiteral("confirm"))},
            {QStringLiteral("code"), codeAt(totpSecret, totpTime)},
        });
        const quorvane::JsonObject answer = confirmed.json().toObject();
        // The caller has to check this for being empty, as connect() does, since a refused
        // confirmation is not reported otherwise.
        accessToken = answer.value(QStringLiteral("session"))[QStringLiteral("accessToken")].textOr();
        refreshToken = answer.value(QStringLiteral("session"))[QStringLiteral("refreshToken")].textOr();
        return answer;
    }

    quorvane::JsonObject device;
    QString totpSecret;
    QString accessToken;
    QString refreshToken;

private:
    HttpsClient& m_http;
    QString m_origin;
    quorvane::test::SecurityLibrary& m_library;
};

}  // namespace zrtest
