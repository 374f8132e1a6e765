// Secret Service back end: one item per (service, account) in the default collection.
#ifndef _WIN32
#include <libsecret/secret.h>

#include "platform/credentials/credentials.hpp"

namespace vexo::platform {
namespace {

const SecretSchema* schema() {
  // Static, so the pointer handed to libsecret stays valid for every call; the entry with a null
  // name ends the attribute list, and the two attributes are exactly the ones every lookup, store
  // and clear below passes.
  static const SecretSchema s = {"org.freedesktop.Secret.Generic",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes ownership of the GError: the message is copied into the result before the error is freed,
// and a null error or message gives "unknown error".
CredentialError failure(GError* err) {
  CredentialError e{CredentialErrorKind::PlatformFailure, err && err->message ? err->message : "unknown error"};
  if (err) g_error_free(err);
  return e;
}

class SecretServiceBackend final : public CredentialBackend {
 public:
  // Takes over one reference to the service; the destructor drops it, so the back end must not be
  // copied.
  explicit SecretServiceBackend(SecretService* service) : service_(service) {}
  ~SecretServiceBackend() override { g_object_unref(service_); }

  CredentialResult<std::string> get_password(const std::string& service, const std::string& account) override {
    GError* err = nullptr;
    // No cancellable is passed, and the attribute pairs end with nullptr; a null result with no
    // error means no item matched.
    gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "service", service.c_str(), "account",
                                            account.c_str(), nullptr);
    if (err) return std::unexpected(failure(err));
    // A locked collection also answers "nothing found"; it is reported as a missing entry.
    if (!pw) return std::unexpected(CredentialError{CredentialErrorKind::NoEntry, std::string(kNoEntryText)});
    // Copied into a std::string first because the libsecret buffer must be released with
    // secret_password_free, not free.
    std::string out(pw);
    secret_password_free(pw);
    return out;
  }

  CredentialResult<void> set_password(const std::string& service, const std::string& account,
                                      std::string_view password) override {
    GError* err = nullptr;
    // The label is only the item's display name, such as "user.mail" for account "user" and
    // service "mail"; items are matched by attributes, not by label.
    const std::string label = account + "." + service;
    const std::string secret(password);
    // The call blocks until the Secret Service answers; an item in the collection with the same
    // attributes is updated rather than duplicated.
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                             nullptr, &err, "service", service.c_str(), "account",
                                             account.c_str(), nullptr);
    if (err) return std::unexpected(failure(err));
    if (!ok) return std::unexpected(CredentialError{CredentialErrorKind::PlatformFailure, "the secret was not stored"});
    return {};
  }

  CredentialResult<void> delete_credential(const std::string& service, const std::string& account) override {
    GError* err = nullptr;
    // FALSE with no error means nothing matched, which is reported as NoEntry like a failed
    // lookup.
    gboolean removed = secret_password_clear_sync(schema(), nullptr, &err, "service", service.c_str(), "account",
                                                  account.c_str(), nullptr);
    if (err) return std::unexpected(failure(err));
    if (!removed) return std::unexpected(CredentialError{CredentialErrorKind::NoEntry, std::string(kNoEntryText)});
    return {};
  }

 private:
  SecretService* service_;
};

}  // namespace

CredentialResult<std::shared_ptr<CredentialBackend>> init_credential_store() {
  GError* err = nullptr;
  // Opening a session proves that a Secret Service answers on the session bus.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  if (err) {
    // An object can come back together with an error; its reference is dropped so it is not
    // leaked.
    if (service) g_object_unref(service);
    return std::unexpected(failure(err));
  }
  if (!service) return std::unexpected(CredentialError{CredentialErrorKind::PlatformFailure, "no Secret Service"});
  return std::make_shared<SecretServiceBackend>(service);
}

}  // namespace vexo::platform
#endif
