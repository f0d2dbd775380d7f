/*
 * Checks which domains get a favicon address: a public name is trimmed, put in lower case and
 * placed in the query of an https address on the given host, and other input gives no value.
 */
#include "models/website_icon.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace tovira;

namespace {

TEST(WebsiteIcon, OnlyPublicDomainsGetAFaviconAddress) {
  const std::string host = "favicons.example";
  EXPECT_EQ(websiteFaviconUri("  Example.COM ", host),
            "https://favicons.example/s2/favicons?domain=example.com&sz=64");
  EXPECT_EQ(websiteFaviconUri("a-b.c9.example.org", host),
            "https://favicons.example/s2/favicons?domain=a-b.c9.example.org&sz=64");
  EXPECT_EQ(websiteFaviconUri(std::string(63, 'a') + ".com", host).has_value(), true);
  // Local and special endings such as .local, .onion, .lan and .test are refused although they are
  // well formed.
  const std::vector<std::string> refused = {
      std::string(64, 'a') + ".com", // a label longer than 63
      "example..com",                // an empty label
      "-example.com",
      "example-.com",
      "localhost",
      "example",
      "10.0.0.1",
      "printer.local",
      "hidden.onion",
      "box.lan",
      "site.test",
      "under_score.com",
      "xn--bcher-kva.ex ample",
      "",
      std::string(250, 'a') + ".com", // 254 characters
  };
  for (const auto& domain : refused) {
    EXPECT_FALSE(websiteFaviconUri(domain, host).has_value()) << domain;
  }
  // Without a host argument a built-in one is used; only the scheme is checked here.
  EXPECT_EQ(websiteFaviconUri("example.com").value_or("").rfind("https://", 0), 0u);
}

} // namespace
