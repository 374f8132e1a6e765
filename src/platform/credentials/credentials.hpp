#pragma once
// The system credential store behind one small interface: Windows Credential Manager (generic
// credentials) on Windows, the Secret Service through libsecret elsewhere. An entry is a
// (service, account) pair holding one secret text.
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vexo::platform {

enum class CredentialErrorKind {
  NoEntry,         // no credential for this service and account
  NoDefaultStore,  // the store could not be set up in this process
  PlatformFailure  // anything the system store reported
};

struct CredentialError {
  CredentialErrorKind kind;
  std::string message;
};

inline constexpr std::string_view kNoEntryText = "No matching entry found in secure storage";
inline constexpr std::string_view kNoDefaultStoreText =
    "No default store has been set, so cannot search or create entries";

template <class T>
using CredentialResult = std::expected<T, CredentialError>;

// One back end of the store. Implementations must be safe to call from several threads.
class CredentialBackend {
 public:
  virtual ~CredentialBackend() = default;
  virtual CredentialResult<std::string> get_password(const std::string& service,
                                                     const std::string& account) = 0;
  virtual CredentialResult<void> set_password(const std::string& service, const std::string& account,
                                              std::string_view password) = 0;
  virtual CredentialResult<void> delete_credential(const std::string& service,
                                                   const std::string& account) = 0;
};

// An open entry; cheap to copy.
class CredentialEntry {
 public:
  CredentialEntry(std::shared_ptr<CredentialBackend> backend, std::string service, std::string account)
      : backend_(std::move(backend)), service_(std::move(service)), account_(std::move(account)) {}

  CredentialResult<std::string> get_password() const { return backend_->get_password(service_, account_); }
  CredentialResult<void> set_password(std::string_view password) const {
    return backend_->set_password(service_, account_, password);
  }
  CredentialResult<void> delete_credential() const { return backend_->delete_credential(service_, account_); }

  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }

 private:
  std::shared_ptr<CredentialBackend> backend_;
  std::string service_;
  std::string account_;
};

// The platform's store with its default configuration (Windows: Credential Manager, always
// available; elsewhere: a connection to the Secret Service on the session bus).
CredentialResult<std::shared_ptr<CredentialBackend>> init_credential_store();

// A store set up at most once; the outcome of that one attempt, success or failure, holds for
// the life of the object. Safe when several threads reach the first use together.
class CredentialStoreSetup {
 public:
  using Init = std::function<CredentialResult<std::shared_ptr<CredentialBackend>>()>;
  explicit CredentialStoreSetup(Init init) : init_(std::move(init)) {}

  // Sets the store up on first use, then opens the entry. After a failed set-up every call fails
  // at once with NoDefaultStore.
  CredentialResult<CredentialEntry> entry(std::string service, std::string account);

 private:
  Init init_;
  std::once_flag once_;
  std::shared_ptr<CredentialBackend> backend_;  // null after a failed set-up
};

// The process-wide store, set up with init_credential_store.
CredentialStoreSetup& credential_store_setup();

// credential_store_setup().entry(service, account).
CredentialResult<CredentialEntry> credential_entry(std::string service, std::string account);

}  // namespace vexo::platform
