#include "base/secrets.h"

#include <libsecret/secret.h>

#include <functional>

#include "base/worker.h"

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

// Values from this size are written by a worker: the keyring's transfer encrypts the value and
// builds its bus message on the caller's thread, milliseconds a megabyte.
constexpr std::size_t kOffLoopValueBytes = 64 * 1024;

// The service connection and its encrypted session, made on the loop's thread before a worker
// uses them: the connection delivers its signals to the context it was made in, and one
// session serves every caller.
Task<void> openService(const char* operation) {
  auto result = co_await gioAsync([&](GAsyncReadyCallback ready, gpointer data) {
    secret_service_get(SECRET_SERVICE_OPEN_SESSION, nullptr, ready, data);
  });
  GError* error = nullptr;
  SecretService* service = secret_service_get_finish(result.get(), &error);
  if (!service)
    fail(operation, error);
  g_object_unref(service);
}

} // namespace

const char* SecretStore::schemaName() {
  return schema()->name;
}

Task<std::optional<std::string>> SecretStore::read(std::string key, bool retried) {
  requireValidKey(key);
  // The size of a value is known only once it is read, and the large ones (an offline manifest,
  // imported nodes) take the loop milliseconds to decrypt: every lookup runs on a worker.
  co_await openService("read");
  std::function<std::optional<std::string>()> lookup = [key]() -> std::optional<std::string> {
    GError* error = nullptr;
    std::unique_ptr<SecretValue, ValueDeleter> value(
        secret_password_lookup_binary_sync(schema(), nullptr, &error, "key", key.c_str(), nullptr));
    if (error)
      fail("read", error);
    if (!value)
      return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::string(bytes, length);
  };
  if (auto found = co_await runOnWorker<std::optional<std::string>>(std::move(lookup)))
    co_return std::move(found);
  GError* error = nullptr;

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
  const std::string label = "tovira: " + key;
  if (value.size() >= kOffLoopValueBytes) {
    co_await openService("write");
    std::function<bool()> storing = [key, label, value = std::move(value)] {
      std::unique_ptr<SecretValue, ValueDeleter> secret(
          secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
      GError* error = nullptr;
      if (!secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             secret.get(), nullptr, &error, "key", key.c_str(),
                                             nullptr))
        fail("write", error);
      return true;
    };
    co_await runOnWorker<bool>(std::move(storing));
    co_return;
  }
  std::unique_ptr<SecretValue, ValueDeleter> secret(
      secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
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
