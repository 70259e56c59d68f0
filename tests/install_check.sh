#!/usr/bin/env bash
# Installs a build folder into a temporary DESTDIR as the README says, with --strip, and checks
# what arrives there: the programs, their pages, the papers and the connector's pins, and a
# portsim without its symbol table.
set -euo pipefail
build=${1:?usage: install_check.sh BUILD_DIR}
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT

DESTDIR=$dest cmake --install "$build" --prefix /usr/local --strip >/dev/null
files=$(cd "$dest" && find . -type f | sort)
expected=$(printf '%s\n' ./usr/local/bin/pinpoke ./usr/local/bin/pinwatch ./usr/local/bin/portsim \
  ./usr/local/share/doc/parport-tools/changelog.gz ./usr/local/share/doc/parport-tools/copyright \
  ./usr/local/share/doc/parport-tools/db25.svg ./usr/local/share/doc/parport-tools/pins.md \
  ./usr/local/share/man/man1/pinpoke.1.gz ./usr/local/share/man/man1/pinwatch.1.gz \
  ./usr/local/share/man/man1/portsim.1.gz | sort)
if [ "$files" != "$expected" ]; then
  echo "installed files differ:"
  echo "$files"
  exit 1
fi
for program in pinpoke pinwatch portsim; do
  if readelf -S "$dest/usr/local/bin/$program" | grep -q '\.symtab'; then
    echo "$program was installed with its symbol table"
    exit 1
  fi
done
cmp "$dest/usr/local/share/doc/parport-tools/pins.md" "$(dirname "$0")/../docs/pins.md"
echo "install check: ok"
