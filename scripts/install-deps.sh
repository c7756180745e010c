#!/usr/bin/env bash
# Installs every Debian package the project builds, tests or runs with.
# Skips apt entirely when all of them are already present, so repeated
# runs (and CI on a warm machine) cost nothing.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config ccache git lld
  clang llvm libclang-rt-14-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev openssl libxml2-utils
  # the de_DE locale's sources and character map, which a CSS test compiles
  # into a folder of its own to format numbers with a decimal comma
  locales
  # engine side
  libssl-dev libxml2-dev libcurl4-openssl-dev libcjson-dev libyuv-dev
  # multimedia
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-x gstreamer1.0-pulseaudio
  gstreamer1.0-tools
  # interface
  libgtkmm-3.0-dev gettext xvfb xauth x11-utils pulseaudio dbus-x11
  # screen list and the audio device tests
  libx11-dev libxcb1-dev libxcb-randr0-dev x11-xserver-utils pulseaudio-utils gstreamer1.0-plugins-base-apps
  # the end-to-end suite: a window manager, X input, screen reading, the
  # notification service it runs on each machine's session bus
  openbox xdotool imagemagick tesseract-ocr tesseract-ocr-eng python3 python3-gi util-linux
  # ... and what a screen reader sees of the windows: the accessibility bus
  # and its Python client
  at-spi2-core gir1.2-atspi-2.0
  # checks of the installed desktop entry, AppStream metadata and the
  # vector icons
  desktop-file-utils appstream libgdk-pixbuf2.0-bin librsvg2-common
  # Wayland sessions: the screen through the screen-cast portal and PipeWire;
  # the tests' headless desktop (sway with XWayland, WirePlumber, the wlr
  # portal back end)
  gstreamer1.0-pipewire pipewire wireplumber xdg-desktop-portal xdg-desktop-portal-wlr
  # ... and the stream of a screen cast's watcher, whose rate it changes in place
  libpipewire-0.3-dev
  sway xwayland
  # ... and what its output shows, for the scenarios' pictures
  grim
  # network test hosts and tools
  iproute2 iptables tcpdump tshark coturn iperf3 srt-tools
  # CPU hogs for scripts/test-under-load.sh
  stress-ng
  # stacks of a test program still running long after it should have ended
  gdb
)

# One dpkg-query for the whole list: one per package took a minute on a
# busy machine. A package dpkg has never heard of is left out of its answer
# (and only complained about on stderr), so it counts as missing.
declare -A installed=()
while read -r name want ok state; do
  if [ "$want $ok $state" = "install ok installed" ]; then installed[$name]=1; fi
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  if [ -z "${installed[$p]:-}" ]; then missing+=("$p"); fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
# tshark asks whether non-root users may capture; answer once, quietly.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
