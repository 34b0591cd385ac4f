#include "app/organization/canonical_metadata.h"

#include "base/errors.h"
#include "base/fingerprint.h"

namespace quorvane {

namespace {

// `value` without null map members, refusing real numbers; keys keep their order here.
JsonValue integersWithoutNulls(const JsonValue& value)
{
    switch (value.kind()) {
    case JsonValue::Kind::Real:
        throw StateError(QStringLiteral("Approval metadata permits integer numbers only"));
    case JsonValue::Kind::List: {
        JsonArray list;
        list.reserve(value.toList().size());
        for (const JsonValue& element : value.toList())
            list.append(integersWithoutNulls(element));
        return list;
    }
    case JsonValue::Kind::Object: {
        JsonObject object;
        object.reserve(value.toObject().size());
        for (const auto& [key, member] : value.toObject()) {
            if (!member.isNull())
                object.insert(key, integersWithoutNulls(member));
        }
        return object;
    }
    default:
        return value;
    }
}

}  // namespace

JsonValue OrganizationSecurity::canonicalMetadata(const JsonValue& value)
{
    return canonicalJson(integersWithoutNulls(value));
}

QString OrganizationSecurity::canonicalMetadataText(const JsonValue& value)
{
    return jsonEncode(canonicalMetadata(value));
}

}  // namespace quorvane
