#pragma once
// The engines the vault store hands its server work to: the personal sync engine and the
// organization registry behind the store's VaultEngines interface. The composition point passes
// createStoreEngines as VaultStoreOptions::engines. Interface thread only.

#include "app/core/vault_engines.h"

#include <functional>
#include <memory>

namespace quorvane {

class OrganizationConnections;
class PersonalSync;
class PersonalVault;
class VaultStore;

// Makes the personal vault services of the personal connection (they live above this folder).
using PersonalVaultFactory = std::function<std::unique_ptr<PersonalVault>(OrganizationConnections&, PersonalSync&)>;

// The engines of `store`, which is not owned and outlives them. Without `personalVault` the
// personal connection signs in but has no vault services to synchronise with.
std::unique_ptr<VaultEngines> createStoreEngines(VaultStore& store);
std::unique_ptr<VaultEngines> createStoreEnginesWith(VaultStore& store, PersonalVaultFactory personalVault);

}  // namespace quorvane
