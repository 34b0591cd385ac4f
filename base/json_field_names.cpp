/*
 * Looks up a JSON key, given as raw UTF-16 units or as bytes, in a fixed table of names and
 * returns a pointer to the table's own QString. The table is built by the first lookup that passes
 * the length check and is not changed afterwards, so the pointers stay valid until static
 * destruction. Both overloads use the length as the index into the table, which is why they check
 * it before anything else. A null result leaves the caller to make its own text, as memberName in
 * the quick reader does.
 */
#include "base/json_field_names.h"

#include <algorithm>
#include <array>
#include <vector>

namespace quorvane::json_fields {

namespace {

// The length of "expectedGeneration", the longest name below. Adding a longer name means raising
// this, or filling the table would index past its end.
constexpr qsizetype kLongest = 18;

// Grouped by length, so that a key is compared with a few names of its own length only.
const std::array<std::vector<QString>, kLongest + 1>& byLength()
{
    // A local static is initialized once even when several threads arrive together, and the groups
    // are only read after that, so lookups need no lock.
    static const std::array<std::vector<QString>, kLongest + 1> groups = [] {
        std::array<std::vector<QString>, kLongest + 1> grouped;
        for (const QString& key : {
                 // Stored records and their envelopes.
                 QStringLiteral("id"), QStringLiteral("op"), QStringLiteral("ok"), QStringLiteral("key"),
                 QStringLiteral("data"), QStringLiteral("name"), QStringLiteral("type"), QStringLiteral("role"),
                 QStringLiteral("urls"), QStringLiteral("value"), QStringLiteral("title"), QStringLiteral("notes"),
                 QStringLiteral("group"), QStringLiteral("nonce"), QStringLiteral("error"), QStringLiteral("server"),
                 QStringLiteral("fields"), QStringLiteral("parent"), QStringLiteral("version"),
                 QStringLiteral("updated"), QStringLiteral("context"), QStringLiteral("username"),
                 QStringLiteral("password"), QStringLiteral("favorite"), QStringLiteral("envelope"),
                 QStringLiteral("multiline"), QStringLiteral("plaintext"), QStringLiteral("ciphertext"),
                 QStringLiteral("recordType"), QStringLiteral("generation"), QStringLiteral("permissions"),
                 QStringLiteral("templateVersion"), QStringLiteral("expectedGeneration"),
                 // The security library's requests and replies.
                 QStringLiteral("scope"), QStringLiteral("ancestors"), QStringLiteral("epochEnvelope"),
                 QStringLiteral("access"), QStringLiteral("keyId"), QStringLiteral("wraps"), QStringLiteral("owner"),
                 QStringLiteral("identityId"), QStringLiteral("binding"), QStringLiteral("payload"),
                 QStringLiteral("rootKey"), QStringLiteral("origin"),
                 // Every served revision and signed statement, and the pages that list them.
                 QStringLiteral("items"), QStringLiteral("cursor"), QStringLiteral("hasMore"),
                 QStringLiteral("resource"), QStringLiteral("rights"), QStringLiteral("scopeId"),
                 QStringLiteral("kind"), QStringLiteral("parentId"), QStringLiteral("restricted"),
                 QStringLiteral("epoch"), QStringLiteral("deleted"), QStringLiteral("revision"),
                 QStringLiteral("proof"), QStringLiteral("certificate"), QStringLiteral("epochProof"),
                 QStringLiteral("epochCertificate"), QStringLiteral("baseRevision"),
                 QStringLiteral("accessProtocol"), QStringLiteral("iss"), QStringLiteral("sub"),
                 QStringLiteral("aud"), QStringLiteral("iat"), QStringLiteral("exp"), QStringLiteral("jti"),
                 QStringLiteral("authorityRevision"), QStringLiteral("authorityPrevious")})
            grouped[static_cast<size_t>(key.size())].push_back(key);
        return grouped;
    }();
    return groups;
}

}  // namespace

const QString* known(const char16_t* data, qsizetype size)
{
    // Besides keeping the index in range, this rules out the empty name, for which data[0] below
    // must not be read.
    if (size < 1 || size > kLongest)
        return nullptr;
    for (const QString& key : byLength()[static_cast<size_t>(size)]) {
        const char16_t* name = reinterpret_cast<const char16_t*>(key.constData());
        // Comparing the first unit rejects most names of the same length cheaply; std::equal alone
        // would give the same answer.
        if (name[0] == data[0] && std::equal(name, name + size, data))
            return &key;
    }
    return nullptr;
}

const QString* known(const char* data, qsizetype size)
{
    if (size < 1 || size > kLongest)
        return nullptr;
    for (const QString& key : byLength()[static_cast<size_t>(size)]) {
        const char16_t* name = reinterpret_cast<const char16_t*>(key.constData());
        qsizetype i = 0;
        // The byte goes through unsigned char so that 0xE9 widens to 0x00E9 whether or not char is
        // signed. For "kine" against "kind" the loop stops at i = 3, short of size 4, and the next
        // name is tried.
        while (i < size && name[i] == char16_t(static_cast<unsigned char>(data[i])))
            ++i;
        if (i == size)
            return &key;
    }
    return nullptr;
}

}  // namespace quorvane::json_fields
