#pragma once

// Starts the program a person starts, `tovira` of the development bundle, against the service
// stand-in, on a private desktop (X server, session bus with a tray host, window manager,
// keyring and accessibility bus), and drives it only as a person or a screen reader would:
// through its window's accessibility tree and the menu its indicator exports on the bus.
// Nothing inside the program knows it is being tested.

#include <atspi/atspi.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/desktop_session.h"
#include "support/sandbox.h"

namespace tovira::testing {

// A reference to one object of the accessibility tree.
struct AccessibleUnref {
  void operator()(AtspiAccessible* object) const { g_object_unref(object); }
};
using Accessible = std::unique_ptr<AtspiAccessible, AccessibleUnref>;

// One control as a screen reader meets it.
struct AccessibleControl {
  std::string name;
  std::string role;
  // Names of the objects above it, for a reader of a failure message.
  std::string where;
};

// A child process of the test, ended with SIGTERM (then SIGKILL) when dropped.
class ChildProcess {
public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(); }

  // Starts `argv` with this process's environment plus `environment`; standard output and
  // error go to `logFile`.
  bool start(const std::vector<std::string>& argv,
             const std::vector<std::pair<std::string, std::string>>& environment,
             const std::string& logFile);
  pid_t pid() const { return pid_; }
  // Its exit status once it has ended; none while it runs.
  std::optional<int> exitStatus();
  // Waits at most `ms` for it to end by itself.
  std::optional<int> waitForExit(unsigned ms);
  void stop();

private:
  pid_t pid_ = 0;
  std::optional<int> status_;
};

class ProgramTest : public Sandbox {
public:
  // Polls what other processes do in their own time; false after `ms`.
  static bool eventually(const std::function<bool()>& holds, unsigned ms = 20000);
  // The accessible id, name and description of `object`, as a screen reader reads them.
  static std::string idOf(AtspiAccessible* object);
  static std::string nameOf(AtspiAccessible* object);
  static std::string descriptionOf(AtspiAccessible* object);

protected:
  void SetUp() override;
  void TearDown() override;
  // The stand-in's arguments: HTTPS and the demo account unless a test serves more.
  virtual std::vector<std::string> standInArguments() const;

  // Starts `tovira` and waits until its window shows in the accessibility tree.
  void startProgram(std::vector<std::string> arguments = {});
  ChildProcess& program() { return program_; }
  // What the program wrote, for failure messages.
  std::string programLog() const;

  // The program's window in the accessibility tree; null when it has none showing.
  Accessible window();
  // The first showing object below the window whose accessible name is `name` (and role, when
  // given); waits up to 20 s for it to appear.
  Accessible find(const std::string& name, std::optional<AtspiRole> role = std::nullopt);
  // The first showing object below the window whose accessible id is `id` (the kit's widget
  // key, the same in every language), or whose id starts with `id` when `prefix`; waits up to
  // 20 s for it to appear.
  Accessible findById(const std::string& id, bool prefix = false);
  // Whether an object with the accessible id `id` shows below the window now (no wait).
  bool shows(const std::string& id);
  // The first showing object below the window that `matches`; waits up to 20 s for it.
  Accessible findWhere(const std::function<bool(AtspiAccessible*)>& matches);
  // The texts the window shows (its labels, toasts among them), for failure messages.
  std::string shownTexts();
  // The accessible id of the window's object that has the keyboard focus (empty when none).
  std::string focusedId();
  // Presses `keys` (X key names: "Tab", "Return", "Escape") on the keyboard of the desktop, into
  // the program's window, as a person at the keyboard does.
  void pressKeys(const std::vector<std::string>& keys);
  // Types `text` on the keyboard of the desktop into the window's focused control, as a person
  // types it.
  void typeText(const std::string& text);
  // The text on the desktop's clipboard (the X CLIPBOARD selection) as an application pasting
  // it receives it; none when no one holds the clipboard.
  std::optional<std::string> clipboardText();
  // The keys of the application's entries in the desktop's keyring, as `secret-tool` lists them.
  std::vector<std::string> keyringKeys();
  // What the stand-in printed so far (its e-mail codes among it).
  std::string standInOutput() const;
  // Saves a picture of the program's window as it shows on the desktop.
  void screenshot(const std::string& file);
  // Every showing interactive control of the window (buttons, toggles, menus, entries, links).
  std::vector<AccessibleControl> controls();
  // Performs the control's first action, as a screen reader's "activate" does.
  void activate(AtspiAccessible* control);
  // Clicks the middle of the control with the pointer, as a person does.
  void click(AtspiAccessible* control);

  // The labels of the tray menu's items as a panel shows them, in order.
  std::vector<std::string> trayMenuLabels();
  // A development variable the stand-in named (empty when it named none).
  std::string standInVariable(const std::string& name) const {
    for (const auto& [key, value] : standInVariables_)
      if (key == name)
        return value;
    return {};
  }
  // Whether the tray menu shows an item with `label` that can be chosen.
  bool trayItemEnabled(const std::string& label);
  // Clicks the tray menu's item with `label` (mnemonic marks ignored), as a panel does.
  void chooseTrayItem(const std::string& label);

  // Processes this test started through the program: the program, the service, the core.
  std::vector<pid_t> programProcesses();
  // The processes that carry this test's mark, and their children.
  std::vector<pid_t> startedProcesses();

  static DesktopSession& desktop();

private:
  // The X window of the program's window, for the keyboard and pictures.
  std::string xWindow();

  // Held for the test's length: the program's service and its proxy port belong to the machine,
  // so end-to-end tests of other runs (another build, another checkout) wait their turn.
  int machineLock_ = -1;
  std::string mark_;
  std::string standInBase_;
  // What the stand-in names for a development build (its guest key, its check address).
  std::vector<std::pair<std::string, std::string>> standInVariables_;
  ChildProcess standIn_;
  ChildProcess program_;
};

} // namespace tovira::testing
