/*
 * Checks that a domain has the form of a public DNS name and builds its favicon address from it.
 * The text is normalised, split at its dots and checked label by label before it is put into the
 * query unescaped.
 */
#include "models/website_icon.h"

#include <algorithm>
#include <array>
#include <vector>

#include "models/json_readers.h"

#ifndef TOVIRA_FAVICON_HOST
#define TOVIRA_FAVICON_HOST "www.google.com"
#endif

namespace tovira {

namespace {

constexpr std::size_t kMaxDomainLength = 253;
constexpr std::size_t kMaxLabelLength = 63;
constexpr std::array<std::string_view, 8> kLocalSuffixes = {
    "localhost", "local", "internal", "invalid", "test", "lan", "home", "onion"};

bool isLowerAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// ^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$
bool validLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelLength)
    return false;
  if (!isLowerAlnum(label.front()) || !isLowerAlnum(label.back()))
    return false;
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return isLowerAlnum(c) || c == '-'; });
}

} // namespace

std::string websiteFaviconHost() {
  return TOVIRA_FAVICON_HOST;
}

std::optional<std::string> websiteFaviconUri(std::string_view domain) {
  return websiteFaviconUri(domain, websiteFaviconHost());
}

std::optional<std::string> websiteFaviconUri(std::string_view domain, const std::string& host) {
  // Lower-casing must come first, since validLabel accepts no upper-case letters. The labels below
  // are views into this string, so it has to outlive them.
  const std::string normalized = detail::lowerText(detail::trimText(domain));
  if (normalized.size() > kMaxDomainLength)
    return std::nullopt;
  std::vector<std::string_view> labels;
  std::string_view rest = normalized;
  // "a.b" gives "a" and "b". A trailing or doubled dot yields an empty label, which validLabel
  // refuses.
  while (true) {
    const auto dot = rest.find('.');
    labels.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos)
      break;
    rest.remove_prefix(dot + 1);
  }
  if (labels.size() < 2)
    return std::nullopt;
  if (!std::all_of(labels.begin(), labels.end(), validLabel))
    return std::nullopt;
  const std::string_view last = labels.back();
  // A last label that reads as a number makes an address, not a domain.
  if (detail::parseIntText(last))
    return std::nullopt;
  // Only the last label counts: "nas.lan" is refused, but "lan" further left is not.
  if (std::find(kLocalSuffixes.begin(), kLocalSuffixes.end(), last) != kLocalSuffixes.end()) {
    return std::nullopt;
  }
  // Every character is [a-z0-9.-]: nothing in the query needs escaping.
  return "https://" + host + "/s2/favicons?domain=" + normalized + "&sz=64";
}

} // namespace tovira
