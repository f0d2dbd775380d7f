/*
 * Covers three small value records: client settings with their defaults and partial copies,
 * traffic counters read from JSON, and log entries stamped with local time.
 */
#include "models/client_settings.h"
#include "models/runtime_log_entry.h"
#include "models/traffic_snapshot.h"

#include <chrono>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "support/time_zone.h"

#include "base/errors.h"

using namespace tovira;

namespace {

TEST(ClientSettings, CopyWithChangesOnlyTheGivenFields) {
  const ClientSettings defaults;
  EXPECT_EQ(defaults.mixedPort, 20260);
  EXPECT_TRUE(defaults.telemetryEnabled);
  EXPECT_TRUE(defaults.autoCheckUpdates);
  EXPECT_FALSE(defaults.tunEnabled || defaults.startOnBoot || defaults.autoConnect ||
               defaults.lanSharing);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(defaults.healthProbeUrl.rfind("http://", 0), 0u);

  EXPECT_EQ(defaults.copyWith({}), defaults);
  ClientSettings expected = defaults;
  expected.mixedPort = 7890;
  EXPECT_EQ(defaults.copyWith({.mixedPort = 7890}), expected);
  const auto changed = defaults.copyWith({.tunEnabled = true, .healthProbeUrl = "http://x/204"});
  EXPECT_TRUE(changed.tunEnabled);
  EXPECT_EQ(changed.healthProbeUrl, "http://x/204");
  // Here false is a given value, not an absent one. If the two were confused, tunEnabled would
  // stay true and the copy would differ from the defaults.
  EXPECT_EQ(changed.copyWith({.tunEnabled = false, .healthProbeUrl = defaults.healthProbeUrl}),
            defaults);
}

TEST(TrafficSnapshot, ReadsEitherKeyLeniently) {
  EXPECT_EQ(TrafficSnapshot::fromJson(Json::parse(R"({"download": 10, "upload": "5"})")),
            (TrafficSnapshot{10, 5}));
  // The short key wins over the long one, and 1.5 is rounded to 2. A null counts as absent, so
  // "upload" supplies the 4.
  EXPECT_EQ(TrafficSnapshot::fromJson(Json::parse(R"({"down": 1.5, "download": 9, "up": null,
                                                     "upload": 4})")),
            (TrafficSnapshot{2, 4}));
  EXPECT_EQ(TrafficSnapshot::fromJson(Json::object()), (TrafficSnapshot{0, 0}));
  for (const char* text : {"[1, 2]", "null", "\"down\"", "3"}) {
    try {
      TrafficSnapshot::fromJson(Json::parse(text));
      ADD_FAILURE() << text << " was accepted";
    } catch (const base::StateError& error) {
      EXPECT_STREQ(error.what(), "Bad state: invalid traffic snapshot response");
    }
  }
  const auto now = std::chrono::system_clock::now();
  const auto point = TrafficPoint::fromSnapshot(now, {7, 8});
  EXPECT_EQ(point, (TrafficPoint{now, 7, 8}));
}

TEST(RuntimeLogEntry, StampsLocalTimeWithTwoDigitFields) {
  std::optional<RuntimeLogEntry> entry;
  {
    // The time must be formatted while this zone is in force, so the entry is made inside the
    // block and compared after it.
    tovira::testing::ScopedTimeZone zone("Europe/Berlin");
    // 2024-01-15 08:05:03 UTC is 09:05:03 in Berlin (winter time).
    const auto instant = std::chrono::sys_days{std::chrono::January / 15 / 2024} +
                         std::chrono::hours(8) + std::chrono::minutes(5) + std::chrono::seconds(3);
    entry = RuntimeLogEntry::at(instant, "Info", "started");
  }
  EXPECT_EQ(entry, (RuntimeLogEntry{"09:05:03", "Info", "started"}));
  // The current time cannot be predicted, so only the length of HH:MM:SS is checked.
  EXPECT_EQ(RuntimeLogEntry::now("Debug", "x").time.size(), 8u);
}

} // namespace
