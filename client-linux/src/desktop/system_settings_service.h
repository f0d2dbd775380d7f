#pragma once

// How the composition root hands the desktop's settings to the application controller: an
// interface the controller's tests can replace, and its one implementation, which forwards to
// `SystemSettingsController`.

#include "base/task.h"
#include "desktop/system_settings_controller.h"

namespace tovira {

class SystemSettingsService {
public:
  virtual ~SystemSettingsService() = default;
  virtual base::Task<bool> setSystemProxy(SystemProxyRequest request) const = 0;
  virtual base::Task<bool> setStartOnBoot(bool enabled) const = 0;
  virtual base::Task<bool> isAdministrator() const = 0;
};

class NativeSystemSettingsService final : public SystemSettingsService {
public:
  base::Task<bool> setSystemProxy(SystemProxyRequest request) const override {
    return SystemSettingsController::setSystemProxy(request);
  }
  base::Task<bool> setStartOnBoot(bool enabled) const override {
    return SystemSettingsController::setStartOnBoot(enabled);
  }
  base::Task<bool> isAdministrator() const override {
    return SystemSettingsController::isAdministrator();
  }
};

} // namespace tovira
