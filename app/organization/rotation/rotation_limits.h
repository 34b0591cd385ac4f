#pragma once
// OrganizationRotation, request limits: the byte limits a server announces for a signed key
// rotation, the measure of a signed request against them, and the signing of a batch that drops
// writes from its end until its signed form fits. The size rules of a pass (probe, cache, paused
// families, batch composition) live in rotation_batches.h. Interface thread only.

#include "base/strict_json.h"

#include <QCoro/QCoroTask>

namespace quorvane {

class OrganizationAccess;
class OrganizationConnections;

namespace OrganizationRotation {

// Without an announcement a server is taken to accept 8 MiB bodies and statements; 64 MiB is the
// most any announcement can raise the request limit to. The margin leaves room for the transport
// around the body; 512 is the least a request may ever be given.
inline constexpr qint64 kDefaultRotationBytes = 8'388'608;
inline constexpr qint64 kRotationRequestCeiling = 67'108'864;
inline constexpr qint64 kRotationRequestMargin = 4'096;
inline constexpr qint64 kRotationRequestFloor = 512;
inline constexpr qint64 kSmallestAnnouncement = 1'024;

// The request limit: the authorization document's "maxRequestBytes" when it is an integer of at
// least 1,024 (capped at 64 MiB), else 8 MiB, less 4,096 bytes, and never below 512.
qint64 rotationRequestLimit(const OrganizationAccess& access);

// The statement limit: "maxAuthorityStatementBytes" when it is an integer of at least 1,024,
// capped at 8 MiB; otherwise 8 MiB.
qint64 rotationStatementLimit(const OrganizationAccess& access);

// UTF-8 bytes of the compact JSON of the whole signing reply, as it is posted.
qint64 rotationRequestBytes(const JsonObject& signedRequest);

// UTF-8 bytes of the reply's "signed" text; a TypeError when it is not a text.
qint64 rotationStatementBytes(const JsonObject& signedRequest);

// Both sizes within both limits, bounds included; the statement is measured only when the
// request passes.
bool rotationRequestFits(const OrganizationAccess& access, const JsonObject& signedRequest);

// A signing reply and the "keys.rotate" data it covers.
struct RotationRequest {
    JsonObject signedRequest;
    JsonObject data;
};

// Signs `data` as "keys.rotate" with `device` and, while the reply does not fit and more than one
// write is left, drops the last write (with its custody transfer, envelopes and grant recipients)
// and signs again under a fresh operation id. A single write that does not fit is returned as it
// is: the caller judges it. The returned data describes exactly the writes the signature covers,
// a prefix of the given order. Data whose "resources" is not a list, or whose "envelopes" or
// "grantRecipients" is not a map, fails with a TypeError; a signing failure propagates, and a lock
// meanwhile fails with the workspace guard's sentence. `access` is not owned.
QCoro::Task<RotationRequest> fitRotationRequest(OrganizationConnections& connections, OrganizationAccess* access,
                                                JsonObject device, JsonObject data);

}  // namespace OrganizationRotation

}  // namespace quorvane
