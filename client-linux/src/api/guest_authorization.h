#pragma once

// A guest grant and how it is trusted: the service's answer to a guest proof carries a
// capability token signed with the guest-signing key of this build; `GuestAuthorization::
// fromJson` accepts the grant only when the token's signature, its binding to this device's key,
// the manifest digest, the time windows and every figure match. The last grant is kept in the
// keyring (`GuestAccessCache`) and verified again in full when it is read. Guest lifecycle events
// are built here and sent by the API client.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/guest_access.h"
#include "api/secure_value_store.h"
#include "base/date_time.h"
#include "base/json.h"
#include "base/task.h"
#include "models/client_manifest.h"
#include "models/node_info.h"
#include "models/subscription_access_state.h"

namespace tovira {

// The canonical JSON the manifest digest is taken over: keys sorted by UTF-16 code units, no
// white space, strings escaping only '"', '\' and control characters, reals in their shortest
// form with ".0" for whole values.
std::string encodeCanonicalGuestJson(const base::Json& value);

struct GuestAuthorization {
  // The response object as received (what the cache keeps).
  base::Json response = base::Json::object();
  base::DateTime entitlementExpiresAt;
  base::DateTime capabilityExpiresAt;
  std::int64_t trafficUsedBytes = 0;
  std::int64_t trafficLimitBytes = 0;
  std::int64_t bandwidthLimitBps = 0;
  std::int64_t configVersion = 0;
  std::int64_t meteringIntervalSeconds = 0;
  ClientManifest manifest;
  std::vector<NodeInfo> nodes;

  // Verifies the envelope data of the authorize route for `identity`; each failed check raises a
  // state error with its fixed text (no token, claim or key ever appears in it). `now` is the
  // current time unless given.
  static GuestAuthorization
  fromJson(const base::Json& value, const GuestAccessIdentity& identity,
           const GuestAccessSettings& settings = builtInGuestAccessSettings(),
           std::optional<base::DateTime> now = std::nullopt);
  // Before both the entitlement and the capability end.
  bool isLocallyUsable(const base::DateTime& instant) const;
  TrafficQuota trafficQuota() const;

  // Integers unchanged, other numbers cut toward zero, decimal text parsed (else 0), else 0.
  static std::int64_t _integer(const base::Json& value);
};

// The last grant in the keyring.
struct GuestAccessCache {
  static constexpr const char* kEntry = "tovira.guest.authorization.v1";

  static base::Task<void> save(GuestAuthorization authorization, SecureValueStore store = {});
  // The cached grant verified again now; an entry that fails any check is deleted and gives none.
  // Failures of the keyring itself are raised.
  static base::Task<std::optional<GuestAuthorization>>
  load(GuestAccessIdentity identity, SecureValueStore store = {},
       GuestAccessSettings settings = builtInGuestAccessSettings());
  static base::Task<void> clear(SecureValueStore store = {});
};

enum class GuestLifecycleEventType {
  loginEntryView,
  registrationStarted,
  authenticatedConnectionSuccess,
};

std::string guestLifecycleWireName(GuestLifecycleEventType type);

using GuestEventMetadata = std::vector<std::pair<std::string, std::string>>;

// The event body; an `ArgumentError` naming `idempotencyKey` when it is blank.
base::Json buildGuestLifecycleRequest(const base::DateTime& eventTime, GuestLifecycleEventType type,
                                      base::Json proof, const std::string& idempotencyKey,
                                      const GuestEventMetadata& metadata,
                                      const base::Json& monitoring);

} // namespace tovira
