#!/usr/bin/env bash
# Builds the Debian package from a configured build folder, checks its fields and file list,
# runs lintian on it, installs it, uses what it installed, and removes it again. Needs root for
# dpkg -i, and lintian.
set -euo pipefail
build=${1:?usage: check.sh BUILD_DIR}

(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/parport-tools_*_amd64.deb)
echo "package: $deb"

fail() { echo "package check: $*" >&2; exit 1; }

[ "$(dpkg-deb -f "$deb" Package)" = parport-tools ] || fail "wrong Package field"
[ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "wrong Architecture field"
[ "$(dpkg-deb -f "$deb" Section)" = utils ] || fail "wrong Section field"
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no Maintainer field"
dpkg-deb -f "$deb" Depends | grep -q 'libc6 (>=' || fail "dependencies were not computed: $(dpkg-deb -f "$deb" Depends)"

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
expected=$(printf '%s\n' ./usr/bin/pinpoke ./usr/bin/pinwatch ./usr/bin/portsim \
  ./usr/share/doc/parport-tools/changelog.gz ./usr/share/doc/parport-tools/copyright \
  ./usr/share/doc/parport-tools/db25.svg ./usr/share/doc/parport-tools/pins.md \
  ./usr/share/man/man1/pinpoke.1.gz ./usr/share/man/man1/pinwatch.1.gz ./usr/share/man/man1/portsim.1.gz | sort)
[ "$files" = "$expected" ] || fail "file list differs:"$'\n'"$files"

# Debian's own checks: an error fails, warnings are shown.
lintian --fail-on error "$deb" || fail "lintian found errors"

dpkg -i "$deb" >/dev/null
trap 'dpkg -r parport-tools >/dev/null' EXIT
[ "$(man -w pinpoke)" = /usr/share/man/man1/pinpoke.1.gz ] || fail "man -w pinpoke: $(man -w pinpoke)"
MANWIDTH=80 man pinpoke 2>/dev/null | grep -q 'Sende dezimal' || fail "man pinpoke does not show the page"
out=$(cd / && portsim --log /dev/null -- pinpoke 10110011) || fail "installed portsim -- pinpoke failed"
[ "$out" = "Sende dezimal 179" ] || fail "installed pinpoke printed: $out"
echo "package check: ok"
