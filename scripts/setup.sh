#!/usr/bin/env bash
# Installs everything the build, the program and the tests need on a Debian 12 machine.
# Idempotent: when every package is present it only checks and returns.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build ccache lld pkg-config git clang libclang-rt-14-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libcurl4-openssl-dev nlohmann-json3-dev libboost-dev libboost-system-dev
  libzip-dev libsqlite3-dev libssl-dev libre2-dev libbrotli-dev libsecret-1-dev
  libtomlplusplus-dev libcpp-httplib-dev libgtest-dev libgmock-dev libx11-dev libxext-dev
  xvfb xauth openbox trayer x11-utils xdotool dbus dbus-x11 gnome-keyring libsecret-tools
  chromium fonts-noto-cjk python3 curl procps libicu-dev qrencode
  zip unzip sqlite3 openssl
)

# Node.js with npm may come from elsewhere on this machine; take Debian's only when absent.
command -v npm >/dev/null 2>&1 || APT_PACKAGES+=(nodejs npm)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Page tests drive Debian's chromium through playwright-core (never a downloaded browser).
if [ -f tests/pages/package.json ]; then
  if [ ! -d tests/pages/node_modules ] || [ tests/pages/package-lock.json -nt tests/pages/node_modules ]; then
    (cd tests/pages && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent)
    touch tests/pages/node_modules
  fi
fi
