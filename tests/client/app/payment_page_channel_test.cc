// Payment pages reach the runner's payment window over the channel, after the page is checked.

#include "app/payment_page_channel.h"

#include "api/api_endpoints.h"
#include "client/api/api_test_support.h"
#include "engine/channels.h"

namespace tovira {
namespace {

using base::runUntilComplete;
using namespace tovira::testing;
namespace payment = engine::channels::payment;

TEST(PaymentPageChannel, OpensCheckedPagesInThePaymentWindowInTheUsersLanguage) {
  auto messenger = engine::Messenger::create();
  std::vector<payment::OpenRequest> shown;
  messenger->setHandler(
      engine::Side::host, payment::kName,
      [&](const std::string& method, const engine::Value& arguments, engine::Responder responder) {
        ASSERT_EQ(method, payment::kOpen);
        shown.push_back(payment::decodeOpenRequest(arguments).value());
        responder.respond(engine::MethodResponse::success());
      });
  std::vector<std::string> browser;
  TOVIRALinks links(
      ApiEndpoints(testApiSettings(), nullptr),
      [&](const std::string& url) { browser.push_back(url); },
      paymentPageChannelOpener(messenger, [] { return std::string("zh"); }));

  runUntilComplete(links.openPaymentPage(" https://pay.example.net/checkout/TV1 "));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].url, "https://pay.example.net/checkout/TV1");
  EXPECT_NE(shown[0].title, "Payment") << "the title is translated";
  EXPECT_TRUE(browser.empty()) << "payment pages never go to the browser on their own";

  for (const char* bad :
       {"http://pay.example.net/x", "https://user:pw@pay.example.net/x", "javascript:alert(1)"}) {
    EXPECT_NE(printed(failureOf(links.openPaymentPage(bad))), "(no failure)") << bad;
  }
  EXPECT_EQ(shown.size(), 1u);

  // A runner that refuses the page fails the opening.
  messenger->setHandler(engine::Side::host, payment::kName,
                        [](const std::string&, const engine::Value&, engine::Responder responder) {
                          responder.respond(engine::MethodResponse::error(
                              "invalid-url", "HTTPS payment URL required"));
                        });
  EXPECT_NE(printed(failureOf(links.openPaymentPage("https://pay.example.net/y"))), "(no failure)");
}

} // namespace
} // namespace tovira
