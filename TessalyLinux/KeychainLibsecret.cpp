#include "TessalyLinux/KeychainLibsecret.h"

#include <libsecret/secret.h>

#include <memory>

namespace tessaly {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "org.tessaly.SecretStore";
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

struct Unref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
  void operator()(SecretService* s) const { g_object_unref(s); }
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
  void operator()(SecretValue* v) const { secret_value_unref(v); }
  void operator()(GError* e) const { g_error_free(e); }
};
template <class T>
using Owned = std::unique_ptr<T, Unref>;

KeychainStatus statusOf(const GError* error) {
  if (!error) return KeychainStatus::failed;
  // Cancelled (G_IO_ERROR_CANCELLED) also lands here: the program is leaving.
  if (error->domain == G_IO_ERROR || error->domain == G_DBUS_ERROR) return KeychainStatus::notAvailable;
  if (error->domain == SECRET_ERROR) {
    if (error->code == SECRET_ERROR_IS_LOCKED) return KeychainStatus::locked;
    if (error->code == SECRET_ERROR_NO_SUCH_OBJECT) return KeychainStatus::itemNotFound;
  }
  return KeychainStatus::failed;
}

Owned<GHashTable> attributes(const std::string& service, const std::string& account) {
  GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(t, g_strdup("service"), g_strdup(service.c_str()));
  g_hash_table_insert(t, g_strdup("account"), g_strdup(account.c_str()));
  return Owned<GHashTable>(t);
}

Owned<SecretValue> secretValue(const Bytes& data) {
  return Owned<SecretValue>(
      secret_value_new(reinterpret_cast<const gchar*>(data.data()), static_cast<gssize>(data.size()), "application/octet-stream"));
}

// The items matching service and account, locked ones included, or the
// status that kept the search from running.
struct Found {
  KeychainStatus status = KeychainStatus::success;
  Owned<SecretService> service;
  Owned<GList> items;
  SecretItem* first() const { return items ? static_cast<SecretItem*>(items->data) : nullptr; }
};

Found find(const std::string& service, const std::string& account, GCancellable* cancellable) {
  Found found;
  GError* raw = nullptr;
  found.service.reset(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &raw));
  Owned<GError> error(raw);
  if (!found.service) {
    found.status = statusOf(error.get());
    return found;
  }
  raw = nullptr;
  auto attrs = attributes(service, account);
  found.items.reset(secret_service_search_sync(found.service.get(), schema(), attrs.get(), SECRET_SEARCH_ALL, cancellable,
                                                    &raw));
  error.reset(raw);
  if (error) found.status = statusOf(error.get());
  return found;
}

}  // namespace

KeychainLibsecret::KeychainLibsecret() : cancellable_(g_cancellable_new()) {}

KeychainLibsecret::~KeychainLibsecret() { g_object_unref(cancellable_); }

// GCancellable is made for this: cancelled from any thread, it ends the
// call waiting on it in another (a prompt is dismissed), and every later
// call fails at once.
void KeychainLibsecret::cancel() { g_cancellable_cancel(cancellable_); }

Keychain::Lookup KeychainLibsecret::copy(const std::string& service, const std::string& account) {
  Found found = find(service, account, cancellable_);
  if (found.status != KeychainStatus::success) return {found.status, {}};
  SecretItem* item = found.first();
  if (!item) return {KeychainStatus::itemNotFound, {}};
  if (secret_item_get_locked(item)) return {KeychainStatus::locked, {}};
  GError* raw = nullptr;
  const bool loaded = secret_item_load_secret_sync(item, cancellable_, &raw);
  Owned<GError> error(raw);
  if (!loaded) return {statusOf(error.get()), {}};
  Owned<SecretValue> value(secret_item_get_secret(item));
  if (!value) return {KeychainStatus::failed, {}};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  Lookup result;
  result.status = KeychainStatus::success;
  result.data.assign(reinterpret_cast<const uint8_t*>(bytes), reinterpret_cast<const uint8_t*>(bytes) + length);
  return result;
}

KeychainStatus KeychainLibsecret::update(const std::string& service, const std::string& account, const Bytes& data) {
  Found found = find(service, account, cancellable_);
  if (found.status != KeychainStatus::success) return found.status;
  SecretItem* item = found.first();
  if (!item) return KeychainStatus::itemNotFound;
  if (secret_item_get_locked(item)) return KeychainStatus::locked;
  GError* raw = nullptr;
  const bool ok = secret_item_set_secret_sync(item, secretValue(data).get(), cancellable_, &raw);
  Owned<GError> error(raw);
  return ok ? KeychainStatus::success : statusOf(error.get());
}

KeychainStatus KeychainLibsecret::add(const std::string& service, const std::string& account, const Bytes& data) {
  auto attrs = attributes(service, account);
  const std::string label = service + " (" + account + ")";
  GError* raw = nullptr;
  const bool ok = secret_password_storev_binary_sync(schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                     secretValue(data).get(), cancellable_, &raw);
  Owned<GError> error(raw);
  return ok ? KeychainStatus::success : statusOf(error.get());
}

KeychainStatus KeychainLibsecret::remove(const std::string& service, const std::string& account) {
  Found found = find(service, account, cancellable_);
  if (found.status != KeychainStatus::success) return found.status;
  SecretItem* item = found.first();
  if (!item) return KeychainStatus::itemNotFound;
  if (secret_item_get_locked(item)) return KeychainStatus::locked;
  GError* raw = nullptr;
  const bool ok = secret_item_delete_sync(item, cancellable_, &raw);
  Owned<GError> error(raw);
  return ok ? KeychainStatus::success : statusOf(error.get());
}

std::shared_ptr<Keychain> makeSystemKeychain() { return std::make_shared<KeychainLibsecret>(); }

}  // namespace tessaly
