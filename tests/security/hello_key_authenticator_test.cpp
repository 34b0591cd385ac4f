// The Windows Hello authenticator over stand-in keys: what it seals and releases, and the sentence
// the user reads for each way the system's keys can fail. The stand-in signs deterministically
// with a secret per key, as an RSA key with PKCS #1 v1.5 padding does.

#include "base/errors.h"
#include "security/crypto/secret_bytes.h"
#include "security/library/hello_key_authenticator.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <array>
#include <map>
#include <optional>

namespace quorvane::security {
namespace {

using crypto::SecretBytes;

class StandInKeys final : public HelloKeys {
public:
    struct Script {
        bool available = true;
        HelloStatus create = HelloStatus::Done;
        HelloStatus sign = HelloStatus::Done;
        HelloStatus remove = HelloStatus::Done;
        // The size the key reports for its signature, when not the true one.
        std::optional<std::size_t> signatureSize;
    };

    explicit StandInKeys(Script& script) : m_script(script) {}

    bool available() const override { return m_script.available; }

    HelloStatus create(const std::string& name, std::uintptr_t window) override
    {
        prompts.push_back(window);
        if (m_script.create != HelloStatus::Done)
            return m_script.create;
        std::array<unsigned char, 32> secret{};
        randombytes_buf(secret.data(), secret.size());
        keys[name] = secret;
        return HelloStatus::Done;
    }

    HelloStatus sign(const std::string& name, std::uintptr_t window, const unsigned char* digest,
                     unsigned char* signature, std::size_t& size) override
    {
        prompts.push_back(window);
        if (m_script.sign != HelloStatus::Done)
            return m_script.sign;
        const auto key = keys.find(name);
        if (key == keys.end())
            return HelloStatus::NoKey;
        crypto_auth_hmacsha256(signature, digest, kHelloDigestBytes, key->second.data());
        size = m_script.signatureSize.value_or(crypto_auth_hmacsha256_BYTES);
        return HelloStatus::Done;
    }

    HelloStatus remove(const std::string& name) override
    {
        if (m_script.remove != HelloStatus::Done)
            return m_script.remove;
        return keys.erase(name) ? HelloStatus::Done : HelloStatus::NoKey;
    }

    std::map<std::string, std::array<unsigned char, 32>> keys;
    std::vector<std::uintptr_t> prompts;

private:
    Script& m_script;
};

class HelloKeyAuthenticatorTest : public ::testing::Test {
protected:
    HelloKeyAuthenticatorTest()
    {
        auto keys = std::make_unique<StandInKeys>(script);
        stored = keys.get();
        authenticator.emplace(std::move(keys));
        rootKey = SecretBytes::random(32);
    }

    // The failure's sentence, or "" when the call succeeded.
    template <typename Call>
    static QString sentenceOf(Call call)
    {
        try {
            call();
        } catch (const StateError& error) {
            return error.message();
        }
        return {};
    }

