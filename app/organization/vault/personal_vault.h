#pragma once
// The personal vault's workspace services for the personal sync engine, and the store engines
// that install them on the personal connection. Interface thread only.

#include "app/core/vault_engines.h"

#include <memory>

namespace quorvane {

class OrganizationConnections;
class PersonalSync;
class PersonalVault;
class VaultStore;

// The services of the personal connection `sync`'s own scope, through the registry's
// personal-sharing workspace of that scope; both outlive them.
std::unique_ptr<PersonalVault> createPersonalVault(OrganizationConnections& connections, PersonalSync& sync);

// The store engines whose personal connection synchronises through createPersonalVault.
std::unique_ptr<VaultEngines> createSyncingStoreEngines(VaultStore& store);

}  // namespace quorvane
