/*
 * Hands out credential entries from one process-wide store that is set up lazily: credential_entry
 * goes to the static CredentialStoreSetup, whose entry runs the platform initialiser once under
 * call_once and then binds the resulting back end to the service and account.
 */
#include "platform/credentials/credentials.hpp"

namespace vexo::platform {

CredentialResult<CredentialEntry> CredentialStoreSetup::entry(std::string service, std::string account) {
  // The failure of the one attempt is kept (backend_ stays null); nothing retries it.
  std::call_once(once_, [this] {
    auto made = init_();
    // A success that holds a null pointer also leaves backend_ null, so it counts as a failed
    // set-up.
    if (made && *made) backend_ = std::move(*made);
  });
  if (!backend_) {
    return std::unexpected(CredentialError{CredentialErrorKind::NoDefaultStore, std::string(kNoDefaultStoreText)});
  }
  return CredentialEntry(backend_, std::move(service), std::move(account));
}

CredentialStoreSetup& credential_store_setup() {
  static CredentialStoreSetup setup(init_credential_store);
  return setup;
}

CredentialResult<CredentialEntry> credential_entry(std::string service, std::string account) {
  return credential_store_setup().entry(std::move(service), std::move(account));
}

}  // namespace vexo::platform
