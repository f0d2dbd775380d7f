/*
 * Builds the opener as a closure over the messenger and the language callback. Each call packs the
 * page address and three translated texts into one request, sends it over the payment channel and
 * waits for the reply; a failed call passes on to whoever awaits the task.
 */
#include "app/payment_page_channel.h"

#include "engine/channels.h"
#include "l10n/translations.h"

namespace tovira {

namespace {

namespace payment = engine::channels::payment;

// Everything is taken by value, so the coroutine's frame keeps it alive after the opener has
// returned.
base::Task<void> openInPaymentWindow(std::shared_ptr<engine::Messenger> messenger,
                                     std::string language, std::string url) {
  payment::OpenRequest request;
  request.url = std::move(url);
  request.title = t(language, "Payment");
  request.browser = t(language, "Open in browser");
  request.error = t(language, "Payment unavailable");
  engine::MethodChannel channel(messenger, payment::kName);
  base::Task<engine::Value> opening =
      channel.invokeMethod(payment::kOpen, payment::encodeOpenRequest(request));
  co_await std::move(opening);
}

} // namespace

TOVIRALinks::PaymentPageOpener
paymentPageChannelOpener(std::shared_ptr<engine::Messenger> messenger,
                         std::function<std::string()> languageCode) {
  return
      [messenger = std::move(messenger), languageCode = std::move(languageCode)](std::string url) {
        // The language is read at each opening, so a later switch counts; without a callback the
        // texts are English.
        return openInPaymentWindow(messenger, languageCode ? languageCode() : std::string("en"),
                                   std::move(url));
      };
}

} // namespace tovira
