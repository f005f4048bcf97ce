#!/usr/bin/env bash
# shellcheck disable=SC2016 # ${...} in single quotes are dpkg and systemd texts, not ours
# The Debian package, checked the way an operator meets it: built by cpack from this build
# directory, then installed, reinstalled, removed and purged in a scratch root with
# dpkg --root, its maintainer scripts running against that root (DPKG_ROOT). Nothing
# outside the work directory is touched; no init system is needed.
#
#   package_test.sh build|contents|unit|lifecycle|clean BUILD_DIR WORK_DIR VERSION
#
# "build" makes WORK_DIR/out/corvane_VERSION_amd64.deb; the other steps read it.
set -euo pipefail

step=$1
build=$2
work=$3
version=$4
deb=$work/out/corvane_${version}_amd64.deb

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
finish() {
  if ((failures)); then
    echo "$step: $failures check(s) failed" >&2
    exit 1
  fi
  echo "$step: ok"
}

# dpkg wants root for ownership; without it, fakeroot keeps the faked owners across calls
# in one state file.
asRoot() {
  if [[ $(id -u) -eq 0 ]]; then
    "$@"
  else
    touch "$work/fakeroot.state"
    fakeroot -i "$work/fakeroot.state" -s "$work/fakeroot.state" -- "$@"
  fi
}
notRoot=()
[[ $(id -u) -eq 0 ]] || notRoot=(--force-not-root)

needDeb() {
  [[ -f $deb ]] || {
    echo "no package at $deb (the build step failed?)" >&2
    exit 1
  }
}

field() { dpkg-deb -f "$deb" "$1"; }

