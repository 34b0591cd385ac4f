#pragma once
// Random passwords from the operating system's random source. Stateless; any thread.

#include <QString>

namespace quorvane::crypto {

struct PasswordRules {
    int length = 24;
    bool upper = true;
    bool digits = true;
    bool symbols = true;
};

constexpr int kMinGeneratedLength = 4;
constexpr int kMaxGeneratedLength = 1024;

// Exactly `length` characters: lower-case letters always, each selected class at least once,
// look-alike characters (I, l, O, o, 0, 1 and quote-like or bar-like symbols) never. Every
// password that meets the rules is equally likely. The length must lie within the bounds above.
QString generatePassword(const PasswordRules& rules);

}  // namespace quorvane::crypto
