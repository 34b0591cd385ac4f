#pragma once
// OrganizationSharingUpgradeRequired: older personal sharing must be upgraded before an item can
// be trusted. Its text form depends on whose vault it is. Plain value type; any thread.

#include "base/errors.h"

#include <QStringList>

namespace quorvane {

class OrganizationSharingUpgradeRequired : public StateError {
public:
    // `ownVault`: the workspace is the user's own personal vault.
    explicit OrganizationSharingUpgradeRequired(bool ownVault)
        : StateError(QStringLiteral("Sharing upgrade required")), ownVault(ownVault)
    {
    }
    QString text() const override
    {
        return ownVault ? QStringLiteral("Older personal sharing needs an upgrade. Open Personal sharing and choose "
                                         "Upgrade older sharing, then resume sync.")
                        : QStringLiteral("The owner must upgrade older sharing before this item can be opened. Ask "
                                         "the owner to choose Upgrade older sharing in Personal sharing.");
    }

    // Adds the sentence to `notices` unless it is there already: every old item of a vault
    // fails the same way, and one sentence says all there is to do.
    void noteIn(QStringList& notices) const
    {
        const QString sentence = text();
        if (!notices.contains(sentence))
            notices.append(sentence);
    }

    bool ownVault;
};

}  // namespace quorvane
