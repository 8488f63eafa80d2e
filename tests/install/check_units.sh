#!/usr/bin/env bash
# The systemd units as an install writes them, with the built programs in
# place of the installed ones: `systemd-analyze verify` finds nothing to say
# (directives, the programs, the man pages of Documentation=), every
# instance's settings come from /etc, the services run as simrig (made by
# systemd-sysusers), and
# `systemd-analyze security` rates their exposure at most 2.0 ("OK").
#
# usage: check_units.sh BIN_DIR MAN_DIR SOURCE_DIR
set -uo pipefail
bin=$(cd "$1" && pwd)
man=$(cd "$2" && pwd)
src=$(cd "$3" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/units" "$work/man/man1"
cp "$man"/*.1 "$work/man/man1/"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

for template in "$src"/packaging/systemd/*@.service.in; do
  name=$(basename "$template" .in)
  unit="$work/units/${name/@/@plant1}"
  sed "s#@VRK_UNIT_BINDIR@#$bin#g" "$template" >"$unit"
  grep -q '@[A-Z_]*@' "$unit" && fail "$name: a placeholder is left: $(grep '@[A-Z_]*@' "$unit")"

  out=$(MANPATH="$work/man" systemd-analyze verify "$unit" 2>&1)
  rc=$?
  [[ $rc -eq 0 && -z $out ]] || fail "$name: systemd-analyze verify (exit $rc): $out"

  # What the units promise: settings from /etc per instance, no root,
  # restarts, a read-only system.
  for line in 'EnvironmentFile=/etc/simrig/%i.env' 'User=simrig' 'Restart=on-failure' \
    'ProtectSystem=strict' 'NoNewPrivileges=yes' 'CapabilityBoundingSet='; do
    grep -qxF "$line" "$unit" || fail "$name: no line $line"
  done

  out=$(systemd-analyze security --offline=yes --threshold=20 "$unit" 2>&1)
  rc=$?
  [[ $rc -eq 0 ]] || fail "$name: exposure above 2.0: $(tail -n 1 <<<"$out")"
done

# The user the units run as is made by systemd-sysusers, without a login.
mkdir -p "$work/root/etc"
if systemd-sysusers --root="$work/root" "$src/packaging/systemd/simrig.sysusers" >/dev/null 2>&1; then
  grep -q '^simrig:x:[0-9]*:[0-9]*:.*:/usr/sbin/nologin$' "$work/root/etc/passwd" ||
    fail "sysusers made no system user simrig without a login: $(cat "$work/root/etc/passwd")"
  grep -q '^simrig:' "$work/root/etc/group" || fail "sysusers made no group simrig"
else
  fail "systemd-sysusers refused packaging/systemd/simrig.sysusers"
fi

# A unit naming a program that is not there is caught: the check is real.
sed "s#@VRK_UNIT_BINDIR@#$work/nowhere#g" "$src/packaging/systemd/simrig-model@.service.in" \
  >"$work/units/broken@plant1.service"
MANPATH="$work/man" systemd-analyze verify "$work/units/broken@plant1.service" >/dev/null 2>&1 &&
  fail "verify accepted a unit whose program is missing"

echo "units: $failures failures"
exit $((failures > 0))
