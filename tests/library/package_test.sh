#!/usr/bin/env bash
# scripts/package makes a .deb whose control fields name the right
# dependencies and whose contents are the installed files, and the files it
# holds work where dpkg -x puts them.
#   package_test.sh SOURCE_DIR SCRATCH_DIR      exit 77: skipped (reason on stderr)
set -euo pipefail
source_dir=$1
scratch=$2
for tool in dpkg-deb dpkg-shlibdeps; do
    if ! command -v "$tool" >/dev/null; then
        echo "skipped: $tool is missing (Debian's dpkg-dev)" >&2
        exit 77
    fi
done
rm -rf "$scratch"
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT

deb=$(BUILD_DIR="$scratch/build" "$source_dir/scripts/package")
fail() {
    echo "package: $*" >&2
    exit 1
}

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == kestravon ]] || fail "Package is $(field Package)"
[[ $(field Version) == 0.1.0 ]] || fail "Version is $(field Version)"
for dependency in libfluidsynth3 libsoxr0 libadplug libsndfile1 libsdl2 'libc6 '; do
    [[ $(field Depends) == *"$dependency"* ]] || fail "Depends has no $dependency: $(field Depends)"
done
[[ $(field Recommends) == *fluid-soundfont-gm* ]] || fail "Recommends is $(field Recommends)"

contents=$(dpkg-deb -c "$deb")
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
lib=usr/lib/$multiarch
for file in usr/bin/kestravon usr/include/kestravon.h "$lib/libkestravon.so.0.1.0" \
    "$lib/libkestravon.so.0 -> libkestravon.so.0.1.0" "$lib/libkestravon.so -> libkestravon.so.0" \
    "$lib/libkestravon.a" "$lib/pkgconfig/kestravon.pc" "$lib/cmake/kestravon/kestravonConfig.cmake" \
    "$lib/cmake/kestravon/kestravonTargets.cmake" usr/share/man/man1/kestravon.1.gz \
    usr/share/kestravon/vorlek.mid; do
    grep -qF "./$file" <<<"$contents" || fail "no $file in the package"
done

root=$scratch/root
dpkg -x "$deb" "$root"
[[ $("$root/usr/bin/kestravon" --version) == "kestravon 0.1.0" ]] || fail "the program's version"
readelf -d "$root/$lib/libkestravon.so.0.1.0" | grep -q 'SONAME.*\[libkestravon.so.0\]' ||
    fail "the library's soname is not libkestravon.so.0"
grep -q '^prefix=/usr$' "$root/$lib/pkgconfig/kestravon.pc" || fail "kestravon.pc's prefix"
cmp -s "$root/usr/share/kestravon/vorlek.mid" "$source_dir/songs/vorlek.mid" || fail "the demo song"
echo "package: $(basename "$deb"): $(grep -c . <<<"$contents") entries; Depends: $(field Depends)"
