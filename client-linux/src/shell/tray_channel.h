#pragma once

// The desktop runner's tray as the application controller reaches it ("tovira/tray"): the
// controller publishes what the tray menu shows, tells the runner to end the program, and
// handles the menu's commands. The composition root adapts the engine's channel to it; the
// controller itself stays free of the engine and its toolkit.

#include <functional>
#include <string>

#include "base/json.h"
#include "base/task.h"

namespace tovira {

// What the tray menu shows, in the order the runner reads it.
struct TrayStateRecord {
  bool connected = false;
  // "rule", "global" or "tunnel".
  std::string mode = "rule";
  std::string languageCode = "en";
  bool startOnBoot = false;
  bool busy = false;
  bool requiredUpdate = false;
  bool canRefresh = false;

  // The record as a JSON object with its keys in the order above.
  base::Json toJson() const;
  bool operator==(const TrayStateRecord&) const = default;
};

// One command of the runner: the method's name and its argument as far as the controller reads
// it (null, a bool, a text; any other kind arrives as an empty JSON object).
struct TrayCommand {
  std::string method;
  base::Json argument;
};

class TrayChannel {
public:
  // Completes when the command was handled; a failure is answered to the runner as an error.
  using Handler = std::function<base::Task<void>(TrayCommand)>;

  virtual ~TrayChannel() = default;
  // "setTrayState" with the record as a map; fails when the runner refuses or has no handler.
  virtual base::Task<void> setTrayState(TrayStateRecord state) = 0;
  // "completeExit" without an argument: the runner ends the program.
  virtual base::Task<void> completeExit() = 0;
  // Installs the one handler of the runner's commands, replacing an earlier one.
  virtual void setHandler(Handler handler) = 0;
  virtual void removeHandler() = 0;
};

} // namespace tovira
