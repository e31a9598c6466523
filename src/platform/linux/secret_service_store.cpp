/*
 * Keeps credentials as keyring items through libsecret's blocking calls. Each read, write and
 * remove starts with connect(), so the store object holds no connection and an unreachable bus
 * fails just that operation. read() and write() then look the item up with find(), while remove()
 * clears by the same target attribute. Errors of these calls pass through failure_from(), which
 * sorts them into missing storage access and other platform failures. The deleter structs give
 * GLib and libsecret results an owner, so early returns release them.
 */
#include "platform/linux/secret_service_store.h"

#include <memory>
#include <string>

#include <libsecret/secret.h>

namespace kestro::platform {

namespace {

// These names are part of the stored form: with a different target name, entries already in the
// keyring would no longer be found.
constexpr char kAttrTarget[] = "target";
constexpr char kAttrService[] = "service";
constexpr char kAttrUser[] = "username";
// Opaque bytes: the value is UTF-16LE, not the UTF-8 "text/plain" that most
// tools assume.
constexpr char kContentType[] = "application/octet-stream";

// unique_ptr calls its deleter for non-null pointers only, so this and the deleters below need no
// null check.
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct SecretValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// Frees the list cells and drops the reference held on each item, so an item pointer taken from
// the list must not be used after the list is gone.
struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

// Matching ignores the schema name, so items written by other programs under
// their own schema (or none, as secret-tool does) are found by attributes.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    // The zeroed attribute slots after the last one used have a null name, which is how libsecret
    // finds the end of the array.
    SecretSchema s{};
    s.name = "com.kestro.desktop.Credential";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {kAttrTarget, SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {kAttrService, SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {kAttrUser, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// The table borrows the strings: they must outlive it.
HashTablePtr make_attributes() { return HashTablePtr(g_hash_table_new(g_str_hash, g_str_equal)); }

// The casts only suit GLib's signature: the table has no destroy functions and does not free what
// it holds. A temporary passed as value would dangle, which is why callers keep address.target()
// in a local.
void put(GHashTable* table, const char* key, const std::string& value) {
  g_hash_table_insert(table, const_cast<char*>(key), const_cast<char*>(value.c_str()));
}

std::string reason_of(const GError* error) {
  return error && error->message && *error->message ? error->message : "unknown error";
}

// Error codes are numbered separately in each domain, so the domain is compared before the code.
// The error must not be null; failure_from() checks that first.
bool means_unreachable(const GError* error) {
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        return true;
      // Other bus errors, such as a denied access, count as platform failures.
      default:
        return false;
    }
  }
  if (error->domain == G_IO_ERROR) {
    return error->code == G_IO_ERROR_CLOSED || error->code == G_IO_ERROR_CONNECTION_REFUSED ||
           error->code == G_IO_ERROR_NOT_FOUND;
  }
  return error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED;
}

CredentialFailure failure_from(const GError* error) {
  if (error && means_unreachable(error)) return no_storage_access_failure(reason_of(error));
  return platform_failure(reason_of(error));
}

// For an item that is still locked after find() has asked for unlocking; there is no GError to
// convert in that case.
CredentialFailure locked_failure() { return no_storage_access_failure("the keyring collection is locked"); }

class SecretServiceStore final : public CredentialStore {
 public:
  std::string_view name() const override { return "secret-service"; }

  CredentialResult<StoredCredential> read(const CredentialAddress& address) override {
    auto service = connect();
    if (!service) return credential_fail(std::move(service).error());
    // The secret is loaded along with the search; without this flag secret_item_get_secret() below
    // would have nothing to return.
    auto items = find(service->get(), address, SECRET_SEARCH_LOAD_SECRETS);
    if (!items) return credential_fail(std::move(items).error());
    // An empty GList is a null pointer, so this means no match, while the test above means the
    // search itself failed.
    if (!*items) return credential_fail(no_entry_failure());
    auto* item = static_cast<SecretItem*>((*items)->data);
    // Checked before the secret is fetched, since a locked item has none loaded and would
    // otherwise be reported as a platform failure.
    if (secret_item_get_locked(item)) return credential_fail(locked_failure());
    ValuePtr value(secret_item_get_secret(item));
    if (!value) return credential_fail(platform_failure("the item's secret could not be loaded"));
    gsize length = 0;
    // The length is needed because the bytes contain zeros: "ab" in UTF-16LE is 61 00 62 00, and
    // reading it as a C string would stop after one byte. The bytes belong to the value, so they
    // are copied before it is released.
    const gchar* bytes = secret_value_get(value.get(), &length);
    return StoredCredential{std::string(bytes, length), {}};
  }

  CredentialStatus write(const CredentialAddress& address, const StoredCredential& entry) override {
    auto service = connect();
    if (!service) return credential_fail(std::move(service).error());
    ValuePtr value(secret_value_new(entry.blob.data(), static_cast<gssize>(entry.blob.size()), kContentType));

    const std::string target = address.target();
    auto attributes = make_attributes();
    put(attributes.get(), kAttrTarget, target);
    put(attributes.get(), kAttrService, address.service);
    put(attributes.get(), kAttrUser, address.user);

    // The target name alone finds the entry, so an item with this target
    // written under other attributes is replaced in place rather than joined
    // by a second one that reads would pick between.
    auto items = find(service->get(), address, SECRET_SEARCH_NONE);
    if (!items) return credential_fail(std::move(items).error());
    if (*items) {
      auto* item = static_cast<SecretItem*>((*items)->data);
      if (secret_item_get_locked(item)) return credential_fail(locked_failure());
      GError* raw = nullptr;
      if (!secret_item_set_secret_sync(item, value.get(), nullptr, &raw))
        return credential_fail(failure_from(ErrorPtr(raw).get()));
      // An item stored with a target alone lacks the other attributes and gets them here. The
      // secret has already been replaced by now, so a failure in this step returns an error
      // although the new value is stored.
      if (!has_attributes(item, address)) {
        // raw can be reused because the call above succeeded and left it null, as GLib requires of
        // an error location.
        if (!secret_item_set_attributes_sync(item, credential_schema(), attributes.get(), nullptr, &raw)) {
          return credential_fail(failure_from(ErrorPtr(raw).get()));
        }
      }
      return {};
    }

    // The comment goes into the label of a new item only; an item replaced above keeps the label
    // it had.
    const std::string label = target + " (" + entry.comment + ")";
    GError* raw = nullptr;
    if (!secret_service_store_sync(service->get(), credential_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                   label.c_str(), value.get(), nullptr, &raw)) {
      return credential_fail(failure_from(ErrorPtr(raw).get()));
    }
    return {};
  }

  CredentialStatus remove(const CredentialAddress& address) override {
    auto service = connect();
    if (!service) return credential_fail(std::move(service).error());
    const std::string target = address.target();
    auto attributes = make_attributes();
    put(attributes.get(), kAttrTarget, target);
    GError* raw = nullptr;
    gboolean removed = secret_service_clear_sync(service->get(), credential_schema(), attributes.get(), nullptr, &raw);
    // The call returns FALSE both for an error and for no match, so the error is examined first.
    if (raw) return credential_fail(failure_from(ErrorPtr(raw).get()));
    if (!removed) return credential_fail(no_entry_failure());
    return {};
  }

 private:
  static CredentialResult<ServicePtr> connect() {
    GError* raw = nullptr;
    // Opening the session here makes a service that cannot provide one fail in connect() and not
    // halfway through a read.
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    ErrorPtr error(raw);
    // Whatever the cause (no session bus, no Secret Service on it), the store
    // cannot be reached.
    if (!service) return credential_fail(no_storage_access_failure(reason_of(error.get())));
    // GDBus would end the whole process when the session bus goes away; a
    // credential store that has become unreachable is an error, not an exit.
    GDBusConnection* connection = g_dbus_proxy_get_connection(reinterpret_cast<GDBusProxy*>(service.get()));
    // The connection belongs to the proxy and is not released here.
    if (connection) g_dbus_connection_set_exit_on_close(connection, FALSE);
    return service;
  }

  // The items whose target name matches (the first one only); an empty list
  // when there is none. Locked items are unlocked when the service can.
  static CredentialResult<ItemListPtr> find(SecretService* service, const CredentialAddress& address,
                                            SecretSearchFlags extra) {
    const std::string target = address.target();
    auto attributes = make_attributes();
    put(attributes.get(), kAttrTarget, target);
    GError* raw = nullptr;
    // Without SECRET_SEARCH_ALL at most one item comes back. Unlocking may bring up a prompt, and
    // the call blocks until it is answered.
    ItemListPtr items(secret_service_search_sync(service, credential_schema(), attributes.get(),
                                                 static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | extra), nullptr,
                                                 &raw));
    // A null list is also the normal result for no match, so only raw tells a failed search.
    if (raw) return credential_fail(failure_from(ErrorPtr(raw).get()));
    return items;
  }

  // The target is not compared, since the item was found by it. A missing attribute counts as a
  // difference, so write() fills it in.
  static bool has_attributes(SecretItem* item, const CredentialAddress& address) {
    HashTablePtr current(secret_item_get_attributes(item));
    if (!current) return false;
    const auto* service = static_cast<const char*>(g_hash_table_lookup(current.get(), kAttrService));
    const auto* user = static_cast<const char*>(g_hash_table_lookup(current.get(), kAttrUser));
    return service && user && address.service == service && address.user == user;
  }
};

}  // namespace

// Makes no connection, so an unreachable keyring shows at the first operation and not here.
std::unique_ptr<CredentialStore> make_secret_service_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace kestro::platform
