#pragma once

// `ClientActivationReporter`: tells the service, once per installation, about the first launch,
// the first sign-in and the first established connection, with the installation id and, when
// known, the download session and distribution channel the package came through. Milestones
// wait in the preferences store (pending, event time, idempotency key) until the service takes
// them, so restarts and failed sends lose nothing; switching telemetry off drops what is unsent.
// Attribution comes from the start arguments or the channel file the installed package leaves.
//
// The application entry keeps one reporter for attribution; the controller keeps one for its
// life and records the milestones. Every record runs on the reporter's own chain.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api_settings.h"
#include "api/client_installation_identity.h"
#include "base/date_time.h"
#include "base/http.h"
#include "base/loop.h"
#include "base/prefs.h"
#include "base/task.h"

namespace tovira {

class ApiHostFailover;

enum class ClientActivationMilestone { firstLaunch, loginSuccess, firstConnectionSuccess };

std::string activationWireName(ClientActivationMilestone milestone);

struct ClientActivationReporterOptions {
  // The settings the reporter's own HTTP client is made with (trust, test host addresses).
  ApiSettings settings = builtInApiSettings();
  // The API client's resolver: its active host replaces a production base.
  ApiHostFailover* resolver = nullptr;
  // The start-up attribution step the first launch waits for (at most 2 s).
  std::optional<base::Task<void>> startupAttribution{};
  base::Clock* clock = nullptr;
  // The current time and the UUID factory; tests fix them.
  std::function<base::DateTime()> now{};
  std::function<std::string()> uuidV4{};
};

class ClientActivationReporter {
public:
  static constexpr unsigned kSendTimeoutMs = 3000;
  static constexpr unsigned kAttributionWaitMs = 2000;
  static constexpr const char* kChannelKey = "tovira.channel.identifier";
  static constexpr const char* kDownloadSessionKey = "tovira.download.session_id";

  ClientActivationReporter(std::string architecture, std::string apiBaseUrl,
                           base::Prefs& preferences, ClientActivationReporterOptions options = {});

  static std::string runtimeArch() { return ClientInstallationIdentity::runtimeArch(); }
  static std::optional<std::string>
  downloadSessionFromArguments(const std::vector<std::string>& arguments);
  static std::optional<std::string>
  channelIdentifierFromArguments(const std::vector<std::string>& arguments);
  // The identifier in the installed package's channel file; none when missing, too large,
  // unreadable or invalid.
  static std::optional<std::string>
  channelIdentifierFromFile(const std::filesystem::path& file = defaultChannelFile());
  static std::filesystem::path defaultChannelFile();
  static std::string _uuidV4();
  static bool isChannelIdentifier(std::string_view text);
  static bool isDownloadSessionId(std::string_view text);

  // True when the value is (now) the stored one; a first value is never replaced.
  base::Task<bool> rememberDownloadSession(std::string id);
  base::Task<bool> rememberChannelIdentifier(std::string identifier);
  // Queued behind every earlier record; never fails.
  base::Task<void> record(ClientActivationMilestone milestone, std::string accessToken = {});
  base::Task<void> setEnabled(bool enabled);
  bool enabled() const;

  // "tovira.activation.<wire name><suffix>".
  static std::string _key(ClientActivationMilestone milestone, std::string_view suffix);

private:
  base::Task<void> recordStep(ClientActivationMilestone milestone, std::string token);
  base::Task<void> flush(std::string token);
  base::Task<bool> remember(std::string key, std::string value, bool channel);
  base::Task<void> refreshEventTime(ClientActivationMilestone milestone);
  std::string sendBaseUrl() const;
  base::DateTime now() const;

  base::Prefs& preferences_;
  std::shared_ptr<base::HttpClient> client_;
  ClientActivationReporterOptions options_;
  base::Task<void> startupAttribution_;
  std::string apiBaseUrl_;
  std::string architecture_;
  base::Clock* clock_;
  base::SerialChain chain_;
};

} // namespace tovira
