// The identity directory and what an identity publishes: its sharing profile, display name and
// renewed device certificates.

#include "tests/server/server_core.h"
#include "tests/server/server_crypto.h"

namespace zrtest {

// Answers lookups of an identity and lets that identity change what the lookup shows. The lookup
// only reads the account row; the three changes share one path: check the signed statement, return
// the earlier answer if replayed gives one, validate, write the account row, then answer through
// commitSigned. Refusals come before the first write, so a refused change leaves the row as it
// was. What a change stores in the account is what the next lookup returns.
crypto::Certificate checkedCertificate(const ServerCore& core, const JsonValue& value, const QString& rootKey,
                                       bool allowExpired);

namespace {

constexpr qsizetype kMaxDisplayName = 80;

}  // namespace

Answer ServerCore::identity(Exchange& exchange)
{
    const QString identityId = exchange.capture(0);
    if (!crypto::isIdentityId(identityId))
        refuse(400, "invalid_request", QStringLiteral("Malformed identity id"));
    const AccountRow& account = accountOf(identityId);
    JsonArray devices;
    // Blocked devices are listed too, so a reader must look at "blocked" and not take a device's
    // presence as permission. Only the current certificate is given, not the older ones kept in
    // history.
    for (const DeviceRow& device : account.devices) {
        JsonObject row{{QStringLiteral("id"), device.id}, {QStringLiteral("certificate"), device.certificate}};
        if (!device.organizationId.isEmpty())
            row.insert(QStringLiteral("organizationId"), device.organizationId);
        row.insert(QStringLiteral("blocked"), device.blocked);
        devices.append(row);
    }
    JsonObject entry{
        {QStringLiteral("identityId"), account.identityId},
        {QStringLiteral("rootKey"), account.rootKey},
        {QStringLiteral("devices"), devices},
    };
    // An identity that has published no profile or name gets no such field, rather than a null
    // one.
    if (account.profile)
        entry.insert(QStringLiteral("profile"), *account.profile);
    if (account.displayName)
        entry.insert(QStringLiteral("displayName"), *account.displayName);
    return jsonAnswer(entry);
}

Answer ServerCore::publishProfile(Exchange& exchange)
{
    const SignedRequest request = checkSigned(exchange, {QStringLiteral("identity.profile")});
    if (auto again = replayed(request))
        return *again;
    AccountRow& account = accountOf(exchange.identityId);
    const auto profile = crypto::verifyProfile(request.data.value(QStringLiteral("statement")).textOr(),
                                               account.rootKey, account.identityId, originText);
    if (!profile)
        refuse(400, "invalid_profile", QStringLiteral("The sharing profile does not verify"));
    // Only a lower version is refused: with version 5 stored, 4 gets 409, while 5 or 6 replaces
    // the stored profile.
    if (account.profile && account.profile->value(QStringLiteral("version")).integerOr(0) > profile->version)
        refuse(409, "profile_version_conflict", QStringLiteral("A newer sharing profile is published"));
    account.profile = JsonObject{
        {QStringLiteral("version"), profile->version},
        {QStringLiteral("sharingKey"), profile->sharingKey},
        {QStringLiteral("statement"), request.data.value(QStringLiteral("statement"))},
    };
    return commitSigned(request, JsonObject{{QStringLiteral("profile"), *account.profile}});
}

Answer ServerCore::publishName(Exchange& exchange)
{
    const SignedRequest request = checkSigned(exchange, {QStringLiteral("identity.name")});
    if (auto again = replayed(request))
        return *again;
    const JsonValue name = request.data.value(QStringLiteral("displayName"));
    // size() counts UTF-16 units, so a character outside the basic plane, such as an emoji, uses
    // two of the 80. Empty text passes.
    if (!name.isText() || name.toText().size() > kMaxDisplayName)
        refuse(400, "invalid_request", QStringLiteral("A display name is text of at most 80 characters"));
    accountOf(exchange.identityId).displayName = name.toText();
    return commitSigned(request, JsonObject{{QStringLiteral("displayName"), name}});
}

Answer ServerCore::renewDevice(Exchange& exchange)
{
    // Signed by the old device, which is still the session's device.
    const SignedRequest request = checkSigned(exchange, {QStringLiteral("device.renew")});
    if (auto again = replayed(request))
        return *again;
    AccountRow& account = accountOf(exchange.identityId);
    DeviceRow& device = *account.device(exchange.deviceId);
    const JsonValue renewed = request.data.value(QStringLiteral("certificate"));
    const crypto::Certificate next = checkedCertificate(*this, renewed, account.rootKey, false);
    const auto current = crypto::verifyCertificate(device.certificate, originText, account.rootKey);
    // Of the fields compared here only the expiry may change: identity, device, organization and
    // device key must stay the same. An expiry equal to the current one passes, an earlier one is
    // refused. The stored certificate must itself still verify, because its key and expiry are
    // what the new one is measured against.
    if (!current || next.identityId != account.identityId || next.deviceId != device.id
        || next.organizationId != device.organizationId || next.deviceKey != current->deviceKey
        || next.expiresAt < current->expiresAt)
        refuse(400, "invalid_certificate", QStringLiteral("The renewed certificate must extend this device"));
    // An older certificate never replaces a newer one. The old certificate stays, so statements
    // signed under it keep verifying.
    device.history.push_back(device.certificate);
    // The old text must be in history before this assignment overwrites it.
    device.certificate = renewed.toText();
    return commitSigned(request, JsonObject{{QStringLiteral("device"), JsonObject{
                                                 {QStringLiteral("id"), device.id},
                                                 {QStringLiteral("certificate"), device.certificate},
                                             }}});
}

}  // namespace zrtest
