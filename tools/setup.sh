#!/usr/bin/env bash
# Installs every build and test dependency on Debian 12. Idempotent; quick when all is present.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi

BACKPORTS=/etc/apt/sources.list.d/bookworm-backports.list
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
  xvfb
  xauth
  xdotool
  socat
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
  graphviz
  imagemagick
  libstb-dev
  libjpeg-turbo-progs
)
# Lavapipe with Vulkan 1.4 and sparse binding comes from backports, with its libdrm/gbm chain.
BACKPORT_PACKAGES=(mesa-vulkan-drivers libdrm2 libdrm-amdgpu1 libgbm1 libegl-mesa0 libgl1-mesa-dri libglapi-mesa)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
lavapipe_ok=0
if dpkg-query -W -f='${Version}' mesa-vulkan-drivers 2>/dev/null | grep -q bpo; then lavapipe_ok=1; fi

if [ ${#missing[@]} -eq 0 ] && [ $lavapipe_ok -eq 1 ] && [ -f "$BACKPORTS" ]; then
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
if [ ! -f "$BACKPORTS" ]; then
  echo "deb http://deb.debian.org/debian bookworm-backports main" | $SUDO tee "$BACKPORTS" >/dev/null
fi
$SUDO apt-get update -q
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
if [ $lavapipe_ok -eq 0 ]; then
  $SUDO apt-get install -y -q --no-install-recommends -t bookworm-backports "${BACKPORT_PACKAGES[@]}"
fi