    StandInKeys::Script script;
    StandInKeys* stored = nullptr;
    std::optional<HelloKeyAuthenticator> authenticator;
    SecretBytes rootKey;
    const QString credential = QStringLiteral("0123456789abcdef0123456789abcdef");
    const qint64 window = 0x1234;
};

TEST_F(HelloKeyAuthenticatorTest, ReleasesWhatItProtectedAfterConfirmationsOverTheWindow)
{
    const QByteArray sealed = authenticator->protect(credential, window, rootKey);
    EXPECT_EQ(sealed.size(), 1 + 32 + 24 + 32 + 16);
    EXPECT_EQ(sealed.indexOf(rootKey.toByteArray()), -1);
    const SecretBytes released = authenticator->release(credential, window, sealed);
    EXPECT_TRUE(released.equals(rootKey));
    // Enrolment creates the key and proves it signs; the unlock asks once more. Every prompt is
    // owned by the application's window.
    EXPECT_EQ(stored->prompts, (std::vector<std::uintptr_t>(3, std::uintptr_t(window))));

    // Another credential is another key: its sealed form does not open under the first.
    const QString other = QStringLiteral("fedcba9876543210fedcba9876543210");
    const QByteArray otherSealed = authenticator->protect(other, window, rootKey);
    EXPECT_NE(HelloKeyAuthenticator::keyName(other), HelloKeyAuthenticator::keyName(credential));
    EXPECT_EQ(sentenceOf([&] { authenticator->release(credential, window, otherSealed); }), kHelloDamagedMessage);
}

TEST_F(HelloKeyAuthenticatorTest, KeyNamesAreHexWhateverTheId)
{
    for (const QString& id : {credential, QStringLiteral("a/b\\c:d e\u00fc"), QString(1024, u'x')}) {
        const std::string name = HelloKeyAuthenticator::keyName(id);
        EXPECT_EQ(name.size(), 32u);
        EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    }
}

TEST_F(HelloKeyAuthenticatorTest, FailuresOfTheKeysReadAsSentences)
{
    const QByteArray sealed = authenticator->protect(credential, window, rootKey);
    const struct {
        HelloStatus status;
        const char* releasing;
        const char* protecting;
    } cases[] = {
        {HelloStatus::Unavailable, kAuthenticatorUnavailableMessage, kAuthenticatorUnavailableMessage},
        {HelloStatus::NoKey, kHelloNoCredentialMessage, kAuthenticatorUnavailableMessage},
        {HelloStatus::Cancelled, kHelloCancelledMessage, kHelloNotCompletedMessage},
        {HelloStatus::Failed, kHelloNotCompletedMessage, kHelloNotCompletedMessage},
    };
    for (const auto& c : cases) {
        script = {};
        script.sign = c.status;
        EXPECT_EQ(sentenceOf([&] { authenticator->release(credential, window, sealed); }), c.releasing);
        // A key made for a credential that could not be sealed is deleted again.
        const QString fresh = QStringLiteral("fresh");
        EXPECT_EQ(sentenceOf([&] { authenticator->protect(fresh, window, rootKey); }), c.protecting);
        EXPECT_EQ(stored->keys.count(HelloKeyAuthenticator::keyName(fresh)), 0u);

        script = {};
        script.create = c.status;
        EXPECT_EQ(sentenceOf([&] { authenticator->protect(fresh, window, rootKey); }), c.protecting);
    }
    // A key that reports an empty signature, or more than the room it was given, did not sign:
    // the sealing key would be the hash of the label alone, or of memory beyond the signature.
    for (const std::size_t size : {std::size_t(0), kMaxHelloSignatureBytes + 1}) {
        SCOPED_TRACE(size);
        script = {};
        script.signatureSize = size;
        EXPECT_EQ(sentenceOf([&] { authenticator->release(credential, window, sealed); }), kHelloNotCompletedMessage);
        const QString fresh = QStringLiteral("fresh");
        EXPECT_EQ(sentenceOf([&] { authenticator->protect(fresh, window, rootKey); }), kHelloNotCompletedMessage);
        EXPECT_EQ(stored->keys.count(HelloKeyAuthenticator::keyName(fresh)), 0u);
    }
    // The sentence of a user who cancels the unlock prompt is the one of every cancelled unlock.
    EXPECT_STREQ(kHelloCancelledMessage, "Unlock cancelled.");
}

TEST_F(HelloKeyAuthenticatorTest, DamagedOrForeignProtectedFormsAreRefused)
{
    const QByteArray sealed = authenticator->protect(credential, window, rootKey);
    std::vector<QByteArray> damaged = {QByteArray(), sealed.left(sealed.size() - 1), sealed + 'x'};
    for (const qsizetype at : {qsizetype(0), qsizetype(1), qsizetype(40), sealed.size() - 1}) {
        QByteArray changed = sealed;
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        damaged.push_back(changed);
    }
    for (const QByteArray& form : damaged)
        EXPECT_EQ(sentenceOf([&] { authenticator->release(credential, window, form); }), kHelloDamagedMessage);

    // A key made anew under the same credential (Windows Hello reset, enrolled again) does not
    // give the old key back.
    ASSERT_EQ(stored->create(HelloKeyAuthenticator::keyName(credential), window), HelloStatus::Done);
    EXPECT_EQ(sentenceOf([&] { authenticator->release(credential, window, sealed); }), kHelloDamagedMessage);
}

TEST_F(HelloKeyAuthenticatorTest, WithoutTheApplicationWindowNothingIsAsked)
{
    const QByteArray sealed = authenticator->protect(credential, window, rootKey);
    stored->prompts.clear();
    for (const qint64 none : {qint64(0), qint64(-1)}) {
        EXPECT_EQ(sentenceOf([&] { authenticator->protect(credential, none, rootKey); }), kHelloNoWindowMessage);
        EXPECT_EQ(sentenceOf([&] { authenticator->release(credential, none, sealed); }), kHelloNoWindowMessage);
    }
    EXPECT_TRUE(stored->prompts.empty());
}

TEST_F(HelloKeyAuthenticatorTest, RemovalForgetsTheKeyAndIsIdempotent)
{
    const QByteArray sealed = authenticator->protect(credential, window, rootKey);
    EXPECT_EQ(sentenceOf([&] { authenticator->remove(credential); }), QString());
    EXPECT_EQ(sentenceOf([&] { authenticator->release(credential, window, sealed); }), kHelloNoCredentialMessage);
    EXPECT_EQ(sentenceOf([&] { authenticator->remove(credential); }), QString());

    script.remove = HelloStatus::Unavailable;
    EXPECT_EQ(sentenceOf([&] { authenticator->remove(credential); }), QString());
    script.remove = HelloStatus::Failed;
    EXPECT_EQ(sentenceOf([&] { authenticator->remove(credential); }), kHelloRemoveFailedMessage);
}

}  // namespace
}  // namespace quorvane::security
