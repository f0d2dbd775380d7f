#pragma once

// Byte strings as the codecs take and give them, and views between bytes and text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovira::base {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, without copying.
inline ByteView asBytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
// The bytes as a text, unchanged (no validation; see `decodeUtf8`).
inline std::string bytesToString(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

} // namespace tovira::base
