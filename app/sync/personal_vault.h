#pragma once
// PersonalVault: what the personal sync engine needs of the personal vault as a personal-sharing
// workspace of the organization engine: the verified authorization of that workspace, the
// verification and opening of a served revision, and the sealing of a local item into a signed
// write's data. The organization engine implements it (it sits above this layer) and the
// composition point hands it to the personal connection. Interface thread only.

#include "base/errors.h"
#include "base/strict_json.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace quorvane {

// An item whose upload is refused for now. It never leaves the sync engine: the pass records it
// in its blocked list and tries the item again in the next pass.
class PersonalUploadBlocked : public StateError {
public:
    PersonalUploadBlocked(QString id, QString message) : StateError(std::move(message)), m_id(std::move(id)) {}
    const QString& id() const { return m_id; }

private:
    QString m_id;
};

// A "tree_seal" request made ahead of its turn and the library's answer to it. The turn itself
// takes the answer only for an equal request: the same item sealed under the same keys.
struct SealedAhead {
    JsonObject request;
    JsonObject reply;
};

// A local item sealed for the server: the "resource.write" data to sign and the epoch bindings of
// its encrypted ancestors at sealing time; for a preparation made ahead, its seal as well.
struct PreparedWrite {
    JsonObject data;
    JsonObject ancestors;
    std::optional<SealedAhead> sealed;
};

class PersonalVault {
public:
    virtual ~PersonalVault() = default;

    // The verified authorization of the workspace for the page marker `page`: reused while the
    // marker is the connection's current one, else loaded (and kept for that marker). Fails with
    // "Connection locked during validation" or "Organization authorization changed during
    // validation" when a lock or a reload came in between.
    virtual QCoro::Task<> ensureResourceAuthority(std::optional<qint64> page) = 0;
    // A fresh load of the workspace's authorization, whatever is cached.
    virtual QCoro::Task<> loadResourceAuthority() = 0;
    // Verifies a served revision (signature, signed fields, revision context, foreign writers,
    // tree opening) and returns the server's local item {kind, value}. Changes no sync state.
    virtual QCoro::Task<JsonObject> validate(JsonObject resource, std::optional<qint64> page) = 0;
    // Checks the guards of an upload of `item` ({kind, value}) over the stored server copy
    // (`stored`, an `items` entry, or none) and seals it; PersonalUploadBlocked for a guard.
    // `ahead`, when given, answers the seal request it holds instead of the library.
    virtual QCoro::Task<PreparedWrite> prepareWrite(JsonObject item, std::optional<JsonObject> stored, bool deleted,
                                                    std::optional<qint64> page,
                                                    std::optional<SealedAhead> ahead = std::nullopt) = 0;
    // The same for a new item (no stored server copy, no deletion) without known ancestors, run
    // ahead of its turn while another write is on its way: none, and nothing done, unless the
    // authorization of `page` is at hand and none of the guards has anything to verify, so that
    // nothing but the seal runs early. The turn calls prepareWrite with the seal this returns.
    virtual QCoro::Task<std::optional<PreparedWrite>> prepareAhead(JsonObject item, std::optional<qint64> page) = 0;
    // Verifies this device's own signed write statement `token` with `certificate` while the write
    // is on its way, so that the validation of the server's copy finds the verdict remembered.
    // Only when that needs nothing but the library (the signer's directory entry at hand);
    // otherwise, and on any failure, nothing is kept and the validation verifies it in its turn.
    // Never fails.
    virtual QCoro::Task<> verifyAhead(QString token, JsonValue certificate) = 0;
    // The parent epoch bindings of `descriptor` ({id, scopeId, parentId, restricted}) among
    // `known` (item id to server resource): ancestor id to {epoch, epochProofHash}.
    virtual JsonObject parentEpochBindings(const JsonObject& known, const JsonObject& descriptor) = 0;
    // The authority base ({authorityRevision, authorityPrevious}) of the loaded authorization.
    virtual JsonObject authorityBase() = 0;
    // Forgets the cached authority (the marker changed or the pass ended).
    virtual void clearAuthorityCache() = 0;
};

}  // namespace quorvane
