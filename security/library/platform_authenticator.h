#pragma once
// The device's own authenticator (Windows Hello on Windows), behind one interface so that each
// platform supplies its side. On a platform without one, `available` is false and the other
// calls refuse with kAuthenticatorUnavailableMessage. Any thread; one call at a time per request.

#include "security/crypto/secret_bytes.h"

#include <QByteArray>
#include <QString>

namespace quorvane::security {

class PlatformAuthenticator {
public:
    virtual ~PlatformAuthenticator() = default;

    virtual bool available() const = 0;
    // Binds `secret` to a new credential of this user on this device; the prompt appears over
    // `window`. Returns the protected form, useless without that credential.
    virtual QByteArray protect(const QString& credentialId, qint64 window, const crypto::SecretBytes& secret) = 0;
    // Asks the user to confirm with the credential and returns the secret again.
    virtual crypto::SecretBytes release(const QString& credentialId, qint64 window, const QByteArray& protectedSecret) = 0;
    // Forgets the credential. Removing an unknown credential is not an error.
    virtual void remove(const QString& credentialId) = 0;
};

// This platform's authenticator; lives for the whole process.
PlatformAuthenticator& platformAuthenticator();

extern const char* const kAuthenticatorUnavailableMessage;

}  // namespace quorvane::security
