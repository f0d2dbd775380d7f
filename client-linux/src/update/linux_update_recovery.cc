/*
 * Ties a package update to a folder on disk that the client and a detached shell script both read
 * and write. `prepare` comes first: it makes the folder, fills it and stores a JSON record naming
 * it. `restart`, `failed` and `confirmReady` find the folder again through that record, so they
 * also work in a later process. The `state` file carries the progress, and while the recorded
 * transaction has not reached "confirmed", "rolled-back" or "cancelled", `prepare` refuses to open
 * another. The token joins both sides: the script stops waiting once `ready` holds the same text
 * as `token`.
 */
#include "update/linux_update_recovery.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <system_error>

#include "base/crypto.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "desktop/desktop_exec_argument.h"
#include "models/json_readers.h"
#include "update/privileged_package_install.h"
#include "update/release_update_state.h"

namespace fs = std::filesystem;

namespace tovira {

namespace {

constexpr const char* kNotPrivate = "Update recovery storage is not private";
constexpr const char* kUnfinished =
    "An unfinished update must recover before installing another update";
// One text for all failures of the backup script, because `prepare` looks at nothing but whether
// the process succeeded.
constexpr const char* kBackupFailed = "Cannot preserve the installed DEB for rollback. Install "
                                      "dpkg-repack and fakeroot, then retry.";

// Stops at the first failing command and the first unset variable; tests are written as `if`s
// because a failing test inside an && list would not stop it.
constexpr const char* kBackupScript = R"SH(set -eu
cd -- "$1"
status=$(dpkg-query -W -f='${Status}' tovira)
if [ "$status" != "install ok installed" ]; then
  echo "the package tovira is not installed" >&2
  exit 1
fi
dpkg-query -W -f='${Version}' tovira >old-version
fakeroot -u dpkg-repack tovira
set -- ./*.deb
if [ "$#" -ne 1 ] || [ ! -s "$1" ]; then
  echo "dpkg-repack did not leave one package" >&2
  exit 1
fi
mv -- "$1" previous.deb
sha256sum previous.deb >previous.sha256
)SH";

// The script's body after the root step's text. Arguments: the transaction folder and the
// process id of the client to wait for (0: none). Every state it writes is also a line of
// recovery.log.
constexpr const char* kRecoveryScriptBody = R"SH(
set -eu
cd -- "$1"
parent=$2
exec >>recovery.log 2>&1
exec 9>supervisor.lock
if ! flock -n 9; then
  exit 0
fi
echo "recovery started $(date -u +%Y-%m-%dT%H:%M:%SZ) for parent $parent"
autostart="$HOME/.config/autostart/tovira-update-recovery.desktop"

read_state() {
  cat state 2>/dev/null || true
}
write_state() {
  printf "%s" "$1" >state.new
  sync state.new 2>/dev/null || true
  mv -f state.new state
  echo "state: $1"
}
remove_autostart() {
  rm -f -- "$autostart"
}
# Field 22 of the process's stat file (its start time); empty when the process is gone or has
# ended (a zombie counts as ended). The fields are counted after the name in parentheses, which
# may itself hold blanks.
start_time() {
  case $1 in
  "" | 0 | *[!0-9]*) return 0 ;;
  esac
  sed -n "s/^.*) //p" "/proc/$1/stat" 2>/dev/null | awk "\$1 != \"Z\" && \$1 != \"X\" { print \$20 }" || true
}
installed_version() {
  status=$(dpkg-query -W -f="\${Status}" tovira 2>/dev/null || true)
  if [ "$status" = "install ok installed" ]; then
    dpkg-query -W -f="\${Version}" tovira 2>/dev/null || true
  fi
}
client=""
client_time=""
launch_client() {
  for candidate in /usr/bin/tovira /usr/lib/tovira/tovira /opt/tovira/tovira; do
    if [ -x "$candidate" ]; then
      # Without the lock's descriptor: a client that outlives this run must not keep the next
      # run (at the next login) from taking the lock.
      "$candidate" >>launch.log 2>&1 9>&- &
      client=$!
      client_time=$(start_time "$client")
      echo "started $candidate as $client"
      return 0
    fi
  done
  echo "no client to start"
  return 1
}
client_running() {
  [ -n "$client" ] && [ -n "$client_time" ] && [ "$(start_time "$client")" = "$client_time" ]
}

parent_time=$(start_time "$parent")
while [ -n "$parent_time" ] && [ "$(start_time "$parent")" = "$parent_time" ]; do
  if [ "$(read_state)" = "installation-failed" ]; then
    break
  fi
  sleep 1
done

state=$(read_state)
case $state in
confirmed | rolled-back) exit 0 ;;
esac

expected=$(cat expected-version)
old=$(cat old-version)
expected_debian=$(printf "%s" "$expected" | sed "s/+/-/")
is_expected() {
  [ "$1" = "$expected" ] || [ "$1" = "$expected_debian" ]
}

current=$(installed_version)
if [ "$current" = "$old" ] && [ "$state" != "installed" ]; then
  write_state cancelled
  remove_autostart
  exit 0
fi

rounds=0
while [ "$(read_state)" = "installed" ] && ! is_expected "$current" && [ "$rounds" -lt 300 ]; do
  sleep 2
  rounds=$((rounds + 1))
  current=$(installed_version)
done

if [ "$current" = "$old" ]; then
  write_state cancelled
  remove_autostart
  launch_client || true
  exit 1
fi

client=""
client_time=""
if is_expected "$current"; then
  write_state awaiting-ready
  launch_client || true
  if [ -n "$client" ]; then
    checks=0
    while [ "$checks" -lt 45 ]; do
      if [ -f ready ] && [ "$(cat ready)" = "$(cat token)" ]; then
        write_state confirmed
        remove_autostart
        exit 0
      fi
      if ! client_running; then
        echo "the new client ended without its proof"
        break
      fi
      sleep 1
      checks=$((checks + 1))
    done
  fi
fi

if client_running; then
  kill -TERM "$client" 2>/dev/null || true
  sleep 2
  if client_running; then
    kill -KILL "$client" 2>/dev/null || true
  fi
fi

write_state rolling-back
sha256sum -c previous.sha256
digest=$(cut -d " " -f 1 previous.sha256)
if /usr/bin/pkexec /bin/sh -c "$root_step" tovira-install rollback "$PWD/previous.deb" "$digest"; then
  current=$(installed_version)
  if [ "$current" != "$old" ]; then
    echo "after the rollback $current is installed, not $old"
    exit 1
  fi
  write_state rolled-back
  remove_autostart
  launch_client || true
  exit 0
fi
write_state rollback-failed
exit 1
)SH";

// The JSON text stored once the transaction folder is filled. `directory` leads `writeState` and
// `confirmReady` back to the folder; `confirmReady` also compares version and build with its own
// client and copies the token into the proof.
std::string transactionRecordText(const std::string& directory, const ReleaseUpdateInfo& release,
                                  const std::string& token) {
  Json record = Json::object();
  record["directory"] = directory;
  record["version"] = release.version;
  record["build"] = release.build;
  record["token"] = token;
  record["parentPid"] = static_cast<std::int64_t>(::getpid());
  return base::encodeJson(record);
}

// `prepare` and `confirmReady` test that the file exists before they call this. `writeState` does
// not, so it relies on an earlier `prepare`.
Json readRecord(const fs::path& path) {
  return base::parseJson(base::readFile(path));
}

// The end states, spelled as the recovery script writes them; a state renamed there must be
// renamed here. Anything else counts as unfinished, including "rollback-failed" and the empty text
// `prepare` gets when there is no state file.
bool finished(const std::string& state) {
  return state == "confirmed" || state == "rolled-back" || state == "cancelled";
}

// An empty HOME is treated like a missing one, since it would turn the paths built on it into
// relative ones.
fs::path homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home && *home)
    return home;
  throw base::StateError("HOME is not set");
}

// The absolute path with symbolic links and ".." resolved. `canonical` needs the path to exist; on
// any error the result is empty, which `confirmReady` takes as "no usable transaction".
fs::path resolved(const fs::path& path) {
  std::error_code error;
  fs::path result = fs::canonical(path, error);
  if (error)
    return {};
  return result;
}

} // namespace

// An empty XDG_CONFIG_HOME counts as unset. HOME is looked up only in that case, so its absence
// raises nothing while XDG_CONFIG_HOME is set.
fs::path NativeLinuxUpdateRecovery::defaultDirectory() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const fs::path base = (config && *config) ? fs::path(config) : homeDirectory() / ".config";
  return base / "tovira" / "update-recovery";
}

// The script builds this same path from $HOME to delete the entry, so a change of folder or name
// must be made in both places; otherwise the entry would stay and run at later logins.
fs::path NativeLinuxUpdateRecovery::autostartEntryPath() {
  return homeDirectory() / ".config" / "autostart" / kAutostartName;
}

const char* NativeLinuxUpdateRecovery::backupScript() {
  return kBackupScript;
}

// Puts the root step's text into the shell variable `root_step`, which the body later hands to
// pkexec. The body starts with a line break, and that ends the assignment. The text is joined on
// the first call and kept for the life of the process.
const std::string& NativeLinuxUpdateRecovery::recoveryScript() {
  static const std::string script =
      std::string("root_step='") + kPrivilegedPackageInstallScript + "'" + kRecoveryScriptBody;
  return script;
}

// Works from the least to the most binding step: check the storage, check the former transaction,
// back up the installed package, write the files, then the record, the autostart entry and the
// running script. A failed backup therefore raises while an earlier, finished record is still in
// place and before anything is registered to run. `release` is taken by value, so it stays valid
// across the wait for the backup.
base::Task<void> NativeLinuxUpdateRecovery::prepare(ReleaseUpdateInfo release) {
  const fs::path directory = defaultDirectory();
  try {
    // Created with mode 700, or an existing folder of ours tightened through its open
    // descriptor: no path is handed to chmod that someone could swap in between.
    base::ensurePrivateDirectory(directory);
  } catch (const base::Error&) {
    throw base::StateError(kNotPrivate);
  }
  const fs::path recordPath = directory / kRecordName;
  // A record that names no folder, or whose folder has no state file, leaves `state` empty and so
  // blocks the update just like a transaction in progress.
  if (fs::exists(recordPath)) {
    const Json record = readRecord(recordPath);
    const fs::path previous = detail::textAt(record, "directory");
    std::string state;
    if (!previous.empty()) {
      if (auto text = base::readFileIfExists(previous / "state"))
        state = base::trimText(*text);
    }
    if (!finished(state))
      throw base::StateError(kUnfinished);
  }
  // `mkdtemp` replaces the six X in the string's own buffer and creates the folder with mode 700.
  // The "transaction-" prefix is the one `confirmReady` demands of the recorded folder.
  std::string pattern = (directory / "transaction-XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    throw base::FileSystemError("Cannot create the update transaction", pattern, errno);
  const fs::path transaction = pattern;

  // "tovira-backup" becomes the script's $0 and the folder its $1. The script leaves
  // `old-version`, `previous.deb` and `previous.sha256` there, which a rollback needs later.
  std::vector<std::string> backupCommand{std::string("/bin/sh"), std::string("-c"),
                                         std::string(kBackupScript), std::string("tovira-backup"),
                                         transaction.string()};
  const base::ProcessResult backup = co_await base::runProcess(std::move(backupCommand));
  if (!backup.succeeded())
    throw base::StateError(kBackupFailed);

  // Must fit the pattern in `confirmReady`, which accepts exactly 48 hexadecimal digits: two for
  // each of 24 bytes.
  const std::string token = base::randomHex(24);
  base::writeFileAtomic(transaction / "recover.sh", recoveryScript(), {.mode = 0600});
  base::writeSecretFileAtomic(transaction / "token", token);
  // Version 2.4.0 with build 17 gives "2.4.0+17". The script accepts the installed package under
  // this text or with the first "+" turned into "-", here "2.4.0-17".
  base::writeFileAtomic(transaction / "expected-version",
                        release.version + "+" + std::to_string(release.build), {.mode = 0600});
  // If the client ends in this state with the old version still installed, the script writes
  // "cancelled" and leaves the system as it is.
  base::writeFileAtomic(transaction / "state", "prepared", {.mode = 0600});
  // Written after the folder's files, so that the record never names a transaction that still
  // lacks its script, token or backup.
  base::writeSecretFileAtomic(recordPath,
                              transactionRecordText(transaction.string(), release, token));

  const fs::path autostart = autostartEntryPath();
  fs::create_directories(autostart.parent_path());
  // The last argument is the process to wait for. At login there is none, and for 0 the script
  // finds no start time and skips its waiting loop.
  base::writeFileAtomic(autostart,
                        "[Desktop Entry]\n"
                        "Type=Application\n"
                        "Name=TOVIRA update recovery\n"
                        "Exec=/bin/sh " +
                            linuxDesktopExecArgument((transaction / "recover.sh").string()) + " " +
                            linuxDesktopExecArgument(transaction.string()) +
                            " 0\n"
                            "Terminal=false\n");

  // This run gets the client's own process id and waits until that process has ended or the state
  // is "installation-failed". The script's lock keeps this run and one started at login from
  // working at the same time.
  std::vector<std::string> scriptCommand{std::string("/bin/sh"),
                                         (transaction / "recover.sh").string(),
                                         transaction.string(), std::to_string(::getpid())};
  base::startDetached(std::move(scriptCommand));
}

// Needs the record `prepare` wrote. The state file is replaced atomically because the script may
// read it at any moment, once a second while it waits for the client.
void NativeLinuxUpdateRecovery::writeState(const std::string& state) {
  const Json record = readRecord(defaultDirectory() / kRecordName);
  const fs::path transaction = detail::textAt(record, "directory");
  if (transaction.empty())
    throw base::StateError("The update transaction names no folder");
  base::writeFileAtomic(transaction / "state", state, {.mode = 0600});
}

// Starts nothing itself; the script acts when this client has ended. With "installed" it then
// gives the package manager up to 300 rounds of 2 seconds, ten minutes, to report the expected
// version.
base::Task<void> NativeLinuxUpdateRecovery::restart() {
  writeState("installed");
  co_return;
}

// This state releases the script from its wait even though the client is still running. If the old
// version is still installed, the script then writes "cancelled", and a later `prepare` is
// accepted.
base::Task<void> NativeLinuxUpdateRecovery::failed() {
  writeState("installation-failed");
  co_return;
}

// Each check that fails returns quietly, because a client also gets here when no update is pending
// or when the record belongs to another version.
base::Task<void> NativeLinuxUpdateRecovery::confirmReady() {
  const fs::path directory = defaultDirectory();
  const fs::path recordPath = directory / kRecordName;
  if (!fs::exists(recordPath))
    co_return;
  const Json record = readRecord(recordPath);
  const fs::path transaction = detail::textAt(record, "directory");
  const fs::path recovery = resolved(directory);
  const fs::path target = transaction.empty() ? fs::path() : resolved(transaction);
  // Both paths are compared after links are resolved, so a recorded folder that leads elsewhere is
  // refused before anything is written. The slash in the prefix also rules out a sibling such as
  // "update-recovery-old".
  if (recovery.empty() || target.empty() ||
      !target.string().starts_with(recovery.string() + "/transaction-"))
    co_return;
  // The old client restored by a rollback runs this too and must not vouch for the release; its
  // version or build differs from the record, so it stops here. The types are tested first because
  // `get` raises on a value of another type.
  const Json& version = detail::valueAt(record, "version");
  const Json& build = detail::valueAt(record, "build");
  if (!version.is_string() || version.get<std::string>() != kReleaseClientVersion ||
      !build.is_number_integer() || build.get<std::int64_t>() != kReleaseClientBuild)
    co_return;
  const Json& token = detail::valueAt(record, "token");
  static const std::regex tokenPattern("^[0-9a-f]{48}$");
  if (!token.is_string() || !std::regex_match(token.get<std::string>(), tokenPattern))
    co_return;
  // The waiting script looks for `ready`, not for `state`. Writing the state here as well closes
  // the transaction when no script is running: a later run exits at once and the next `prepare` is
  // allowed.
  base::writeSecretFileAtomic(target / "ready", token.get<std::string>());
  base::writeFileAtomic(target / "state", "confirmed", {.mode = 0600});
  // The script may already have deleted the entry after seeing the proof, so the outcome of this
  // removal is not looked at.
  std::error_code ignored;
  fs::remove(autostartEntryPath(), ignored);
}

} // namespace tovira
