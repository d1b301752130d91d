#!/usr/bin/env bash
# Installs every build and test dependency on Debian 12. Idempotent; quick when all is present.
# Sourced (by its test) it only defines its functions.
set -euo pipefail

PACKAGES=(
  build-essential
  cmake
  ninja-build
  ccache
  pkg-config
  python3
  python3-scapy
  libtsan2
  libssl-dev
  libminiupnpc-dev
  iproute2
  miniupnpc
  miniupnpd-nftables
  dnsmasq-base
  bind9-dnsutils
  nftables
  openssl
  libcpp-httplib-dev
  zlib1g-dev
  libgtest-dev
  libabsl-dev
  libgmock-dev
  clang-14
  libclang-rt-14-dev
  lld
  llvm-15
  xvfb
  xauth
  xdotool
  socat
  coturn
  tshark
  nginx-light
  x11-utils
  libsdl2-dev
  libavcodec-dev
  libavutil-dev
  libavformat-dev
  libswscale-dev
  libswresample-dev
  ffmpeg
  libimgui-dev
  fonts-dejavu-core
  fonts-liberation
  libfreetype-dev
  python3-fonttools
  libvulkan-dev
  vulkan-validationlayers
  vulkan-tools
  spirv-headers
  spirv-tools
  glslang-tools
  libzydis-dev
  binutils
  libxbyak-dev
  libfmt-dev
  libboost-dev
  libboost-context-dev
  libxxhash-dev
  robin-map-dev
  nlohmann-json3-dev
  protobuf-compiler
  libprotobuf-dev
  python3-protobuf
  dwarves
  graphviz
  imagemagick
  libstb-dev
  libjpeg-turbo-progs
)
# Lavapipe with Vulkan 1.4 and sparse binding comes from backports, with its libdrm/gbm chain.
BACKPORT_PACKAGES=(mesa-vulkan-drivers libdrm2 libdrm-amdgpu1 libgbm1 libegl-mesa0 libgl1-mesa-dri libglapi-mesa)

# Prints "<uri> <keyring>" (keyring "-" when none is named as a file) for every enabled "deb" entry
# whose suites include $1 and whose components include main, from the deb822 *.sources files, then
# the one-line *.list files and sources.list, of the apt folder $2.
apt_entries_serving() {
  local suite=$1 apt_dir=$2 file
  for file in "$apt_dir"/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    # Paragraphs are separated by blank lines; a line starting with white space continues its field.
    awk -v suite="$suite" '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " suite " ") && (" " comps " ") ~ / main / &&
            tolower(enabled) != "no" && uris != "") {
          split(uris, u, " ")
          key = (signed ~ /^\/[^ ]*$/) ? signed : "-"
          print u[1], key
        }
        types = suites = comps = uris = signed = enabled = field = ""
      }
      function trim(v) { gsub(/^[ \t]+|[ \t]+$/, "", v); gsub(/[ \t]+/, " ", v); return v }
      /^#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]/ {
        if (field == "signed-by") signed = signed " " trim($0)
        next
      }
      {
        colon = index($0, ":")
        if (colon == 0) next
        field = tolower(substr($0, 1, colon - 1))
        value = trim(substr($0, colon + 1))
        if (field == "types") types = value
        else if (field == "suites") suites = value
        else if (field == "components") comps = value
        else if (field == "uris") uris = value
        else if (field == "signed-by") signed = value
        else if (field == "enabled") enabled = value
      }
      END { flush() }
    ' "$file"
  done
  for file in "$apt_dir"/sources.list.d/*.list "$apt_dir"/sources.list; do
    [ -f "$file" ] || continue
    awk -v suite="$suite" '
      { sub(/#.*/, "") }
      $1 != "deb" { next }
      {
        key = "-"
        line = $0
        sub(/^[ \t]*deb[ \t]+/, "", line)
        if (substr(line, 1, 1) == "[") {
          close_at = index(line, "]")
          if (close_at == 0) next
          n = split(substr(line, 2, close_at - 2), options, /[ \t]+/)
          for (i = 1; i <= n; ++i) {
            if (tolower(options[i]) ~ /^signed-by=\// && options[i] !~ /,/) key = substr(options[i], 11)
          }
          line = substr(line, close_at + 1)
        }
        n = split(line, words, /[ \t]+/)
        k = 0
        for (i = 1; i <= n; ++i) if (words[i] != "") rest[++k] = words[i]
        if (k < 3 || rest[2] != suite) next
        for (i = 3; i <= k; ++i) if (rest[i] == "main") { print rest[1], key; next }
      }
    ' "$file"
  done
}

