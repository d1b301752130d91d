#!/usr/bin/env bash
# Runs the set-up script's source-line function on sample apt folders: the backports line must take
# the mirror and keyring of the entry that serves bookworm, whatever the format, and fail clearly
# when no entry does. Usage: setup_sources_test.sh <tools/setup.sh>
set -uo pipefail
source "$1"
set +e

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# case <name> <expected line, or "FAIL"> ; the apt folder is $work/<name>, filled beforehand.
check() {
  local name=$1 expected=$2 out err status
  out=$(backports_source_line "$work/$name" 2>"$work/$name.err")
  status=$?
  err=$(cat "$work/$name.err")
  if [ "$expected" = FAIL ]; then
    if [ $status -eq 0 ] || [ -n "$out" ] || ! grep -q "no apt source serves Debian bookworm" <<<"$err"; then
      echo "FAIL $name: expected a clear failure, got status $status, output '$out', message '$err'"
      failures=$((failures + 1))
    else
      echo "ok   $name: $err"
    fi
  elif [ $status -ne 0 ] || [ "$out" != "$expected" ]; then
    echo "FAIL $name: expected '$expected', got status $status, output '$out', message '$err'"
    failures=$((failures + 1))
  else
    echo "ok   $name: $out"
  fi
}

folder() {
  mkdir -p "$work/$1/sources.list.d"
}

# deb822, the way a Debian 12 installation writes it (security and updates in other stanzas).
folder deb822
cat >"$work/deb822/sources.list.d/debian.sources" <<'SRC'
Types: deb
# a comment inside the stanza
URIs: http://mirror.example/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://security.mirror.example/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
check deb822 "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://mirror.example/debian bookworm-backports main"

# deb822 with lower-case keys, several types and URIs, no keyring: the first URI, no signed-by.
folder deb822_plain
cat >"$work/deb822_plain/sources.list.d/main.sources" <<'SRC'
types: deb-src deb
uris: https://other.mirror.example/debian/ http://mirror.example/debian
suites: bookworm
components: main contrib non-free-firmware
SRC
check deb822_plain "deb https://other.mirror.example/debian/ bookworm-backports main"

# deb822 whose key is embedded: no file to name, so no signed-by.
folder deb822_embedded
cat >"$work/deb822_embedded/sources.list.d/debian.sources" <<'SRC'
Types: deb
URIs: http://mirror.example/debian
Suites: bookworm
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD9K87ZM18gU6APpfyd
 -----END PGP PUBLIC KEY BLOCK-----
SRC
check deb822_embedded "deb http://mirror.example/debian bookworm-backports main"

# One-line sources.list with options; a commented line and a deb-src line before it are skipped.
folder oneline
cat >"$work/oneline/sources.list" <<'SRC'
# deb http://commented.mirror.example/debian bookworm main
deb-src http://source.mirror.example/debian bookworm main
deb [arch=amd64 signed-by=/etc/apt/keyrings/debian.gpg] http://mirror.example/debian bookworm main contrib
deb http://mirror.example/debian-security bookworm-security main
SRC
check oneline "deb [signed-by=/etc/apt/keyrings/debian.gpg] http://mirror.example/debian bookworm-backports main"

# One-line in sources.list.d, without options, with tabs.
folder oneline_d
printf 'deb\thttp://mirror.example/debian/\tbookworm\tmain\n' >"$work/oneline_d/sources.list.d/debian.list"
check oneline_d "deb http://mirror.example/debian/ bookworm-backports main"

# A third-party repository with a bookworm suite but no main component, and a disabled Debian
# stanza, come before the entry to use.
folder other_first
cat >"$work/other_first/sources.list.d/a-vendor.sources" <<'SRC'
Types: deb
URIs: https://vendor.example/linux/debian
Suites: bookworm
Components: stable
Signed-By: /etc/apt/keyrings/vendor.gpg

Types: deb
URIs: http://disabled.mirror.example/debian
Suites: bookworm
Components: main
Enabled: no
SRC
cat >"$work/other_first/sources.list.d/b-debian.sources" <<'SRC'
Types: deb
URIs: http://mirror.example/debian
Suites: bookworm
Components: main
SRC
check other_first "deb http://mirror.example/debian bookworm-backports main"

# Sources that serve only other suites (an existing backports entry included): no bookworm entry.
folder none
cat >"$work/none/sources.list.d/debian.sources" <<'SRC'
Types: deb
URIs: http://mirror.example/debian
Suites: bookworm-updates bookworm-security trixie
Components: main
SRC
echo "deb http://mirror.example/debian bookworm-backports main" >"$work/none/sources.list.d/bookworm-backports.list"
check none FAIL

# No apt folder at all.
check missing_folder FAIL

# An existing backports entry is recognised whatever file holds it.
entries=$(apt_entries_serving bookworm-backports "$work/none")
if [ "$entries" != "http://mirror.example/debian -" ]; then
  echo "FAIL existing backports entry: got '$entries'"
  failures=$((failures + 1))
else
  echo "ok   existing backports entry found"
fi

if [ $failures -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
