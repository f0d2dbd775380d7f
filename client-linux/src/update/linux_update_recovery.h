#pragma once

// The reversible update transaction. Installing a release replaces the running client, so
// before the installer runs the updater opens a transaction: the installed package is rebuilt
// into a backup, a constant recovery script and its data go into a private folder, the script is
// registered to run at the next desktop login and started detached. It waits for the old client
// to end and for the package manager to report the new version, starts the new client and waits
// for its proof (`confirmReady`, run by each client after its first frame); without the proof it
// reinstalls the backup with elevated rights and starts the restored client. Client and script
// meet only through files in the transaction folder.

#include <filesystem>
#include <string>

#include "base/task.h"
#include "models/account_commerce_records.h"

namespace tovira {

class LinuxUpdateRecovery {
public:
  virtual ~LinuxUpdateRecovery() = default;
  // Opens a new transaction for `release` and starts its script.
  virtual base::Task<void> prepare(ReleaseUpdateInfo release) = 0;
  // An installer accepted the package: the state becomes "installed".
  virtual base::Task<void> restart() = 0;
  // The installer failed: the state becomes "installation-failed".
  virtual base::Task<void> failed() = 0;
};

class NativeLinuxUpdateRecovery : public LinuxUpdateRecovery {
public:
  static constexpr const char* kRecordName = "transaction.json";
  static constexpr const char* kAutostartName = "tovira-update-recovery.desktop";

  // "tovira/update-recovery" under XDG_CONFIG_HOME, else under HOME's ".config".
  static std::filesystem::path defaultDirectory();
  // The autostart entry, always under HOME's ".config/autostart".
  static std::filesystem::path autostartEntryPath();

  base::Task<void> prepare(ReleaseUpdateInfo release) override;
  base::Task<void> restart() override;
  base::Task<void> failed() override;

  // The new client's proof; changes nothing unless the current transaction was prepared for
  // exactly this client's version and build.
  static base::Task<void> confirmReady();

  // The script's and the backup step's constant texts, for the tests that run them.
  static const std::string& recoveryScript();
  static const char* backupScript();

private:
  static void writeState(const std::string& state);
};

} // namespace tovira
