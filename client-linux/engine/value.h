#pragma once

// Values that travel on method channels: null, booleans, 64-bit integers, doubles, texts, byte
// arrays, lists and text-keyed maps, carried as GVariant. Both sides of a channel see exactly
// these kinds; anything else is refused when it is sent.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <glib.h>

namespace tovira::engine {

// A reference to an immutable channel value. Null is the maybe-type "mv" without content, so it
// can also stand inside lists and maps; a default-made Value is null.
class Value {
public:
  Value();
  // Takes a GVariant (sinking a floating one); a null pointer gives the null value.
  explicit Value(GVariant* variant);
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(Value other) noexcept;
  ~Value();

  static Value null() { return Value(); }
  static Value boolean(bool value);
  static Value integer(std::int64_t value);
  static Value real(double value);
  static Value string(std::string_view value);
  static Value bytes(std::span<const std::uint8_t> value);
  static Value list(std::vector<Value> items);
  static Value map(std::vector<std::pair<std::string, Value>> members);

  bool isNull() const;
  bool isBool() const;
  bool isInt() const;
  bool isDouble() const;
  bool isString() const;
  bool isBytes() const;
  bool isList() const;
  bool isMap() const;

  // Accessors of a value of the matching kind; a state error for another kind.
  bool asBool() const;
  std::int64_t asInt() const;
  double asDouble() const;
  std::string asString() const;
  std::vector<std::uint8_t> asBytes() const;
  std::vector<Value> asList() const;

  // A member of a map; none when this is not a map or the key is absent.
  std::optional<Value> member(const std::string& key) const;
  // The text of a map member; none when absent or not text.
  std::optional<std::string> stringMember(const std::string& key) const;
  std::optional<bool> boolMember(const std::string& key) const;

  // The GVariant itself (never null; owned by this Value).
  GVariant* get() const { return variant_; }
  // The GVariant with a new reference for the caller.
  GVariant* ref() const { return g_variant_ref(variant_); }

  // Whether `variant` (and everything inside it) is one of the channel kinds.
  static bool isChannelValue(GVariant* variant);

  // Readable form for logs and test messages.
  std::string print() const;

  bool operator==(const Value& other) const;

private:
  GVariant* variant_;
};

} // namespace tovira::engine
