/*
 * Wraps a GVariant in a handle that owns one reference and sorts it into the kinds a channel can
 * carry. The factories build a floating GVariant and hand it to the constructor, which sinks it;
 * the destructor drops that reference. The readers test the GVariant type first and then copy the
 * content out, so their results outlive the Value. isChannelValue applies the same set of kinds to
 * a raw GVariant, at every depth.
 */
#include "engine/value.h"

#include "base/errors.h"

namespace tovira::engine {

namespace {

// The new variant is floating, so it is sunk here and the caller receives a full reference.
GVariant* newNull() {
  return g_variant_ref_sink(g_variant_new_maybe(G_VARIANT_TYPE_VARIANT, nullptr));
}

const GVariantType* mapType() {
  return reinterpret_cast<const GVariantType*>("a{sv}");
}

} // namespace

Value::Value() : variant_(newNull()) {}

// Sinking takes over a floating variant but adds a reference to one that is already owned, so a
// caller holding a full reference must still release it. The kind is not checked here.
Value::Value(GVariant* variant) : variant_(variant ? g_variant_ref_sink(variant) : newNull()) {}

Value::Value(const Value& other) : variant_(g_variant_ref(other.variant_)) {}

// The source receives a fresh null value instead of a null pointer, because its destructor and its
// readers use variant_ without checking it.
Value::Value(Value&& other) noexcept : variant_(std::exchange(other.variant_, newNull())) {}

// The parameter is already a copied or moved value, so one swap serves copy, move and
// self-assignment. The old reference goes when the parameter is destroyed.
Value& Value::operator=(Value other) noexcept {
  std::swap(variant_, other.variant_);
  return *this;
}

Value::~Value() {
  g_variant_unref(variant_);
}

Value Value::boolean(bool value) {
  return Value(g_variant_new_boolean(value));
}
Value Value::integer(std::int64_t value) {
  return Value(g_variant_new_int64(value));
}
Value Value::real(double value) {
  return Value(g_variant_new_double(value));
}

Value Value::string(std::string_view value) {
  // Channel texts are UTF-8; invalid bytes become replacement characters rather than an
  // invalid GVariant.
  gchar* valid = g_utf8_make_valid(value.data(), static_cast<gssize>(value.size()));
  GVariant* variant = g_variant_new_take_string(valid);
  return Value(variant);
}

Value Value::bytes(std::span<const std::uint8_t> value) {
  return Value(g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1));
}

Value Value::list(std::vector<Value> items) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("av"));
  // Each item is boxed in a variant, which lets one array mix kinds, such as an integer beside a
  // text.
  for (const auto& item : items)
    g_variant_builder_add(&builder, "v", item.get());
  return Value(g_variant_builder_end(&builder));
}

Value Value::map(std::vector<std::pair<std::string, Value>> members) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, mapType());
  // Members keep their order and duplicate keys are not merged; member() then finds the first
  // match.
  for (const auto& [key, value] : members) {
    g_variant_builder_add(&builder, "{sv}", key.c_str(), value.get());
  }
  return Value(g_variant_builder_end(&builder));
}

// The type alone does not decide: an "mv" with content is not null, and it matches none of the
// other kinds either.
bool Value::isNull() const {
  return g_variant_is_of_type(variant_, G_VARIANT_TYPE("mv")) &&
         g_variant_n_children(variant_) == 0;
}
bool Value::isBool() const {
  return g_variant_is_of_type(variant_, G_VARIANT_TYPE_BOOLEAN);
}
bool Value::isInt() const {
  return g_variant_is_of_type(variant_, G_VARIANT_TYPE_INT64);
}
// Numbers are not converted: integer(3) is not a double, so asDouble throws for it.
bool Value::isDouble() const {
  return g_variant_is_of_type(variant_, G_VARIANT_TYPE_DOUBLE);
}
bool Value::isString() const {
  return g_variant_is_of_type(variant_, G_VARIANT_TYPE_STRING);
}
bool Value::isBytes() const {
  return g_variant_is_of_type(variant_, G_VARIANT_TYPE_BYTESTRING);
}
bool Value::isList() const {
  return g_variant_is_of_type(variant_, G_VARIANT_TYPE("av"));
}
bool Value::isMap() const {
  return g_variant_is_of_type(variant_, mapType());
}

namespace {
// The message ends in the GVariant type string: asInt on a text gives "channel value is not an
// integer but s".
[[noreturn]] void wrongKind(const char* wanted, GVariant* variant) {
  throw base::StateError(std::string("channel value is not ") + wanted + " but " +
                         g_variant_get_type_string(variant));
}
} // namespace

