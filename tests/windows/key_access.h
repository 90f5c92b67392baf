// Access lists that the Windows checks put on a registry key of the current user, so that a
// registration under it can be read and not written, and back.
#pragma once

#include <windows.h>
// After <windows.h>, which it needs.
#include <sddl.h>

namespace velmo::testing {

// Everyone may do anything with the key but, when denied, set a value or make a subkey: the
// registration can be read, and not written.
inline constexpr const wchar_t* WRITES_DENIED = L"D:(D;;0x0006;;;WD)(A;;KA;;;WD)";
inline constexpr const wchar_t* ALL_ALLOWED = L"D:(A;;KA;;;WD)";

// Sets the access list of HKEY_CURRENT_USER\<key> (made if missing) from its SDDL form; the
// system's status, ERROR_SUCCESS when it is set.
inline LSTATUS set_key_access(const wchar_t* key, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
        return static_cast<LSTATUS>(GetLastError());
    }
    HKEY handle = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0,
                                     WRITE_DAC | READ_CONTROL, nullptr, &handle, nullptr);
    if (status == ERROR_SUCCESS) {
        status = RegSetKeySecurity(handle, DACL_SECURITY_INFORMATION, descriptor);
        RegCloseKey(handle);
    }
    LocalFree(descriptor);
    return status;
}

}  // namespace velmo::testing
