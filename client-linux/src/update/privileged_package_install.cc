#include "update/privileged_package_install.h"

namespace tovira {

// The copy lives in a folder mktemp makes under /var/tmp: created by root with mode 700 and a
// name nobody could guess or take first (the folder is sticky), removed again on every exit.
// No single quote may appear in this text: the recovery script carries it in single quotes.
const char* const kPrivilegedPackageInstallScript = R"SH(set -eu
umask 077
mode=$1
package=$2
digest=$3
case $mode in
apt-get | dpkg | rollback) ;;
*)
  echo "unknown installation mode" >&2
  exit 2
  ;;
esac
if [ "${#digest}" -ne 64 ]; then
  echo "invalid package digest" >&2
  exit 2
fi
case $digest in
*[!0-9a-f]*)
  echo "invalid package digest" >&2
  exit 2
  ;;
esac
case $package in
/*.deb) ;;
*)
  echo "the package path must be absolute" >&2
  exit 2
  ;;
esac
work=$(mktemp -d /var/tmp/tovira-install.XXXXXXXXXX)
trap "rm -rf -- \"\$work\"" EXIT
copy=$work/package.deb
cat -- "$package" >"$copy"
if ! printf "%s  %s\n" "$digest" "$copy" | sha256sum --check --status -; then
  echo "the update package changed before installation" >&2
  exit 3
fi
case $mode in
apt-get) /usr/bin/apt-get install --yes "$copy" ;;
dpkg) /usr/bin/dpkg --install "$copy" ;;
rollback) /usr/bin/dpkg --force-downgrade --install "$copy" ;;
esac
)SH";

std::vector<std::string> privilegedPackageInstallArguments(std::string_view mode,
                                                           std::string_view package,
                                                           std::string_view sha256) {
  return {"/bin/sh",
          "-c",
          kPrivilegedPackageInstallScript,
          kPrivilegedPackageInstallName,
          std::string(mode),
          std::string(package),
          std::string(sha256)};
}

} // namespace tovira