bool Value::asBool() const {
  if (!isBool())
    wrongKind("a boolean", variant_);
  return g_variant_get_boolean(variant_);
}
std::int64_t Value::asInt() const {
  if (!isInt())
    wrongKind("an integer", variant_);
  return g_variant_get_int64(variant_);
}
double Value::asDouble() const {
  if (!isDouble())
    wrongKind("a double", variant_);
  return g_variant_get_double(variant_);
}
std::string Value::asString() const {
  if (!isString())
    wrongKind("a text", variant_);
  return g_variant_get_string(variant_, nullptr);
}
std::vector<std::uint8_t> Value::asBytes() const {
  if (!isBytes())
    wrongKind("a byte array", variant_);
  gsize size = 0;
  // The array belongs to variant_, so its bytes are copied before returning.
  const auto* data =
      static_cast<const std::uint8_t*>(g_variant_get_fixed_array(variant_, &size, 1));
  return std::vector<std::uint8_t>(data, data + size);
}
std::vector<Value> Value::asList() const {
  if (!isList())
    wrongKind("a list", variant_);
  std::vector<Value> items;
  const gsize count = g_variant_n_children(variant_);
  items.reserve(count);
  for (gsize i = 0; i < count; ++i) {
    // Both calls hand us a full reference; the item takes its own.
    GVariant* boxed = g_variant_get_child_value(variant_, i);
    GVariant* inner = g_variant_get_variant(boxed);
    items.emplace_back(inner);
    g_variant_unref(inner);
    g_variant_unref(boxed);
  }
  return items;
}

std::optional<Value> Value::member(const std::string& key) const {
  if (!isMap())
    return std::nullopt;
  // The lookup also unboxes the member, so the result has its own kind. A member stored as null
  // gives a null Value, while an absent key gives none.
  GVariant* found = g_variant_lookup_value(variant_, key.c_str(), nullptr);
  if (!found)
    return std::nullopt;
  // The lookup hands us a full reference; the value takes its own.
  Value value(found);
  g_variant_unref(found);
  return value;
}

std::optional<std::string> Value::stringMember(const std::string& key) const {
  auto found = member(key);
  // A member of another kind counts as absent, so asString cannot throw here.
  if (!found || !found->isString())
    return std::nullopt;
  return found->asString();
}

std::optional<bool> Value::boolMember(const std::string& key) const {
  auto found = member(key);
  if (!found || !found->isBool())
    return std::nullopt;
  return found->asBool();
}

bool Value::isChannelValue(GVariant* variant) {
  // A null pointer passes because the constructor turns it into the null value.
  if (!variant)
    return true;
  const GVariantType* type = g_variant_get_type(variant);
  if (g_variant_type_equal(type, G_VARIANT_TYPE("mv"))) {
    if (g_variant_n_children(variant) == 0)
      return true;
    // A maybe with content is not a kind of its own: only "nothing" means null.
    return false;
  }
  if (g_variant_type_equal(type, G_VARIANT_TYPE_BOOLEAN) ||
      g_variant_type_equal(type, G_VARIANT_TYPE_INT64) ||
      g_variant_type_equal(type, G_VARIANT_TYPE_DOUBLE) ||
      g_variant_type_equal(type, G_VARIANT_TYPE_STRING) ||
      g_variant_type_equal(type, G_VARIANT_TYPE_BYTESTRING)) {
    return true;
  }
  const bool list = g_variant_type_equal(type, G_VARIANT_TYPE("av"));
  const bool map = g_variant_type_equal(type, mapType());
  if (!list && !map)
    return false;
  const gsize count = g_variant_n_children(variant);
  for (gsize i = 0; i < count; ++i) {
    GVariant* child = g_variant_get_child_value(variant, i);
    // A list child is the box itself; a map child is an entry with its box at index 1. The extra
    // reference for lists lets both cases share the same releases below.
    GVariant* boxed = list ? g_variant_ref(child) : g_variant_get_child_value(child, 1);
    GVariant* inner = g_variant_get_variant(boxed);
    const bool ok = isChannelValue(inner);
    g_variant_unref(inner);
    g_variant_unref(boxed);
    g_variant_unref(child);
    // Checked only after the three releases, so that leaving early leaks no reference.
    if (!ok)
      return false;
  }
  return true;
}

std::string Value::print() const {
  if (isNull())
    return "null";
  // Only a top-level null reads "null"; one nested in a list or map appears in GVariant notation.
  gchar* text = g_variant_print(variant_, FALSE);
  std::string printed(text);
  g_free(text);
  return printed;
}

// Types must match as well as contents, and order counts: maps with the same members in another
// order are unequal.
bool Value::operator==(const Value& other) const {
  return g_variant_equal(variant_, other.variant_);
}

} // namespace tovira::engine
