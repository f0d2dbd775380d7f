#pragma once

// Payment pages are shown in the runner's payment window, reached over the channel
// "tovira/payment": the composition root hands this opener to `TOVIRALinks`, which checks the
// page first (https, no user information). The window's texts follow the interface language.

#include <functional>
#include <memory>
#include <string>

#include "api/api_endpoints.h"
#include "engine/messenger.h"

namespace tovira {

// An opener that asks the runner to show the page and finishes once the window is gone. A
// runner without the channel, or one that refuses the page, fails the task.
TOVIRALinks::PaymentPageOpener
paymentPageChannelOpener(std::shared_ptr<engine::Messenger> messenger,
                         std::function<std::string()> languageCode);

} // namespace tovira
