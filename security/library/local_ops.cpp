// The operations on the local identity and local data: create, unlock, rewrap, recover, seal,
// open and generate. Each runs on the calling thread without holding the state's mutex; the keys
// they install or use are checked against the request's generation (see library_state.h).

#include "base/errors.h"
#include "security/crypto/encoding.h"
#include "security/crypto/identity_format.h"
#include "security/crypto/key_schedule.h"
#include "security/crypto/local_envelope.h"
#include "security/crypto/password_generator.h"
#include "security/library/library_state.h"
#include "security/library/local_ops.h"
#include "security/library/request.h"


namespace quorvane::security {

namespace {

using crypto::SecretBytes;

constexpr qsizetype kMinPasswordLength = 12;

[[noreturn]] void refuse(const char* message)
{
    throw StateError(QString::fromUtf8(message));
}

// A new master password must follow the rule the creation screen states.
SecretBytes newPassword(const Request& request)
{
    const QString& password = request.text("password");
    if (password.size() < kMinPasswordLength)
        refuse("The master password must be at least 12 characters long.");
    return crypto::utf8Bytes(password);
}

SecretBytes deviceSecret(const Request& request)
{
    auto secret = crypto::parseDeviceSecret(request.text("secret"));
    if (!secret)
        refuse("The device secret is damaged. Restore your identity backup with the recovery key.");
    return std::move(*secret);
}

JsonObject create(const Request& request)
{
    const SecretBytes password = newPassword(request);
    SecretBytes rootKey = SecretBytes::random(crypto::kRootKeyBytes);
    const SecretBytes secret = SecretBytes::random(crypto::kDeviceSecretBytes);
    const SecretBytes recoveryKey = SecretBytes::random(crypto::kRecoveryKeyBytes);

    JsonObject identity = crypto::sealIdentity(rootKey, password, secret, passwordHashParams());
    JsonObject recovery = crypto::sealRecovery(rootKey, recoveryKey);
    auto unlocked = unlockedIdentityFrom(std::move(rootKey));
    JsonObject reply{
        {QStringLiteral("publicIdentity"), unlocked->publicIdentity},
        {QStringLiteral("identity"), std::move(identity)},
        {QStringLiteral("recovery"), std::move(recovery)},
        {QStringLiteral("secret"), crypto::deviceSecretText(secret)},
        {QStringLiteral("recoveryKey"), crypto::recoveryKeyText(recoveryKey)},
    };
    LibraryState::instance().install(std::move(unlocked), request.generation());
    return reply;
}

JsonObject unlock(const Request& request)
{
    const SecretBytes password = crypto::utf8Bytes(request.text("password"));
    const SecretBytes secret = deviceSecret(request);
    SecretBytes rootKey = crypto::openIdentity(request.value("identity"), password, secret);
    LibraryState& state = LibraryState::instance();
    // The password hash is the slow step: a lock during it cancels the unlock here.
    state.checkGeneration(request.generation());
    auto unlocked = unlockedIdentityFrom(std::move(rootKey));
    const QString publicIdentity = unlocked->publicIdentity;
    if (const IdentitySnapshot open = state.current()) {
        // Already unlocked: the request only verifies the password, and only for this identity.
        if (open->publicIdentity != publicIdentity)
            refuse("Another identity is unlocked. Lock it before unlocking this one.");
    } else {
        state.install(std::move(unlocked), request.generation());
    }
    return JsonObject{{QStringLiteral("publicIdentity"), publicIdentity}};
}

JsonObject rewrap(const Request& request)
{
    const SecretBytes password = newPassword(request);
    const SecretBytes secret = deviceSecret(request);
    const IdentitySnapshot open = LibraryState::instance().unlocked(request.generation());
    // The root key stays, so everything sealed before still opens; only its wrapping changes.
    return crypto::sealIdentity(open->vaultRootKey, password, secret, passwordHashParams());
}

JsonObject recover(const Request& request)
{
    auto recoveryKey = crypto::parseRecoveryKey(request.text("recoveryKey"));
    if (!recoveryKey)
        refuse(crypto::kInvalidRecoveryKeyMessage);
    const SecretBytes password = newPassword(request);
    SecretBytes rootKey = crypto::openRecovery(request.value("recovery"), *recoveryKey);
    const SecretBytes secret = SecretBytes::random(crypto::kDeviceSecretBytes);
    JsonObject identity = crypto::sealIdentity(rootKey, password, secret, passwordHashParams());
    auto unlocked = unlockedIdentityFrom(std::move(rootKey));
    JsonObject reply{
        {QStringLiteral("publicIdentity"), unlocked->publicIdentity},
        {QStringLiteral("secret"), crypto::deviceSecretText(secret)},
        {QStringLiteral("identity"), std::move(identity)},
    };
    LibraryState::instance().install(std::move(unlocked), request.generation());
    return reply;
}

SecretBytes envelopeKey(const UnlockedIdentity& identity)
{
    return crypto::deriveSubkey(identity.vaultRootKey, crypto::kLocalEnvelopeKeyId, crypto::kLocalKeyContext);
}

JsonObject seal(const Request& request)
{
    const QByteArray context = request.text("context").toUtf8();
    const SecretBytes plaintext = crypto::utf8Bytes(request.text("plaintext"));
    const IdentitySnapshot open = LibraryState::instance().unlocked(request.generation());
    return crypto::sealLocalEnvelope(envelopeKey(*open), context, plaintext);
}

JsonObject open(const Request& request)
{
    const QByteArray context = request.text("context").toUtf8();
    const JsonValue& envelope = request.value("envelope");
    const IdentitySnapshot identity = LibraryState::instance().unlocked(request.generation());
    const SecretBytes plaintext = crypto::openLocalEnvelope(envelopeKey(*identity), context, envelope);
    if (!crypto::isValidUtf8(plaintext.chars(), plaintext.size()))
        refuse("The encrypted value does not hold text.");
    return JsonObject{{QStringLiteral("plaintext"),
                       QString::fromUtf8(plaintext.chars(), static_cast<qsizetype>(plaintext.size()))}};
}

JsonObject generate(const Request& request)
{
    const qint64 length = request.integer("length");
    crypto::PasswordRules rules;
    rules.length = length < 0 || length > crypto::kMaxGeneratedLength ? -1 : static_cast<int>(length);
    rules.upper = request.boolean("upper");
    rules.digits = request.boolean("digits");
    rules.symbols = request.boolean("symbols");
    return JsonObject{{QStringLiteral("password"), crypto::generatePassword(rules)}};
}

constexpr OperationEntry kLocalOperations[] = {
    {"create", create}, {"unlock", unlock}, {"rewrap", rewrap},     {"recover", recover},
    {"seal", seal},     {"open", open},     {"generate", generate},
};

}  // namespace

crypto::PasswordHashParams passwordHashParams()
{
#ifdef QUORVANE_FAST_KDF
    return crypto::lightPasswordHashParams();
#else
    return crypto::strongPasswordHashParams();
#endif
}

std::span<const OperationEntry> localOperations()
{
    return kLocalOperations;
}

}  // namespace quorvane::security
