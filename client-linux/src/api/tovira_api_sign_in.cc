// Sign-in and registration: the device description with its guest proof, and the older
// service's refusal of monitoring fields it does not know.

#include "api/tovira_api.h"
#include "models/json_readers.h"

namespace tovira {

using base::Json;
using base::Task;

// Builds the JSON bodies for signing in and registering and turns the service's answer into an
// AuthSession. Each public call wraps its input in a GuestBodyBuilder and gives it, with a path,
// to _authenticate, which has the request sent and then fetches the user. The builder's flag
// travels down to _deviceBody, where it decides whether signedRequest receives collected
// monitoring data or an empty context.
Task<Json> TOVIRAApi::_deviceBody(bool includeMonitoring) {
  Task<ClientDeviceIdentity> loadingDevice = _deviceIdentity();
  const ClientDeviceIdentity device = co_await std::move(loadingDevice);
  Task<GuestAccessIdentity> loadingGuest = _guestIdentity();
  const GuestAccessIdentity guest = co_await std::move(loadingGuest);
  GuestMonitoringContext monitoring = GuestMonitoringContext::empty();
  if (includeMonitoring) {
    Task<GuestMonitoringContext> describing = _guestMonitoringContext();
    monitoring = co_await std::move(describing);
  }
  // The local cache version stays 0 here; the proof is new for every body.
  Json proof = guest.signedRequest(0, monitoring);
  detail::JsonObjectWriter body(6);
  body.add("device_id", device.deviceId)
      .add("device_name", device.deviceDisplayName)
      .add("platform", device.platform)
      .add("os_version", device.osVersion)
      .add("app_version", kClientVersion)
      .add("guest_proof", std::move(proof));
  co_return body.take();
}

Task<Json> TOVIRAApi::_loginBody(std::string account, std::string password, std::string code,
                                 bool includeMonitoring) {
  Task<Json> describing = _deviceBody(includeMonitoring);
  Json device = co_await std::move(describing);
  detail::JsonObjectWriter body(4);
  body.add("email", account).add("password", password);
  // A code of only spaces trims to nothing and its member is left out, while " 123 " goes out as
  // "123". Email and password are written exactly as passed.
  const std::string trimmedCode = detail::trimText(code);
  if (!trimmedCode.empty())
    body.add("code", trimmedCode);
  body.add("device", std::move(device));
  co_return body.take();
}

// --- sign-in and registration ---

Task<AuthSession> TOVIRAApi::_authenticate(std::string path, GuestBodyBuilder buildBody) {
  // The builder goes on instead of a finished body because the monitoring flag is an argument of
  // each call: the guest proof takes the monitoring data in, so a body for the other value has to
  // be built anew.
  Task<Json> sending = _requestAuthenticationWithGuestCompatibility(path, std::move(buildBody));
  const Json data = co_await std::move(sending);
  AuthSession session = _authSessionFromLoginData(data);
  // This request needs the access token from the first answer, so the two cannot run side by side.
  Task<UserInfo> reading = fetchCurrentUser(session.accessToken);
  session.user = co_await std::move(reading);
  co_return session;
}

Task<AuthSession> TOVIRAApi::login(std::string account, std::string password, std::string code) {
  // _loginBody takes its texts by value, so the task returned here holds its own copies and needs
  // only `this` to stay alive.
  GuestBodyBuilder build = [this, account, password, code](bool includeMonitoring) {
    return _loginBody(account, password, code, includeMonitoring);
  };
  return _authenticate("/auth/login", std::move(build));
}

Task<AuthSession> TOVIRAApi::loginRevokingDevice(std::string account, std::string password,
                                                 std::string code, std::string revokeDeviceId) {
  // This lambda is itself a coroutine, and its captures stay in the closure, not in the coroutine
  // frame. The builder must outlive each task it returns, since revokeDeviceId is read after the
  // await.
  GuestBodyBuilder build = [this, account, password, code,
                            revokeDeviceId](bool includeMonitoring) -> Task<Json> {
    Task<Json> building = _loginBody(account, password, code, includeMonitoring);
    Json body = co_await std::move(building);
    // Sits at the top level, beside "device", which describes the device that is signing in.
    body["revoke_device_id"] = revokeDeviceId;
    co_return body;
  };
  return _authenticate("/auth/login-revoke", std::move(build));
}

Task<AuthSession> TOVIRAApi::registerAccount(RegisterInput input) {
  GuestBodyBuilder build = [this, input](bool includeMonitoring) -> Task<Json> {
    Task<Json> describing = _deviceBody(includeMonitoring);
    Json device = co_await std::move(describing);
    detail::JsonObjectWriter body(5);
    // The password is the one text left untrimmed, so spaces at its ends count.
    body.add("email", detail::trimText(input.email))
        .add("password", input.password)
        .add("code", detail::trimText(input.code))
        .add("invite", detail::trimText(input.invite))
        .add("device", std::move(device));
    co_return body.take();
  };
  return _authenticate("/auth/register", std::move(build));
}

} // namespace tovira
