// The client's side of an update, as the throwaway-root test runs it inside its root: opens the
// recovery transaction, hands the package to the package manager through pkexec and the root
// step (as the updater does when no graphical installer exists), records the outcome and ends,
// so the recovery script that was waiting for this process goes on.
//
//   update_transaction_client install <version> <build> <package.deb>
//   update_transaction_client confirm
//   update_transaction_client check <package.deb>   the download's checks of a package

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/loop.h"
#include "base/process.h"
#include "update/linux_release_process_runner.h"
#include "update/linux_release_updater.h"
#include "update/linux_update_recovery.h"
#include "update/privileged_package_install.h"

using namespace tovira;

namespace {

// The transaction's state as this client left it after a step.
void printState(const char* step) {
  const Json record = base::parseJson(base::readFile(NativeLinuxUpdateRecovery::defaultDirectory() /
                                                     NativeLinuxUpdateRecovery::kRecordName));
  const std::string directory = record["directory"].get<std::string>();
  std::printf("state after %s: %s\n", step,
              base::readFile(std::filesystem::path(directory) / "state").c_str());
  std::fflush(stdout);
}

base::Task<int> install(ReleaseUpdateInfo release, std::string package) {
  std::ifstream in(package, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  NativeLinuxUpdateRecovery recovery;
  co_await recovery.prepare(release);
  printState("opening");
  std::vector<std::string> argv{kPkexecPath};
  for (auto& argument : privilegedPackageInstallArguments("dpkg", package, base::sha256Hex(bytes)))
    argv.push_back(argument);
  const base::ProcessResult result = co_await base::runProcess(std::move(argv));
  std::fputs(result.stderrText.c_str(), stderr);
  if (result.succeeded()) {
    co_await recovery.restart();
    printState("installing");
    co_return 0;
  }
  co_await recovery.failed();
  printState("installing");
  co_return 1;
}

} // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command == "install" && argc == 5) {
      ReleaseUpdateInfo release;
      release.hasUpdate = true;
      release.version = argv[2];
      release.build = std::stoll(argv[3]);
      return base::runUntilComplete(install(release, argv[4]));
    }
    if (command == "check" && argc == 3) {
      NativeLinuxReleaseProcessRunner runner;
      NativeLinuxUpdateRecovery recovery;
      DefaultLinuxReleaseUpdater updater(runner, recovery, {});
      DefaultLinuxReleaseUpdater::_verifyDebPackage(argv[2]);
      base::runUntilComplete(updater._verifyDebArchitecture(argv[2]));
      return 0;
    }
    if (command == "confirm" && argc == 2) {
      base::runUntilComplete(NativeLinuxUpdateRecovery::confirmReady());
      return 0;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  std::fprintf(
      stderr,
      "usage: update_transaction_client install <version> <build> <deb> | confirm | check <deb>\n");
  return 2;
}
