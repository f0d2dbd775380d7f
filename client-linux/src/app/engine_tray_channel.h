#pragma once

// The controller's tray over the engine's "tovira/tray" channel: the record goes out as the
// channel's tray-state map, "completeExit" as a bare call, and each call of the runner becomes
// a command for the controller, answered with an empty success once handled (or with the
// handling's failure). The composition root makes one per run and keeps it as long as the
// controller.

#include <memory>

#include "engine/messenger.h"
#include "shell/tray_channel.h"

namespace tovira {

class EngineTrayChannel final : public TrayChannel {
public:
  explicit EngineTrayChannel(std::shared_ptr<engine::Messenger> messenger);

  base::Task<void> setTrayState(TrayStateRecord state) override;
  base::Task<void> completeExit() override;
  void setHandler(Handler handler) override;
  void removeHandler() override;

  // The runner's argument as the controller reads it: null, a bool and a text as they are,
  // any other kind as an empty object.
  static base::Json commandArgument(const engine::Value& argument);

private:
  engine::MethodChannel channel_;
};

} // namespace tovira
