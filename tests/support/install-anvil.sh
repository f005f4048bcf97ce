#!/usr/bin/env bash
# Installs the pinned anvil (a real Ethereum node, shipped as a prebuilt binary inside an
# npm package) into the repository's git-ignored cache, once, and prints the path of the
# binary. Used by tests/support/peers/anvil.sh and by scripts/demo. The first time it
# says so on standard error and shows the download's progress; standard output carries
# only the path.
set -euo pipefail

version=1.5.1
package=@foundry-rs/anvil-linux-amd64
root=$(cd "$(dirname "$0")/../.." && pwd)
prefix=${CORVANE_ANVIL_CACHE:-$root/.cache/anvil}
bin=$prefix/node_modules/$package/bin/anvil
# shellcheck source=scripts/lib.sh
source "$root/scripts/lib.sh"

installed_version() {
  [[ -x $bin ]] || return 1
  "$bin" --version 2>/dev/null | head -n 1 | grep -q "Version: $version\b"
}

if ! installed_version; then
  command -v npm >/dev/null 2>&1 || {
    echo "install-anvil.sh: npm not found (run scripts/install-deps)" >&2
    exit 1
  }
  mkdir -p "$prefix"
  : >"$prefix/npm.log"
  echo "install-anvil.sh: fetching $package@$version from the npm registry" \
    "(first use only; kept in ${prefix#"$root"/})" >&2
  # What has arrived so far: the unpacked package grows as the download goes on.
  fetched() { du -sm "$prefix/node_modules" 2>/dev/null | awk '$1 > 0 {print $1 " MiB so far"}'; }
  with_progress "npm install $package@$version" "$prefix/npm.log" fetched \
    npm install --no-save --no-audit --no-fund --no-package-lock --loglevel=error \
    --prefix "$prefix" "$package@$version" || {
    echo "install-anvil.sh: npm install $package@$version failed" >&2
    exit 1
  }
  installed_version || {
    echo "install-anvil.sh: $bin is not anvil $version" >&2
    exit 1
  }
fi
echo "$bin"
