// Windows Credential Manager back end: a generic credential whose target name is the account, a
// full stop and the service; the secret is the password as UTF-16LE.
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <wincred.h>

#include <cstring>
#include <string>

#include "common/system_text.hpp"
#include "platform/credentials/credentials.hpp"

namespace vexo::platform {
namespace {

CredentialError last_error() {
  DWORD code = GetLastError();
  // Only ERROR_NOT_FOUND becomes NoEntry, which matches what the Secret Service back end reports
  // for a missing item; any other code keeps the system's error text.
  if (code == ERROR_NOT_FOUND) return {CredentialErrorKind::NoEntry, std::string(kNoEntryText)};
  return {CredentialErrorKind::PlatformFailure, windows_error_text(code)};
}

std::wstring target_name(const std::string& service, const std::string& account) {
  // For account "user" and service "mail" the target is "user.mail", the same text the Secret
  // Service back end uses as its label.
  return widen_utf8(account + "." + service);
}

class WindowsCredentialBackend final : public CredentialBackend {
 public:
  CredentialResult<std::string> get_password(const std::string& service, const std::string& account) override {
    PCREDENTIALW cred = nullptr;
    const std::wstring target = target_name(service, account);
    // On success the system allocates cred; every path after this point releases it with CredFree,
    // including the odd-size rejection.
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred)) return std::unexpected(last_error());
    std::string out;
    size_t units = cred->CredentialBlobSize / sizeof(wchar_t);
    // The blob is read as wchar_t units, so an odd byte count cannot be UTF-16 and is refused
    // instead of dropping its last byte.
    if (cred->CredentialBlobSize % sizeof(wchar_t) != 0) {
      CredFree(cred);
      return std::unexpected(CredentialError{CredentialErrorKind::PlatformFailure, "the stored secret is not UTF-16"});
    }
    std::wstring wide(units, L'\0');
    // An empty blob gives an empty string without reading CredentialBlob.
    if (units) memcpy(wide.data(), cred->CredentialBlob, units * sizeof(wchar_t));
    CredFree(cred);
    out = narrow_to_utf8(wide);
    return out;
  }

  CredentialResult<void> set_password(const std::string& service, const std::string& account,
                                      std::string_view password) override {
    std::wstring target = target_name(service, account);
    std::wstring user = widen_utf8(account);
    std::wstring secret = widen_utf8(password);
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target.data();
    cred.UserName = user.data();
    // The size is in bytes and covers no terminating null, so get_password reads back exactly
    // these units.
    cred.CredentialBlobSize = static_cast<DWORD>(secret.size() * sizeof(wchar_t));
    cred.CredentialBlob = reinterpret_cast<LPBYTE>(secret.data());
    // Enterprise persistence keeps the credential across logon sessions and lets it roam with the
    // user's profile.
    cred.Persist = CRED_PERSIST_ENTERPRISE;
    BOOL ok = CredWriteW(&cred, 0);
    // The wide copy of the password is wiped before either return, whatever CredWriteW reported.
    SecureZeroMemory(secret.data(), secret.size() * sizeof(wchar_t));
    if (!ok) return std::unexpected(last_error());
    return {};
  }

  CredentialResult<void> delete_credential(const std::string& service, const std::string& account) override {
    const std::wstring target = target_name(service, account);
    if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) return std::unexpected(last_error());
    return {};
  }
};

}  // namespace

CredentialResult<std::shared_ptr<CredentialBackend>> init_credential_store() {
  // Credential Manager needs no connection, so set-up never fails here.
  return std::make_shared<WindowsCredentialBackend>();
}

}  // namespace vexo::platform
#endif
