#include "security/crypto/password_generator.h"

#include "base/errors.h"
#include "security/crypto/sodium_init.h"

#include <sodium.h>

#include <string_view>
#include <vector>

namespace quorvane::crypto {

namespace {

constexpr std::string_view kLower = "abcdefghijkmnpqrstuvwxyz";
constexpr std::string_view kUpper = "ABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr std::string_view kDigits = "23456789";
constexpr std::string_view kSymbols = "!#$%&*+-=?@^_~";

}  // namespace

QString generatePassword(const PasswordRules& rules)
{
    ensureSodium();
    if (rules.length < kMinGeneratedLength || rules.length > kMaxGeneratedLength)
        throw StateError(QStringLiteral("The password length must be from %1 to %2 characters.")
                             .arg(kMinGeneratedLength)
                             .arg(kMaxGeneratedLength));
    std::vector<std::string_view> classes{kLower};
    if (rules.upper)
        classes.push_back(kUpper);
    if (rules.digits)
        classes.push_back(kDigits);
    if (rules.symbols)
        classes.push_back(kSymbols);
    std::string alphabet;
    for (std::string_view set : classes)
        alphabet.append(set);

    // Draw uniformly from the whole alphabet and start over until every class appears: this keeps
    // all valid passwords equally likely, and at 4 characters or more it needs few attempts.
    QString password(rules.length, QChar(u' '));
    for (;;) {
        unsigned int seen = 0;
        for (int i = 0; i < rules.length; ++i) {
            const char c = alphabet[randombytes_uniform(static_cast<std::uint32_t>(alphabet.size()))];
            password[i] = QLatin1Char(c);
            for (std::size_t k = 0; k < classes.size(); ++k) {
                if (classes[k].find(c) != std::string_view::npos)
                    seen |= 1u << k;
            }
        }
        if (seen == (1u << classes.size()) - 1)
            return password;
    }
}

}  // namespace quorvane::crypto
