/*
 * Keeps secrets in the Windows credential store as generic credentials, found by target name.
 * Writing, reading and removing each report through a CredentialResult, with failures passing
 * through one helper that tells a missing entry from other errors. Nothing is kept between calls.
 */
#include "app/core/windows/credential_store.h"

#include <windows.h>
#include <wincred.h>

namespace quorvane::windows {

namespace {

// Callers pass GetLastError() straight in, before another system call can replace the code.
CredentialResult failure(DWORD error)
{
    CredentialResult result;
    result.status = error == ERROR_NOT_FOUND ? CredentialStatus::NotFound : CredentialStatus::Failed;
    result.error = error;
    return result;
}

}  // namespace

CredentialResult writeCredential(const std::wstring& target, const std::string& secret)
{
    // Checked before the size is narrowed to a DWORD.
    if (secret.size() > kMaxCredentialSecretBytes)
        return failure(ERROR_BAD_LENGTH);
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    // The structure wants non-const pointers, but CredWriteW only reads them. An existing entry
    // with the same target is overwritten.
    credential.TargetName = const_cast<wchar_t*>(target.c_str());
    credential.CredentialBlobSize = static_cast<DWORD>(secret.size());
    credential.CredentialBlob = reinterpret_cast<BYTE*>(const_cast<char*>(secret.data()));
    // This machine only: a device secret must not follow the user to another computer.
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    credential.UserName = const_cast<wchar_t*>(L"Velmaris");
    if (!CredWriteW(&credential, 0))
        return failure(GetLastError());
    return {CredentialStatus::Ok, {}, 0};
}

CredentialResult readCredential(const std::wstring& target)
{
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential))
        return failure(GetLastError());
    CredentialResult result{CredentialStatus::Ok, {}, 0};
    // The length comes from the blob size, so zero bytes inside a secret survive.
    result.secret.assign(reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize);
    // The system's copy of the secret is wiped before the memory goes back.
    if (credential->CredentialBlob)
        SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    CredFree(credential);
    return result;
}

CredentialResult removeCredential(const std::wstring& target)
{
    if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0))
        return failure(GetLastError());
    return {CredentialStatus::Ok, {}, 0};
}

}  // namespace quorvane::windows
