#!/usr/bin/env bash
# Installs what building, running and testing Talvorin needs on Debian 12:
# the Debian packages (with sudo when not root) and the interface's npm
# modules. Does nothing that is already done.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev locales
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver libbrotli-dev libcurl4-openssl-dev
  libsodium-dev libarchive-dev libisal-dev libarchive-tools libpcre2-dev nlohmann-json3-dev libsecret-1-dev
  libplist-dev libcpp-httplib-dev libssl-dev libgtest-dev libgmock-dev
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools minisign ffmpeg openssl python3
  python3-dbus python3-gi
  gstreamer1.0-plugins-good gstreamer1.0-plugins-base gstreamer1.0-libav
  chromium policykit-1 procps hyperfine xdotool x11-utils imagemagick
  fonts-noto-cjk fonts-noto-color-emoji fontconfig
  desktop-file-utils appstream gtk-update-icon-cache librsvg2-bin libglib2.0-bin patchelf
  lintian mmdebstrap
  orca python3-pyatspi at-spi2-core
)
# Node.js comes with the machine image; Debian's own is the fallback.
command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing Debian packages: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The window tests run the program in the locales of our sellers' desktops.
wanted_locales=(zh_CN.UTF-8 zh_TW.UTF-8 zh_HK.UTF-8 ja_JP.UTF-8 en_US.UTF-8)
generated=$(locale -a | tr '[:upper:]' '[:lower:]' | sed 's/utf-8/utf8/')
to_generate=()
for wanted in "${wanted_locales[@]}"; do
  name=$(printf '%s' "$wanted" | tr '[:upper:]' '[:lower:]' | sed 's/utf-8/utf8/')
  grep -qx "$name" <<<"$generated" || to_generate+=("$wanted")
done
if ((${#to_generate[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Generating locales: ${to_generate[*]}"
  for wanted in "${to_generate[@]}"; do
    $sudo sed -i "s/^# *\($wanted UTF-8\)/\1/" /etc/locale.gen
    grep -qx "$wanted UTF-8" /etc/locale.gen || echo "$wanted UTF-8" | $sudo tee -a /etc/locale.gen >/dev/null
  done
  $sudo locale-gen >/dev/null
fi

if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  echo "Installing the interface's npm modules"
  npm ci --no-audit --no-fund --loglevel=error
fi
