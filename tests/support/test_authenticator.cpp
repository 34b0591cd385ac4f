#include "tests/support/test_authenticator.h"

#include <QString>

#include <sodium.h>

#include <string>

namespace quorvane::test {

namespace {

// Minimal CBOR writing: a head with its argument, then the content.
void head(QByteArray& out, int major, quint64 value)
{
    const auto initial = static_cast<char>(major << 5);
    if (value < 24) {
        out.append(static_cast<char>(initial | static_cast<char>(value)));
    } else if (value <= 0xff) {
        out.append(static_cast<char>(initial | 24));
        out.append(static_cast<char>(value));
    } else if (value <= 0xffff) {
        out.append(static_cast<char>(initial | 25));
        out.append(static_cast<char>(value >> 8));
        out.append(static_cast<char>(value & 0xff));
    } else {
        out.append(static_cast<char>(initial | 26));
        for (int shift = 24; shift >= 0; shift -= 8)
            out.append(static_cast<char>((value >> shift) & 0xff));
    }
}

void integer(QByteArray& out, qint64 value)
{
    if (value >= 0)
        head(out, 0, static_cast<quint64>(value));
    else
        head(out, 1, static_cast<quint64>(-1 - value));
}

void bytes(QByteArray& out, const QByteArray& value)
{
    head(out, 2, static_cast<quint64>(value.size()));
    out.append(value);
}

void text(QByteArray& out, const char* value)
{
    const QByteArray utf8(value);
    head(out, 3, static_cast<quint64>(utf8.size()));
    out.append(utf8);
}

QByteArray sha256(const QByteArray& data)
{
    QByteArray digest(crypto_hash_sha256_BYTES, Qt::Uninitialized);
    crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()),
                       reinterpret_cast<const unsigned char*>(data.constData()),
                       static_cast<unsigned long long>(data.size()));
    return digest;
}

QByteArray toBytes(const host::Bytes& value)
{
    return QByteArray(reinterpret_cast<const char*>(value.data()), static_cast<qsizetype>(value.size()));
}

host::Bytes fromBytes(const QByteArray& value)
{
    return host::Bytes(value.begin(), value.end());
}

QByteArray utf8(const std::u16string& value)
{
    return QString(reinterpret_cast<const QChar*>(value.data()), static_cast<qsizetype>(value.size())).toUtf8();
}

void counter(QByteArray& out, quint32 value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.append(static_cast<char>((value >> shift) & 0xff));
}

}  // namespace

bool TestAuthenticator::beginOperation()
{
    std::lock_guard lock(m_mutex);
    m_cancelled = false;
    return true;
}

void TestAuthenticator::cancelOperation()
{
    std::lock_guard lock(m_mutex);
    ++m_cancels;
    m_cancelled = true;
    m_changed.notify_all();
}

void TestAuthenticator::hold()
{
    std::lock_guard lock(m_mutex);
    m_held = true;
}

void TestAuthenticator::release()
{
    std::lock_guard lock(m_mutex);
    m_held = false;
    m_changed.notify_all();
}

void TestAuthenticator::waitUntilWaiting()
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_waiting; });
}

bool TestAuthenticator::waiting() const
{
    std::lock_guard lock(m_mutex);
    return m_waiting;
}

int TestAuthenticator::ceremonies() const
{
    std::lock_guard lock(m_mutex);
    return m_ceremonies;
}

int TestAuthenticator::cancels() const
{
    std::lock_guard lock(m_mutex);
    return m_cancels;
}

std::size_t TestAuthenticator::credentials() const
{
    std::lock_guard lock(m_mutex);
    return m_credentials.size();
}

host::CeremonyOutcome TestAuthenticator::run(const host::CeremonyRequest& request)
{
    std::unique_lock lock(m_mutex);
    ++m_ceremonies;
    if (m_held) {
        m_waiting = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_cancelled || !m_held; });
        m_waiting = false;
    }
    if (m_cancelled)
        return {host::CeremonyStatus::NotCompleted, {}};
    return request.kind == host::CeremonyKind::Create ? create(request) : get(request);
}

host::CeremonyOutcome TestAuthenticator::create(const host::CeremonyRequest& request)
{
    if (sodium_init() < 0)
        return {host::CeremonyStatus::Failed, {}};
    Credential credential;
    credential.rpId = utf8(request.rpId);
    credential.userId = toBytes(request.userId);
    credential.id = QByteArray(16, Qt::Uninitialized);
    randombytes_buf(credential.id.data(), static_cast<size_t>(credential.id.size()));
    credential.publicKey = QByteArray(crypto_sign_PUBLICKEYBYTES, Qt::Uninitialized);
    credential.secretKey = QByteArray(crypto_sign_SECRETKEYBYTES, Qt::Uninitialized);
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(credential.publicKey.data()),
                        reinterpret_cast<unsigned char*>(credential.secretKey.data()));

    // COSE key: kty OKP, alg EdDSA, crv Ed25519, x.
    QByteArray coseKey;
    head(coseKey, 5, 4);
    integer(coseKey, 1);
    integer(coseKey, 1);
    integer(coseKey, 3);
    integer(coseKey, -8);
    integer(coseKey, -1);
    integer(coseKey, 6);
    integer(coseKey, -2);
    bytes(coseKey, credential.publicKey);

    QByteArray authData = sha256(credential.rpId);
    authData.append(static_cast<char>(assertionFlags | 0x40));  // with attested credential data
    counter(authData, credential.signCount);
    authData.append(QByteArray(16, '\0'));  // authenticator model: none
    authData.append(static_cast<char>(credential.id.size() >> 8));
    authData.append(static_cast<char>(credential.id.size() & 0xff));
    authData.append(credential.id);
    authData.append(coseKey);

    QByteArray attestation;
    head(attestation, 5, 3);
    text(attestation, "fmt");
    text(attestation, "none");
    text(attestation, "attStmt");
    head(attestation, 5, 0);
    text(attestation, "authData");
    bytes(attestation, authData);

    m_credentials.push_back(credential);
    return {host::CeremonyStatus::Completed,
            {{"rawId", fromBytes(credential.id)}, {"attestationObject", fromBytes(attestation)}}};
}

host::CeremonyOutcome TestAuthenticator::get(const host::CeremonyRequest& request)
{
    const QByteArray rpId = utf8(request.rpId);
    const QByteArray wanted = toBytes(request.credentialId);
    for (Credential& credential : m_credentials) {
        if (credential.id != wanted || credential.rpId != rpId)
            continue;
        ++credential.signCount;
        QByteArray authData = sha256(rpId);
        authData.append(static_cast<char>(assertionFlags));
        counter(authData, credential.signCount);
        const QByteArray message = authData + sha256(toBytes(request.clientData));
        QByteArray signature(crypto_sign_BYTES, Qt::Uninitialized);
        crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(message.constData()),
                             static_cast<unsigned long long>(message.size()),
                             reinterpret_cast<const unsigned char*>(credential.secretKey.constData()));
        return {host::CeremonyStatus::Completed,
                {{"rawId", fromBytes(credential.id)},
                 {"authenticatorData", fromBytes(authData)},
                 {"signature", fromBytes(signature)},
                 {"userHandle", fromBytes(credential.userId)}}};
    }
    // No such credential here: the platform reports the ceremony as not completed.
    return {host::CeremonyStatus::NotCompleted, {}};
}

}  // namespace quorvane::test
