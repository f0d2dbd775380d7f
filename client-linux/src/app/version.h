#pragma once

namespace tovira {

// The release this library belongs to, as the update and telemetry code compare it.
inline constexpr const char* kAppVersion = "1.3.35";
inline constexpr long long kAppBuild = 2026111001;

const char* appVersion();

} // namespace tovira
