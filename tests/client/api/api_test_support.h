#pragma once

// Shared by the API client's tests: the settings that point the service's host names at
// loopback stand-ins, a fixed device identity, and small task helpers.

#include <exception>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "api/api_settings.h"
#include "api/tovira_api.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/loop.h"
#include "support/sandbox.h"

namespace tovira::testing {

inline const std::string kStoredDeviceId = "1b4e28ba-2fa1-4d2b-883f-0016d3cca427";

inline std::string testCaPem() {
  return readFile(std::string(TOVIRA_SOURCE_DIR) + "/tests/support/tls/test-ca.pem");
}

// Built-in domains under .test whose API hosts the test maps to stand-ins.
inline ApiSettings testApiSettings() {
  ApiSettings settings;
  settings.serviceDomains = {"one.test", "two.test", "three.test"};
  settings.endpointListFormat = "tovira-endpoints/v1";
  settings.extraRootCertificates = {testCaPem()};
  settings.trustSystemRoots = false;
  return settings;
}

inline DeviceIdentityLoader fixedIdentity(int* loads = nullptr) {
  return [loads]() -> base::Task<ClientDeviceIdentity> {
    if (loads)
      ++*loads;
    return base::completedTask(ClientDeviceIdentity::current(kStoredDeviceId));
  };
}

// An unsigned bearer token whose payload is `payload`.
inline std::string tokenWithPayload(const std::string& payload) {
  return base::base64UrlEncode(std::string(R"({"alg":"HS256","typ":"JWT"})"), false) + "." +
         base::base64UrlEncode(payload, false) + ".c2lnbmF0dXJl";
}

// The format tag the tests' settings use.
inline const std::string kTestEndpointFormat = "tovira-endpoints/v1";

// A signing key of the tests, with the id the verifier knows it by.
struct TestSigningKey {
  std::string id;
  base::Ed25519KeyPair pair = base::Ed25519KeyPair::generate();
  std::string publicKeyBase64() const { return base::base64Encode(base::ByteView(pair.publicKey)); }
};

// The signed document: the format tag, a line feed and the payload's bytes, signed by `key`.
inline std::string signEndpointDocument(const TestSigningKey& key, const std::string& payload,
                                        const std::string& format = kTestEndpointFormat) {
  const auto signature = base::ed25519Sign(key.pair, base::asBytes(format + "\n" + payload));
  base::Json document = {{"format", format},
                         {"key_id", key.id},
                         {"payload", base::base64Encode(payload)},
                         {"signature", base::base64Encode(base::ByteView(signature))}};
  return base::encodeJson(document);
}

// A payload of schema 1 valid from `issuedAt` to `expiresAt` (Unix seconds).
inline base::Json endpointPayload(std::int64_t sequence, std::vector<std::string> apiHosts,
                                  std::int64_t issuedAt = 1'700'000'000,
                                  std::int64_t expiresAt = 1'900'000'000) {
  return {{"schema", 1},
          {"sequence", sequence},
          {"issued_at", issuedAt},
          {"expires_at", expiresAt},
          {"api_hosts", apiHosts}};
}

template <class T> std::exception_ptr failureOf(const base::Task<T>& task) {
  try {
    base::runUntilComplete(task);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

template <class E> const E* failureAs(std::exception_ptr error) {
  try {
    if (error)
      std::rethrow_exception(error);
  } catch (const E& e) {
    static thread_local std::optional<E> kept;
    kept.emplace(e);
    return &*kept;
  } catch (...) {
  }
  return nullptr;
}

inline std::string printed(std::exception_ptr error) {
  try {
    if (error)
      std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

} // namespace tovira::testing
