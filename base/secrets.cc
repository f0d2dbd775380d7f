#include "base/secrets.h"

#include <libsecret/secret.h>

namespace tovira::base {

namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "com.tovira.linux.Secret",
      SECRET_SCHEMA_NONE,
      {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &kSchema;
}

// Attribute values travel over D-Bus as strings: they must be UTF-8 without NUL.
void requireValidKey(const std::string& key) {
  if (!g_utf8_validate(key.data(), static_cast<gssize>(key.size()), nullptr)) {
    throw ArgumentError("key", "secret key is not valid UTF-8 text");
  }
}

// The keyring's message names the bus or service problem; it never holds a value.
[[noreturn]] void fail(const char* operation, GError* error) {
  std::string message = std::string("Secret store ") + operation + " failed";
  if (error) {
    if (error->message && *error->message)
      message += std::string(": ") + error->message;
    g_error_free(error);
  }
  throw SecretStoreError(message);
}

struct ValueDeleter {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

} // namespace

const char* SecretStore::schemaName() {
  return schema()->name;
}

Task<std::optional<std::string>> SecretStore::read(std::string key, bool retried) {
  requireValidKey(key);
  auto result = co_await gioAsync([&](GAsyncReadyCallback ready, gpointer data) {
    secret_password_lookup(schema(), nullptr, ready, data, "key", key.c_str(), nullptr);
  });
  GError* error = nullptr;
  std::unique_ptr<SecretValue, ValueDeleter> value(
      secret_password_lookup_binary_finish(result.get(), &error));
  if (error)
    fail("read", error);
  if (value) {
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    co_return std::string(bytes, length);
  }

  // The lookup also answers nothing when the entry exists but its collection stayed locked
  // (the unlock prompt was dismissed or could not be shown). That is a failure, not a
  // missing entry: a caller that took it for missing would overwrite or drop the real value.
  auto search = co_await gioAsync([&](GAsyncReadyCallback ready, gpointer data) {
    secret_password_search(schema(), SECRET_SEARCH_NONE, nullptr, ready, data, "key", key.c_str(),
                           nullptr);
  });
  GList* found = secret_password_search_finish(search.get(), &error);
  if (error)
    fail("read", error);
  bool locked = false;
  for (GList* item = found; item; item = item->next) {
    locked =
        locked || (SECRET_IS_ITEM(item->data) && secret_item_get_locked(SECRET_ITEM(item->data)));
  }
  const bool exists = found != nullptr;
  g_list_free_full(found, g_object_unref);
  if (locked)
    throw SecretStoreError("Secret store read failed: the keyring is locked");
  // An unlocked entry found now was written after the lookup (by another process): it is the
  // current value.
  if (exists && !retried)
    co_return co_await read(std::move(key), true);
  co_return std::nullopt;
}

Task<void> SecretStore::write(std::string key, std::string value) {
  requireValidKey(key);
  std::unique_ptr<SecretValue, ValueDeleter> secret(
      secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
  const std::string label = "tovira: " + key;
  auto result = co_await gioAsync([&](GAsyncReadyCallback ready, gpointer data) {
    secret_password_store_binary(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.get(),
                                 nullptr, ready, data, "key", key.c_str(), nullptr);
  });
  GError* error = nullptr;
  if (!secret_password_store_finish(result.get(), &error))
    fail("write", error);
}

Task<void> SecretStore::remove(std::string key) {
  requireValidKey(key);
  auto result = co_await gioAsync([&](GAsyncReadyCallback ready, gpointer data) {
    secret_password_clear(schema(), nullptr, ready, data, "key", key.c_str(), nullptr);
  });
  GError* error = nullptr;
  secret_password_clear_finish(result.get(), &error);
  if (error)
    fail("delete", error);
}

} // namespace tovira::base