# The one-line source for bookworm-backports, on the mirror (and with the keyring) of the machine's
# own entry for bookworm. Fails with a message naming the places looked at when there is none.
backports_source_line() {
  local apt_dir=${1:-/etc/apt} entry uri keyring
  entry=$(apt_entries_serving bookworm "$apt_dir" | awk 'NR == 1')
  if [ -z "$entry" ]; then
    echo "setup: no apt source serves Debian bookworm (main): looked in $apt_dir/sources.list.d/*.sources," \
      "$apt_dir/sources.list.d/*.list and $apt_dir/sources.list; configure the Debian 12 source, then run again" >&2
    return 1
  fi
  uri=${entry% *}
  keyring=${entry##* }
  if [ "$keyring" = "-" ]; then
    echo "deb $uri bookworm-backports main"
  else
    echo "deb [signed-by=$keyring] $uri bookworm-backports main"
  fi
}

# A fresh machine often holds the package manager's lock for minutes (automatic updates at first
# boot): apt-get waits for it this long instead of failing.
APT_LOCK_TIMEOUT=300

# apt-get "$@", as root through `$sudo` when that is set, waiting for the package manager's locks;
# says once per run that it waits. apt waits for dpkg's lock itself (DPkg::Lock::Timeout) and
# prints a line a second meanwhile, which become the one line; the lock of the package lists
# ("apt-get update") it does not wait for, so that call is made again every 2 seconds until the same
# deadline. Returns apt-get's status.
apt_get() {
  local deadline=$((SECONDS + APT_LOCK_TIMEOUT)) status err errexit=0
  [[ $- == *e* ]] && errexit=1
  : "${apt_lock_mark:=$(mktemp -u)}" # exists once the note was printed
  local note="setup: waiting for the package manager's lock (another apt-get or dpkg is running; at most"
  note+=" $APT_LOCK_TIMEOUT seconds)"
  err=$(mktemp)
  set +e
  while :; do
    ${sudo:-} env LC_ALL=C ${DEBIAN_FRONTEND:+DEBIAN_FRONTEND=$DEBIAN_FRONTEND} \
      apt-get -o DPkg::Lock::Timeout="$APT_LOCK_TIMEOUT" "$@" 2>"$err" |
      awk -v mark="$apt_lock_mark" -v note="$note" '
        /^Waiting for cache lock/ {
          if ((getline seen < mark) < 0) { print note; printf "" > mark; close(mark) }
          close(mark)
          next
        }
        { print; fflush() }'
    status=${PIPESTATUS[0]}
    if [ "$status" -eq 0 ] || ! grep -q "Could not get lock" "$err" || [ $SECONDS -ge $deadline ]; then
      break
    fi
    if [ ! -e "$apt_lock_mark" ]; then
      : >"$apt_lock_mark"
      echo "$note"
    fi
    sleep 2
  done
  cat "$err" >&2
  rm -f "$err"
  ((errexit)) && set -e
  return "$status"
}

main() {
  local sudo=
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; fi
  local backports=/etc/apt/sources.list.d/bookworm-backports.list
  # One query for all: a package dpkg does not know is left out of its answer.
  local -A installed=()
  local missing=() p
  while read -r p; do installed[$p]=1; done < <(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null |
    awk '/ install ok installed$/ { print $1 }')
  for p in "${PACKAGES[@]}"; do
    [ -n "${installed[$p]:-}" ] || missing+=("$p")
  done
  local lavapipe_ok=0
  if dpkg-query -W -f='${Version}' mesa-vulkan-drivers 2>/dev/null | grep -q bpo; then lavapipe_ok=1; fi

  if [ ${#missing[@]} -eq 0 ] && [ $lavapipe_ok -eq 1 ]; then
    return 0
  fi

  export DEBIAN_FRONTEND=noninteractive
  apt_lock_mark=$(mktemp -u)
  trap 'rm -f "$apt_lock_mark"' EXIT
  # Backports come from the mirror the machine already uses; an existing backports entry is kept.
  if [ $lavapipe_ok -eq 0 ] && [ -z "$(apt_entries_serving bookworm-backports /etc/apt)" ]; then
    local line
    line=$(backports_source_line /etc/apt)
    echo "setup: adding $line"
    echo "$line" | $sudo tee "$backports" >/dev/null
  fi
  apt_get update -q
  if [ ${#missing[@]} -gt 0 ]; then
    apt_get install -y -q --no-install-recommends "${missing[@]}"
  fi
  if [ $lavapipe_ok -eq 0 ]; then
    apt_get install -y -q --no-install-recommends -t bookworm-backports "${BACKPORT_PACKAGES[@]}"
  fi
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  main "$@"
fi
