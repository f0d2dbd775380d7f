#include "base/json.h"

#include <algorithm>
#include <cstddef>
#include <thread>
#include <unordered_map>

#include <glib.h>

#include <simdjson.h>

#include "base/shared_list.h"

namespace tovira::base {

namespace {

// Bodies up to this size reuse the thread's parser; larger ones get a parser of their own, so
// no thread keeps a multi-megabyte buffer after a large manifest.
constexpr std::size_t kReusedParserBytes = 1024 * 1024;

// Objects up to this many fields look for a repeated key among the fields already read; a
// larger one keeps an index of its keys, so that a reply of thousands of keys decodes in linear
// time rather than comparing every key with every earlier one.
constexpr std::size_t kScannedObjectFields = 16;

Json fromElement(simdjson::dom::element element);

// A repeated key keeps its first place and takes the last value, as nlohmann does.
Json fromObject(simdjson::dom::object object) {
  Json out(Json::value_t::object);
  auto& fields = out.get_ref<Json::object_t&>();
  const std::size_t count = object.size();
  fields.reserve(count);
  if (count <= kScannedObjectFields) {
    for (auto field : object) {
      auto found = std::find_if(fields.begin(), fields.end(),
                                [&](const auto& entry) { return entry.first == field.key; });
      if (found != fields.end())
        found->second = fromElement(field.value);
      else
        fields.Container::emplace_back(std::string(field.key), fromElement(field.value));
    }
    return out;
  }
  // The keys are views into the parser's buffer, which outlives this copy.
  std::unordered_map<std::string_view, std::size_t> places;
  places.reserve(count);
  for (auto field : object) {
    auto [place, added] = places.try_emplace(field.key, fields.size());
    if (added)
      fields.Container::emplace_back(std::string(field.key), fromElement(field.value));
    else
      (fields.begin() + static_cast<std::ptrdiff_t>(place->second))->second =
          fromElement(field.value);
  }
  return out;
}

Json fromElement(simdjson::dom::element element) {
  switch (element.type()) {
  case simdjson::dom::element_type::ARRAY: {
    Json out(Json::value_t::array);
    simdjson::dom::array array;
    if (element.get(array) == simdjson::SUCCESS) {
      auto& items = out.get_ref<Json::array_t&>();
      items.reserve(array.size());
      for (auto child : array)
        items.push_back(fromElement(child));
    }
    return out;
  }
  case simdjson::dom::element_type::OBJECT: {
    simdjson::dom::object object;
    if (element.get(object) != simdjson::SUCCESS)
      return Json(Json::value_t::object);
    return fromObject(object);
  }
  case simdjson::dom::element_type::INT64: {
    // nlohmann keeps every integer without a sign as unsigned; readers may ask which it is.
    const std::int64_t value = element.get_int64().value_unsafe();
    return value >= 0 ? Json(static_cast<std::uint64_t>(value)) : Json(value);
  }
  case simdjson::dom::element_type::UINT64:
    return element.get_uint64().value_unsafe();
  case simdjson::dom::element_type::DOUBLE:
    return element.get_double().value_unsafe();
  case simdjson::dom::element_type::STRING:
    return std::string(element.get_string().value_unsafe());
  case simdjson::dom::element_type::BOOL:
    return element.get_bool().value_unsafe();
  case simdjson::dom::element_type::NULL_VALUE:
    return nullptr;
  }
  return nullptr;
}

// simdjson's parse copied into the ordered document: about four times nlohmann's speed on the
// service's bodies (bench/api_decode_bench). Anything simdjson refuses (malformed text, integers
// beyond 64 bits, deep nesting) is left to nlohmann, so what is accepted and every error
// message stay nlohmann's.
std::optional<Json> fastParse(std::string_view text) {
  auto parse = [&](simdjson::dom::parser& parser) -> std::optional<Json> {
    simdjson::dom::element root;
    if (parser.parse(text.data(), text.size(), true).get(root) != simdjson::SUCCESS)
      return std::nullopt;
    return fromElement(root);
  };
  if (text.size() <= kReusedParserBytes) {
    thread_local simdjson::dom::parser parser;
    return parse(parser);
  }
  simdjson::dom::parser parser;
  return parse(parser);
}

// Documents holding a list or object of this many elements at their top level are freed off
// the main loop: a 5,000-node manifest takes 15 to 25 ms to free.
constexpr std::size_t kLargeDocumentElements = 256;

bool isLargeDocument(const Json& value) {
  if (value.is_array())
    return value.size() >= kLargeDocumentElements;
  if (!value.is_object())
    return false;
  for (const auto& field : value.get_ref<const Json::object_t&>()) {
    if (field.second.is_structured() && field.second.size() >= kLargeDocumentElements)
      return true;
  }
  return value.size() >= kLargeDocumentElements;
}

void releaseDocument(const Json* value) noexcept {
  detail::releaseOffLoop([value] { delete value; });
}

const std::shared_ptr<const Json>& emptyObject() {
  static const auto empty = std::make_shared<const Json>(Json::object());
  return empty;
}

} // namespace

void detail::releaseOffLoop(std::function<void()> release) noexcept {
  // Only the loop's own thread hands the work over; a worker (or a program without a running
  // loop) frees where it is.
  if (g_main_context_is_owner(g_main_context_default())) {
    try {
      std::thread(release).detach();
      return;
    } catch (...) {
      // No thread to be had: freed here after all.
    }
  }
  release();
}

// ---- shared documents ----

SharedJson::SharedJson() : value_(emptyObject()) {}

SharedJson::SharedJson(Json value) {
  auto owned = std::make_unique<const Json>(std::move(value));
  if (isLargeDocument(*owned))
    value_ = std::shared_ptr<const Json>(owned.release(), &releaseDocument);
  else
    value_ = std::shared_ptr<const Json>(std::move(owned));
}

// ---- JSON ----

Json parseJson(std::string_view text) {
  if (auto fast = fastParse(text))
    return std::move(*fast);
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    throw FormatError(e.what());
  }
}

std::optional<Json> tryParseJsonFast(std::string_view text) {
  return fastParse(text);
}

std::optional<Json> tryParseJson(std::string_view text) noexcept {
  try {
    if (auto fast = fastParse(text))
      return fast;
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded())
      return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

std::string encodeJson(const Json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    throw FormatError(e.what());
  }
}

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t plain = 0; // start of the run of bytes written as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c != 0xED)
      continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\r':
      out += "\\r";
      break;
    default:
      if (c < 0x20) {
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      } else if (c == 0xED && i + 2 < text.size() &&
                 (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0xA0) {
        // A surrogate code point written as if it were a character (not valid UTF-8, but a
        // lone surrogate is how such a unit is written in JSON): "\udxxx".
        const unsigned unit = 0xD000 | ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) |
                              (static_cast<unsigned char>(text[i + 2]) & 0x3F);
        out += "\\u";
        out.push_back(kHex[(unit >> 12) & 0xF]);
        out.push_back(kHex[(unit >> 8) & 0xF]);
        out.push_back(kHex[(unit >> 4) & 0xF]);
        out.push_back(kHex[unit & 0xF]);
        i += 2;
        plain = i + 1;
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out.push_back('"');
}

} // namespace tovira::base
