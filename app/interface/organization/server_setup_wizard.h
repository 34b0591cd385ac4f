#pragma once
// ServerSetupWizard: the dialog that collects a fresh server's name, registration and
// organization-creation policies and limits (and its installation setup token when the server
// asks for one) before the first registration; given the server's current configuration, it is
// the administration console's policy editor. It only collects values: the caller sends them.
// The form's validation is a pure function so that its table can be tested on its own.
// Interface thread only.

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

#include "base/strict_json.h"

namespace quorvane {

class VaultHomeState;

// What the user typed and chose.
struct ServerSetupForm {
    QString name;
    QString token;
    QString registration;  // "open", "invitation" or "disabled"
    QString creation;      // "any", "approved", "admins" or "disabled"
    QString users;
    QString organizations;
    QString resources;
};

// The sentence under each field that failed; none where the field is valid.
struct ServerSetupErrors {
    std::optional<QString> name;
    std::optional<QString> token;
    std::optional<QString> users;
    std::optional<QString> organizations;
    std::optional<QString> resources;

    bool valid() const { return !name && !token && !users && !organizations && !resources; }
};

// Checks the form against the server setup status; `tokenAsked` when the token field is shown.
// A limit must be a whole number from 1 up to the status's maximum of its key; a maximum the
// server left out (or sent as something else than a whole number) bounds nothing.
ServerSetupErrors validateServerSetup(const ServerSetupForm& form, const JsonObject& setupStatus, bool tokenAsked);

// The wizard's result for a valid form: {"token", "configuration"}; the configuration's revision
// is the edited configuration's (1 when it has none or in setup mode).
JsonObject serverSetupResult(const ServerSetupForm& form, const std::optional<JsonObject>& configuration,
                             bool tokenAsked);

// The form's starting values.
ServerSetupForm initialServerSetupForm(const JsonObject& setupStatus, bool publicServer,
                                       const std::optional<JsonObject>& configuration);

namespace ServerAdministrationPages {

// Shows the wizard: setup mode without `configuration`, policy mode with it. Completes with the
// result, or none when it was cancelled (or dismissed, in policy mode) or the home screen went.
QCoro::Task<std::optional<JsonObject>> showServerSetupWizard(VaultHomeState& state, QString origin,
                                                             JsonObject setupStatus, bool publicServer,
                                                             std::optional<JsonObject> configuration);

// Before registering with the server at `serverText`: asks whether it needs its first setup and
// then shows the wizard. The wizard's result; an empty object when no setup is needed; none when
// the wizard was cancelled or the home screen went or the vault locked meanwhile. Fails with the
// address's format error or the requests' failures.
QCoro::Task<std::optional<JsonObject>> checkServerSetup(VaultHomeState& state, QString serverText);

}  // namespace ServerAdministrationPages

}  // namespace quorvane
