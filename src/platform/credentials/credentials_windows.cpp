// Windows Credential Manager back end: a generic credential whose target name is the account, a
// full stop and the service; the secret is the password as UTF-16LE.
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <wincred.h>

#include <cstring>
#include <string>

#include "platform/credentials/credentials.hpp"

namespace vexo::platform {
namespace {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(const wchar_t* s, size_t len) {
  if (len == 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), out.data(), n, nullptr, nullptr);
  return out;
}

CredentialError last_error() {
  DWORD code = GetLastError();
  if (code == ERROR_NOT_FOUND) return {CredentialErrorKind::NoEntry, std::string(kNoEntryText)};
  wchar_t* buf = nullptr;
  DWORD len = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = len ? narrow(buf, len) : "Windows error " + std::to_string(code);
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return {CredentialErrorKind::PlatformFailure, text};
}

std::wstring target_name(const std::string& service, const std::string& account) {
  return widen(account + "." + service);
}

class WindowsCredentialBackend final : public CredentialBackend {
 public:
  CredentialResult<std::string> get_password(const std::string& service, const std::string& account) override {
    PCREDENTIALW cred = nullptr;
    const std::wstring target = target_name(service, account);
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred)) return std::unexpected(last_error());
    std::string out;
    size_t units = cred->CredentialBlobSize / sizeof(wchar_t);
    if (cred->CredentialBlobSize % sizeof(wchar_t) != 0) {
      CredFree(cred);
      return std::unexpected(CredentialError{CredentialErrorKind::PlatformFailure, "the stored secret is not UTF-16"});
    }
    std::wstring wide(units, L'\0');
    if (units) memcpy(wide.data(), cred->CredentialBlob, units * sizeof(wchar_t));
    CredFree(cred);
    out = narrow(wide.data(), wide.size());
    return out;
  }

  CredentialResult<void> set_password(const std::string& service, const std::string& account,
                                      std::string_view password) override {
    std::wstring target = target_name(service, account);
    std::wstring user = widen(account);
    std::wstring secret = widen(password);
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target.data();
    cred.UserName = user.data();
    cred.CredentialBlobSize = static_cast<DWORD>(secret.size() * sizeof(wchar_t));
    cred.CredentialBlob = reinterpret_cast<LPBYTE>(secret.data());
    cred.Persist = CRED_PERSIST_ENTERPRISE;
    BOOL ok = CredWriteW(&cred, 0);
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
  return std::make_shared<WindowsCredentialBackend>();
}

}  // namespace vexo::platform
#endif
