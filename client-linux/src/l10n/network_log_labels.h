#pragma once

// The labels and the one-line text of network-log rows, in the interface language.

#include <string>
#include <string_view>

#include "models/connection_events.h"

namespace tovira {

// The row as one line of text in `language`, as log rows are copied.
std::string formatNetworkLogEntry(const NetworkLogEntry& row, std::string_view language);

// Labels of a row. Those with a language translate; `networkStatusLabel` gives the English key.
std::string networkOutboundLabel(std::string_view language, std::string_view outbound);
std::string networkStatusLabel(std::string_view status);
std::string networkRuleLabel(std::string_view language, std::string_view ruleType);
std::string networkRulePayloadText(std::string_view ruleType, std::string_view payload);
std::string networkRuleText(std::string_view language, std::string_view ruleType,
                            std::string_view payload);
std::string networkRouteReasonText(std::string_view language, const NetworkLogEntry& row);

} // namespace tovira
