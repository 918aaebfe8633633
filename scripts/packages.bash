# Sourced by the scripts beside it: the Debian packages kestravon needs, by
# what needs them, and the function that installs those still missing.

# To build and play the program (scripts/setup).
PROGRAM_PACKAGES=(
    g++ cmake make pkg-config
    libadplug-dev libsoxr-dev libsndfile1-dev libebur128-dev
    libsdl2-dev libfluidsynth-dev libglib2.0-dev fluid-soundfont-gm libasound2-dev
    libcli11-dev librtmidi-dev libjack-jackd2-dev
)

# To make the Debian packages (scripts/package).
PACKAGING_PACKAGES=(dpkg-dev debhelper)

# To build the web page and run its tests (scripts/web, scripts/test-web):
# the WebAssembly compiler, the browser, the page's soundfont, dpkg-source for
# adplug's source; node and npm too where the machine has none; Firefox and
# a PulseAudio server for the tests in a second browser (Firefox plays
# sound only through a sound server: the tests start one with a null sink).
WEB_PACKAGES=(emscripten chromium csound-soundfont dpkg-dev firefox-esr pulseaudio)

# To build and run the tests, the benchmarks, the fuzz targets and clang-tidy
# (scripts/test, scripts/bench, scripts/fuzz, scripts/tidy): the references the
# tests compare against (ffmpeg reads the Ogg, Opus and MP3 renders back), the
# package checks and the man page's.
TEST_PACKAGES=(
    libgtest-dev libgmock-dev libbenchmark-dev
    jackd2 python3 python3-mido adplay fluidsynth sox ffmpeg
    lintian man-db groff-base
    clang libclang-rt-14-dev clang-tidy
)

# install_packages NAME...: installs those not yet installed, as root directly,
# otherwise with sudo. Packages already present are not touched.
install_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    ((${#missing[@]})) || return 0
    echo "${0##*/}: installing ${missing[*]}" >&2
    local sudo=()
    if [[ $(id -u) -ne 0 ]]; then
        if ! command -v sudo >/dev/null; then
            echo "${0##*/}: run this as root (or install sudo) to install the packages" >&2
            return 1
        fi
        sudo=(sudo)
    fi
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}
