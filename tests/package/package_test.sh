#!/usr/bin/env bash
# shellcheck disable=SC2016 # ${...} in single quotes are dpkg and systemd texts, not ours
# The Debian package, checked the way an operator meets it: built by cpack from this build
# directory, then installed, reinstalled, removed and purged in a scratch root with
# dpkg --root, its maintainer scripts running against that root (DPKG_ROOT). Nothing
# outside the work directory is touched; no init system is needed.
#
#   package_test.sh build|contents|unit|lifecycle|boot|clean BUILD_DIR WORK_DIR VERSION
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

# nextPackage N: the package again as version VERSION+nextN, its shipped app.yaml with one
# line added; prints the path. What an upgrade brings, without a second build.
nextPackage() {
  local tree=$work/next$1 out=$work/out-next/corvane_${version}+next$1_amd64.deb
  rm -rf "$tree"
  mkdir -p "$work/out-next"
  asRoot dpkg-deb -R "$deb" "$tree"
  asRoot sed -i "s/^Version: .*/Version: $version+next$1/" "$tree/DEBIAN/control"
  asRoot sh -c "echo '# shipped by next$1' >>'$tree/etc/corvane/app.yaml'"
  asRoot dpkg-deb --root-owner-group -b "$tree" "$out" >/dev/null
  echo "$out"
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

  # Upgrades to later versions whose shipped app.yaml changed. Over the edited file (dpkg
  # told to keep it, as an operator answering its question would), the edit stays and the
  # new one is put beside it as app.yaml.dpkg-dist; over an unedited file the new one
  # replaces it, and the configure step gives it back to root and the corvane group.
  local next1 next2
  next1=$(nextPackage 1)
  next2=$(nextPackage 2)
  dpkgIn -i --force-confold "$next1" || fail "the upgrade to $version+next1 failed"
  [[ $(asRoot dpkg-query --root="$root" -W -f='${Version} ${Status}' corvane) == "$version+next1 install ok installed" ]] ||
    fail "after the upgrade: $(asRoot dpkg-query --root="$root" -W -f='${Version} ${Status}' corvane)"
  grep -q 'edited by the operator' "$conf" || fail "the upgrade replaced the edited app.yaml"
  grep -q 'shipped by next1' "$conf.dpkg-dist" 2>/dev/null || fail "the upgrade put no app.yaml.dpkg-dist beside it"
  [[ $(asRoot stat -c '%a %u %g' "$conf") == "640 0 $gid" ]] || fail "the upgrade changed app.yaml's mode or owner"
  [[ $(grep -c '^corvane:' "$root/etc/passwd") -eq 1 ]] || fail "the upgrade added a second account"
  # The operator takes the shipped file as it is: unedited from now on.
  asRoot sh -c "cat '$conf.dpkg-dist' >'$conf' && rm '$conf.dpkg-dist'"
  dpkgIn -i "$next2" || fail "the upgrade to $version+next2 failed"
  grep -q 'shipped by next2' "$conf" || fail "the upgrade did not replace the unedited app.yaml"
  [[ ! -e $conf.dpkg-dist && ! -e $conf.dpkg-old ]] || fail "the upgrade left a copy beside the unedited app.yaml"
  [[ $(asRoot stat -c '%a %u %g' "$conf") == "640 0 $gid" ]] ||
    fail "the replaced app.yaml is $(asRoot stat -c '%a %u %g' "$conf"), want 640 0 $gid"
  asRoot sh -c "echo '# edited by the operator' >>'$conf'"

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

# --- The unit under a real systemd -------------------------------------------------
# The checks above read the unit; this one runs it. The host's own system is booted as a
# container (systemd-nspawn) over a throw-away overlay of /, without the host's enabled
# services; the package is installed there with dpkg, configured, started with systemctl
# and sent one TRON and one Ethereum transfer from outside, so its hardening (account,
# sandbox, system-call filter, address families) is proven against the real work: MySQL,
# the signer, both chains, the journal. Then stop, upgrade, remove and purge, with the
# maintainer scripts talking to that systemd. The host's files are never written:
# whatever the container changes lands in the overlay's upper directory.
#
# Needs root (mounts, namespaces), systemd-nspawn (systemd-container), the MariaDB and
# anvil peers that scripts/test starts, and the development signer and TRON node of this
# build. Not root, a root that may not mount, or a chroot: skipped (status 77).

bootFail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A loopback TCP port on which nothing listens now.
freePort() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# waitLine FILE TEXT PID: until TEXT is in FILE (30 s), or PID ends.
waitLine() {
  local i
  for ((i = 0; i < 300; i++)); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || bootFail "$(basename "$1") ended early: $(tail -n 5 "$1")"
    sleep 0.1
  done
  bootFail "no \"$2\" in $1 after 30 s"
}

stepBoot() {
  needDeb
  if [[ $(id -u) -ne 0 ]]; then
    echo "boot: skipped, booting a container needs root"
    exit 77
  fi
  # In a chroot / is no mount of its own, and nspawn cannot make the container's mounts.
  if ! mountpoint -q /; then
    echo "boot: skipped, / is not a mount point here (a chroot?)"
    exit 77
  fi
  command -v systemd-nspawn >/dev/null || bootFail "systemd-nspawn missing (scripts/install-deps)"
  local v
  for v in CORVANE_TEST_MYSQL_HOST CORVANE_TEST_MYSQL_USER CORVANE_TEST_MYSQL_PASSWORD \
    CORVANE_TEST_MYSQL_ROOT_USER CORVANE_TEST_MYSQL_ROOT_PASSWORD CORVANE_TEST_ANVIL_HTTP; do
    [[ -n ${!v:-} ]] || bootFail "$v is not set (run it through scripts/test)"
  done

  dir=$work/boot
  rm -rf "$dir"
  mkdir -p "$dir"
  pids=()
  nspawn=
  merged=$dir/merged
  db=corvane_boot_$$_$RANDOM
  sql=(mariadb --no-defaults --protocol=tcp --host="${CORVANE_TEST_MYSQL_HOST%:*}"
    --port="${CORVANE_TEST_MYSQL_HOST##*:}" --user="$CORVANE_TEST_MYSQL_ROOT_USER"
    --password="$CORVANE_TEST_MYSQL_ROOT_PASSWORD" --batch --skip-column-names)
  trap bootCleanup EXIT

  # The ledger in a database of its own, so no other test sees its rows.
  "${sql[@]}" -e "CREATE DATABASE \`$db\`; GRANT ALL PRIVILEGES ON \`$db\`.* TO '$CORVANE_TEST_MYSQL_USER'@'%'" ||
    bootFail "cannot create the database $db"

  # A signer with keys of its own, so no other test shares their balances or nonces.
  local phrase="abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about"
  "$build/tools/corvane-devsigner" --keystore "$dir/keystore.json" --listen 127.0.0.1:0 \
    --import-mnemonic boot - --keys 1 <<<"$phrase" >"$dir/devsigner.out" 2>"$dir/devsigner.log" &
  pids+=($!)
  waitLine "$dir/devsigner.out" "listening on" "${pids[-1]}"
  local signer ethFrom tronFrom
  signer=$(sed -n 's/^listening on //p' "$dir/devsigner.out")
  ethFrom=$(awk '$2 == "eth" && $3 == 0 { print $4 }' "$dir/devsigner.out")
  tronFrom=$(awk '$2 == "tron" && $3 == 0 { print $4 }' "$dir/devsigner.out")
  local ethTo=0x70997970C51812dc3A010C7d01b50e0d17dc79C8 tronTo=TPjjvMwjPoDC32V2dGDYTkLH4E5LAtBZ6C
  # 100 ETH for the signer's own account.
  curl -sS --noproxy '*' -m 10 -H 'Content-Type: application/json' "$CORVANE_TEST_ANVIL_HTTP" \
    -d "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"anvil_setBalance\",\"params\":[\"$ethFrom\",\"0x56bc75e2d63100000\"]}" |
    grep -q '"result"' || bootFail "anvil_setBalance failed"

  "$build/tools/corvane-tron-devnode" --listen 127.0.0.1:0 --block-interval-ms 1000 \
    --balance "$tronFrom=100000000000" >"$dir/devnode.out" 2>"$dir/devnode.log" &
  pids+=($!)
  waitLine "$dir/devnode.out" "listening on" "${pids[-1]}"
  local tron
  tron=$(sed -n 's/^listening on //p' "$dir/devnode.out")

  # The host's root, writable through an overlay; the host's enabled services stay out.
  mkdir -p "$dir/upper" "$dir/overlay-work" "$merged"
  # Root in a container without the right to mount (Docker's default) cannot do this.
  if ! mount -t overlay overlay -o "lowerdir=/,upperdir=$dir/upper,workdir=$dir/overlay-work" "$merged"; then
    echo "boot: skipped, this machine does not let root mount an overlay of /"
    exit 77
  fi
  mountpoint -q "$merged" || bootFail "$merged is not the overlay"
  rm -rf "${merged:?}"/etc/systemd/system/*
  cp "$deb" "$merged/var/tmp/corvane.deb"
  # The container shares the host's network, so it reaches the peers on loopback.
  systemd-nspawn --quiet --directory="$merged" --boot --register=no --keep-unit \
    --machine="corvane-check-$$" --console=pipe </dev/null >"$dir/nspawn.log" 2>&1 &
  nspawn=$!
  local i state=
  init=
  for ((i = 0; i < 300; i++)); do
    kill -0 "$nspawn" 2>/dev/null || bootFail "systemd-nspawn ended: $(tail -n 5 "$dir/nspawn.log")"
    init=$(pgrep -P "$nspawn" | head -n 1 || true)
    if [[ -n $init ]]; then
      state=$(nsenter -t "$init" -a systemctl is-system-running 2>/dev/null || true)
      [[ $state == running || $state == degraded ]] && break
    fi
    sleep 0.2
  done
  [[ $state == running || $state == degraded ]] ||
    bootFail "the container did not boot (state ${state:-none}): $(tail -n 15 "$dir/nspawn.log")"

  inside dpkg -i /var/tmp/corvane.deb >"$dir/dpkg.log" 2>&1 ||
    bootFail "dpkg -i: $(tail -n 5 "$dir/dpkg.log")"
  [[ $(inside stat -c '%a %U %G' /etc/corvane/app.yaml) == "640 root corvane" ]] ||
    fail "app.yaml is $(inside stat -c '%a %U %G' /etc/corvane/app.yaml)"
  [[ $(inside systemctl is-enabled corvane.service 2>&1) == disabled ]] ||
    fail "the installation enabled the service"
  [[ $(inside systemctl is-active corvane.service 2>&1) == inactive ]] ||
    fail "the installation started the service"

  local port
  port=$(freePort)
  # Written by the container's own shell, so that the file keeps its owner and mode.
  inside sh -c 'cat >/etc/corvane/app.yaml' <<EOF
mysql:
  user: '$CORVANE_TEST_MYSQL_USER'
  password: '$CORVANE_TEST_MYSQL_PASSWORD'
  host: '$CORVANE_TEST_MYSQL_HOST'
  db: '$db'
sealwrightaddr: '$signer'
ethrpcaddrs:
  - '$CORVANE_TEST_ANVIL_HTTP'
tronrpcaddrs:
  - '$tron'
EOF
  inside sh -c "echo CORVANE_LISTEN=127.0.0.1:$port >/etc/default/corvane"
  inside systemctl enable --now corvane.service >/dev/null 2>&1 || fail "systemctl enable --now failed"

  for ((i = 0; i < 150; i++)); do
    saveJournal
    grep -q "grpc server Listing on: 127.0.0.1:$port" "$dir/journal.txt" && break
    sleep 0.2
  done
  ((i < 150)) || bootFail "corvane.service did not start: $(inside systemctl is-active corvane.service)"
  local mainPid
  mainPid=$(inside systemctl show -P MainPID corvane.service)
  [[ $(inside stat -c %U "/proc/$mainPid") == corvane ]] || fail "the service does not run as corvane"

  # One transfer on each chain, sent from outside; Corvane answers once the chain has it
  # and the ledger row is written. Start-up may still be connecting to the chains.
  send tron trx "$tronFrom" "$tronTo" 1000000
  [[ $code == 200 ]] || fail "tron/trx through the service answered: $out"
  send eth eth "$ethFrom" "$ethTo" 1000000000000000
  [[ $code == 200 ]] || fail "eth/eth through the service answered: $out"
  local rows
  rows=$("${sql[@]}" "$db" -e "SELECT COUNT(*) FROM corvane_transaction" 2>&1) || rows="error: $rows"
  [[ $rows == 2 ]] || fail "the ledger holds $rows rows, want 2"
  saveJournal
  grep -q 'send transaction to chain' "$dir/journal.txt" || fail "the journal has no transfer lines"
  if grep -qF -- "$CORVANE_TEST_MYSQL_PASSWORD" "$dir/journal.txt"; then
    fail "the journal shows the MySQL password"
  fi
  # What the sandbox refuses fails with EPERM or EACCES; nothing of the kind may show.
  if grep -qiE 'operation not permitted|permission denied' "$dir/journal.txt"; then
    fail "the sandbox refused something: $(grep -iE 'operation not permitted|permission denied' "$dir/journal.txt" | head -n 3)"
  fi

  # A stop ends it cleanly; an upgrade (the same package again) restarts a running
  # service; removal stops it and keeps the configuration; purge takes the rest.
  inside systemctl stop corvane.service
  [[ $(inside systemctl show -P Result corvane.service) == success ]] ||
    fail "stop: Result=$(inside systemctl show -P Result corvane.service)"
  inside systemctl start corvane.service
  local before after
  before=$(inside systemctl show -P MainPID corvane.service)
  inside dpkg -i /var/tmp/corvane.deb >>"$dir/dpkg.log" 2>&1 || fail "the upgrade failed"
  after=$(inside systemctl show -P MainPID corvane.service)
  [[ $after != 0 && $after != "$before" ]] ||
    fail "the upgrade did not restart the service (main pid $before, then $after)"
  inside dpkg -r corvane >>"$dir/dpkg.log" 2>&1 || fail "dpkg -r failed"
  [[ $(inside systemctl is-active corvane.service 2>&1) != active ]] || fail "removal left the service running"
  inside test -e /etc/corvane/app.yaml || fail "removal deleted the configuration"
  inside dpkg -P corvane >>"$dir/dpkg.log" 2>&1 || fail "dpkg -P failed"
  if inside getent passwd corvane >/dev/null; then fail "purge left the account"; fi
  if inside test -e /etc/corvane; then fail "purge left /etc/corvane"; fi
  if inside sh -c 'ls /etc/systemd/system/*/corvane.service' >/dev/null 2>&1; then
    fail "purge left the enablement"
  fi
  finish
}

# A command in the booted container.
inside() { nsenter -t "$init" -a "$@"; }

saveJournal() {
  inside journalctl -u corvane.service --no-pager -o cat >"$dir/journal.txt" 2>&1 || true
}

# send NETWORK COIN FROM TO AMOUNT: a transfer to the service in the container; sets
# out (the client's output) and code (its answer code, empty when there was none).
send() {
  local n
  for ((n = 0; n < 50; n++)); do
    out=$("$build/tools/corvane-client" transfer --addr "127.0.0.1:$port" --network "$1" \
      --coin "$2" --from "$3" --to "$4" --amount "$5" --id "boot-$1-$$" --timeout 30 2>&1) || true
    code=$(sed -n 's/^code: *//p' <<<"$out")
    [[ -n $code ]] && return 0
    sleep 0.2
  done
}

# shellcheck disable=SC2317 # called by the trap
bootCleanup() {
  local rc=$? p i
  trap - EXIT
  if [[ -n $nspawn ]]; then
    # nspawn answers SIGTERM with an orderly shutdown of the container.
    kill -TERM "$nspawn" 2>/dev/null || true
    for ((i = 0; i < 300; i++)); do
      kill -0 "$nspawn" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$nspawn" 2>/dev/null || true
    wait "$nspawn" 2>/dev/null || true
  fi
  if mountpoint -q "$merged"; then umount "$merged" || umount -l "$merged"; fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  "${sql[@]}" -e "DROP DATABASE IF EXISTS \`$db\`" 2>/dev/null || true
  if ((rc)) && [[ -f $dir/journal.txt ]]; then
    echo "--- the container's journal of corvane.service" >&2
    tail -n 30 "$dir/journal.txt" >&2
  fi
  ((rc)) || rm -rf "$dir"
  exit "$rc"
}

case $step in
  build) stepBuild ;;
  boot) stepBoot ;;
  contents) stepContents ;;
  unit) stepUnit ;;
  lifecycle) stepLifecycle ;;
  clean) rm -rf "$work" && echo "clean: ok" ;;
  *)
    echo "unknown step $step" >&2
    exit 2
    ;;
esac
