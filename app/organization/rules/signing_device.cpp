// OrganizationSecurity, signing device. Interface thread only.

#include "app/organization/rules/signing_device.h"

#include "app/core/domain.h"
#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "app/organization/connection/organization_connections.h"
#include "app/sync/personal_sync.h"

namespace quorvane {

QCoro::Task<JsonObject> OrganizationSecurity::signingDevice(OrganizationConnections& connections,
                                                            OrganizationAccess* access)
{
    if (access->personal()) {
        const JsonValue device = access->personalSync->state() ? access->personalSync->state()->value(QStringLiteral("device"))
                                                               : JsonValue();
        if (!device.isObject())
            throw StateError(QStringLiteral("This device is not registered for personal sharing"));
        co_return device.toObject();
    }
    PersonalSync& control = connections.control(access->origin);
    if (!control.state())
        co_await control.load();
    const JsonValue device = control.state()
        ? control.state()->value(QStringLiteral("organizationDevices"))[access->organizationId]
        : JsonValue();
    if (!device.isObject())
        throw StateError(QStringLiteral("This device is not registered for the organization"));
    co_return device.toObject();
}

QCoro::Task<JsonObject> OrganizationSecurity::signWithDevice(OrganizationConnections& connections,
                                                             OrganizationAccess* access, JsonObject device,
                                                             QString operation, JsonObject data)
{
    JsonObject request{{QStringLiteral("op"), QStringLiteral("remote_sign")},
                       {QStringLiteral("origin"), access->origin},
                       {QStringLiteral("deviceId"), device.value(QStringLiteral("deviceId"))},
                       {QStringLiteral("device"), device},
                       {QStringLiteral("operationId"), newId()},
                       {QStringLiteral("operation"), operation},
                       {QStringLiteral("data"), data}};
    co_return co_await connections.store().security().call(std::move(request));
}

}  // namespace quorvane