stepBuild() {
  rm -rf "$work"
  mkdir -p "$work"
  cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || {
    cat "$work/cpack.log" >&2
    exit 1
  }
  mapfile -t debs < <(find "$work/out" -maxdepth 1 -name '*.deb' -printf '%f\n')
  [[ ${#debs[@]} -eq 1 ]] || fail "expected one package, got: ${debs[*]:-none}"
  [[ -f $deb ]] || fail "the package is not named $(basename "$deb"): ${debs[*]:-none}"
  finish
}

# Mode and owner of every path the package must hold, as dpkg-deb -c shows them.
expectedEntries=(
  "-rwxr-xr-x root/root ./usr/bin/corvane"
  "-rwxr-xr-x root/root ./usr/bin/corvane-client"
  "-rw-r--r-- root/root ./usr/share/bash-completion/completions/corvane"
  "-rw-r--r-- root/root ./usr/share/doc/corvane/app.example.yaml"
  "-rw-r----- root/root ./etc/corvane/app.yaml"
  "-rw-r--r-- root/root ./lib/systemd/system/corvane.service"
)

stepContents() {
  needDeb
  local listing
  listing=$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }')
  for e in "${expectedEntries[@]}"; do
    grep -qxF -- "$e" <<<"$listing" || fail "missing or wrong mode/owner: $e"
  done
  # Development tools stay out, and nothing lands outside the places a package may use.
  if grep -Ei 'devsigner|devnode' <<<"$listing"; then fail "a development tool is packaged"; fi
  local stray
  stray=$(awk '{ print $3 }' <<<"$listing" | grep -Ev '^\./($|etc/($|corvane/)|lib/($|systemd/)|usr/($|bin/|share/))' || true)
  [[ -z $stray ]] || fail "paths outside the package's places: $stray"
  # The example shipped is the one in the source tree.
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/corvane/app.example.yaml |
    cmp -s - "$(dirname "$0")/../../contrib/app.example.yaml" || fail "app.example.yaml differs from contrib/"

  [[ $(field Package) == corvane ]] || fail "Package: $(field Package)"
  [[ $(field Version) == "$version" ]] || fail "Version: $(field Version), want $version"
  [[ $(field Architecture) == amd64 ]] || fail "Architecture: $(field Architecture)"
  [[ -n $(field Maintainer) ]] || fail "no Maintainer"
  [[ -n $(field Description) ]] || fail "no Description"

  # Depends comes from the libraries the binaries link: the main ones must be there, and
  # each name must be something this machine has (the libraries this build linked are
  # installed here), as a package or as what one provides.
  local depends names have
  depends=$(field Depends)
  mapfile -t names < <(tr ',' '\n' <<<"$depends" | sed -E 's/^ +//; s/[ (].*//' | sed '/^$/d')
  for lib in libc6 libstdc++6 libgrpc++1.51 libprotobuf32 libmariadb3 libcurl4 libssl3 passwd; do
    printf '%s\n' "${names[@]}" | grep -qxF -- "$lib" || fail "Depends lacks $lib: $depends"
  done
  have=$(dpkg-query -W -f='${db:Status-Abbrev}|${Package}|${Provides}\n' |
    awk -F'|' '$1 ~ /^ii/ { print $2; n = split($3, p, ", "); for (i = 1; i <= n; i++) { sub(/ .*/, "", p[i]); print p[i] } }')
  for n in "${names[@]}"; do
    grep -qxF -- "$n" <<<"$have" || fail "dependency $n is neither installed nor provided here"
  done

  # The configuration is a conffile; the maintainer scripts are there and executable.
  local control=$work/control
  rm -rf "$control"
  dpkg-deb -e "$deb" "$control"
  [[ $(cat "$control/conffiles") == /etc/corvane/app.yaml ]] || fail "conffiles: $(cat "$control/conffiles")"
  for s in postinst prerm postrm; do
    [[ -x $control/$s ]] || fail "$s missing or not executable"
    sh -n "$control/$s" || fail "$s does not parse"
  done
  finish
}

# A scratch root with what a Debian system has before the package: an account database
# without corvane, an empty dpkg database, and systemd's own units (so that verify can
# resolve the targets the unit is ordered against).
makeRoot() {
  local root=$1
  rm -rf "$root"
  mkdir -p "$root/etc" "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/lib/systemd"
  printf 'root:x:0:0:root:/root:/bin/bash\n' >"$root/etc/passwd"
  printf 'root:x:0:\n' >"$root/etc/group"
  printf 'root:*:19000:0:99999:7:::\n' >"$root/etc/shadow"
  printf 'root:*::\n' >"$root/etc/gshadow"
  chmod 0640 "$root/etc/shadow" "$root/etc/gshadow"
  : >"$root/var/lib/dpkg/status"
  cp -a /lib/systemd/system "$root/lib/systemd/system"
  mkdir -p "$root/etc/systemd/system"
}

# Every path in the root but dpkg's own database and the account tools' backups (passwd-).
snapshot() {
  (cd "$1" && find . -path ./var/lib/dpkg -prune -o -print | grep -Ev '^\./etc/[a-z]+-$' | sort)
}

stepUnit() {
  needDeb
  local root=$work/unit-root
  makeRoot "$root"
  dpkg-deb -x "$deb" "$root"
  local out
  # verify exits 0 on warnings; a clean unit prints nothing.
  out=$(systemd-analyze verify --root="$root" corvane.service 2>&1) || fail "verify failed: $out"
  [[ -z $out ]] || fail "verify reports: $out"

  local unit=$root/lib/systemd/system/corvane.service
  for want in 'ExecStart=/usr/bin/corvane run --listen ${CORVANE_LISTEN} --config /etc/corvane/app.yaml' \
    'User=corvane' 'Restart=on-failure' 'NoNewPrivileges=yes' 'ProtectSystem=strict' \
    'ProtectHome=yes' 'PrivateTmp=yes' 'PrivateDevices=yes' 'CapabilityBoundingSet=' \
    'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX' 'SystemCallFilter=@system-service'; do
    grep -qxF -- "$want" "$unit" || fail "unit lacks: $want"
  done
  # The drain on SIGTERM (30 s by default) must finish before systemd kills.
  local stop
  stop=$(sed -nE 's/^TimeoutStopSec=([0-9]+)s?$/\1/p' "$unit")
  [[ -n $stop && $stop -gt 30 ]] || fail "TimeoutStopSec=${stop:-unset} is not above the 30 s drain"

  # The README states this score; a weaker unit fails here first. 1.5 is the line.
  out=$(systemd-analyze security --offline=true --root="$root" --threshold=15 corvane.service 2>&1) ||
    fail "security exposure above 1.5: $(tail -1 <<<"$out")"
  tail -1 <<<"$out"
  finish
}

stepLifecycle() {
  needDeb
  local root=$work/root
  makeRoot "$root"
  local before
  before=$(snapshot "$root")
  dpkgIn() {
    asRoot dpkg --root="$root" --log="$work/dpkg.log" --force-script-chrootless --force-depends \
      "${notRoot[@]}" "$@" >>"$work/dpkg.out" 2>&1 || {
      cat "$work/dpkg.out" >&2
      return 1
    }
  }
  # Without systemd's runtime directory the scripts never call systemctl; with DPKG_ROOT
  # they never call it at all. Either way, the host's systemd is left alone.
  dpkgIn -i "$deb" || fail "install failed"
  [[ $(asRoot dpkg-query --root="$root" -W -f='${Status}' corvane) == "install ok installed" ]] ||
    fail "not installed and configured"

  # The installed binaries run.
  local out
  out=$("$root/usr/bin/corvane" --version 2>&1) || fail "corvane --version exits non-zero: $out"
  [[ $out == "corvane version $version" ]] || fail "corvane --version printed: $out"
  out=$("$root/usr/bin/corvane" --help 2>&1) || fail "corvane --help exits non-zero"
  grep -q 'eth and tron wallet service' <<<"$out" || fail "corvane --help printed: $out"
  grep -q -- '--version' <<<"$out" || fail "corvane --help does not list --version: $out"
  out=$("$root/usr/bin/corvane-client" --help 2>&1) || fail "corvane-client --help exits non-zero"
  grep -q 'corvane-client' <<<"$out" || fail "corvane-client --help printed: $out"

  # The account, and the configuration readable by its group only.
  local pw gid
  pw=$(grep '^corvane:' "$root/etc/passwd" || true)
  [[ -n $pw ]] || fail "no corvane user"
  [[ $(cut -d: -f7 <<<"$pw") == /usr/sbin/nologin ]] || fail "corvane can log in: $pw"
  (($(cut -d: -f3 <<<"$pw") < 1000)) || fail "corvane is not a system user: $pw"
  gid=$(grep '^corvane:' "$root/etc/group" | cut -d: -f3)
  [[ -n $gid ]] || fail "no corvane group"
  [[ $(cut -d: -f4 <<<"$pw") == "$gid" ]] || fail "corvane's primary group is not corvane"
  local conf=$root/etc/corvane/app.yaml
  [[ $(asRoot stat -c '%a %u %g' "$conf") == "640 0 $gid" ]] ||
    fail "app.yaml is $(asRoot stat -c '%a %u %g' "$conf"), want 640 0 $gid"

  # An operator's edit survives a reinstall (an upgrade to the same version), and so do
  # the mode and group.
  asRoot sh -c "echo '# edited by the operator' >>'$conf'"
  dpkgIn -i "$deb" || fail "reinstall failed"
  grep -q 'edited by the operator' "$conf" || fail "the reinstall replaced the edited app.yaml"
  [[ $(asRoot stat -c '%a %u %g' "$conf") == "640 0 $gid" ]] || fail "reinstall changed app.yaml's mode or owner"
  [[ $(grep -c '^corvane:' "$root/etc/passwd") -eq 1 ]] || fail "reinstall added a second account"

  # Enabled as an operator would, offline.
  asRoot systemctl --root="$root" enable corvane.service >/dev/null 2>&1 || fail "systemctl enable failed"
  [[ -L $root/etc/systemd/system/multi-user.target.wants/corvane.service ]] || fail "enable made no link"

  # Remove: the program goes, the configuration and account stay.
  dpkgIn -r corvane || fail "remove failed"
  [[ ! -e $root/usr/bin/corvane && ! -e $root/lib/systemd/system/corvane.service ]] ||
    fail "remove left the program or the unit"
  grep -q 'edited by the operator' "$conf" || fail "remove deleted the configuration"
  grep -q '^corvane:' "$root/etc/passwd" || fail "remove deleted the account"

  # Purge: nothing of the package is left, and the root is as it was before.
  dpkgIn -P corvane || fail "purge failed"
  if grep -q '^corvane:' "$root/etc/passwd" "$root/etc/group" "$root/etc/shadow" "$root/etc/gshadow"; then
    fail "purge left the account"
  fi
  local after
  after=$(snapshot "$root")
  local diff
  diff=$(diff <(echo "$before") <(echo "$after") || true)
  [[ -z $diff ]] || fail "purge left the root changed: $diff"
  if asRoot dpkg-query --root="$root" -W corvane >/dev/null 2>&1; then fail "dpkg still knows corvane"; fi
  if compgen -G "$root/var/lib/dpkg/info/corvane.*" >/dev/null; then fail "dpkg's info files remain"; fi
  finish
}

case $step in
  build) stepBuild ;;
  contents) stepContents ;;
  unit) stepUnit ;;
  lifecycle) stepLifecycle ;;
  clean) rm -rf "$work" && echo "clean: ok" ;;
  *)
    echo "unknown step $step" >&2
    exit 2
    ;;
esac
