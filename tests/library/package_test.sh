#!/usr/bin/env bash
# scripts/package makes the three Debian packages, each clean under lintian
# (no error, no warning), with the right control fields and files; what they
# hold works where dpkg -x puts them: the program runs and examples/embed.c
# builds against the header and the libraries, shared and static. As root it
# also installs them with dpkg -i, plays the installed demo song with the
# installed program, and purges them again.
#   package_test.sh SOURCE_DIR SCRATCH_DIR      exit 77: skipped (reason on stderr)
set -euo pipefail
source_dir=$1
scratch=$2
for tool in dpkg-buildpackage dh lintian; do
    if ! command -v "$tool" >/dev/null; then
        echo "skipped: $tool is missing (Debian's dpkg-dev, debhelper, lintian: scripts/test installs them)" >&2
        exit 77
    fi
done
rm -rf "$scratch"
mkdir -p "$scratch"
installed=()
cleanup() {
    [[ -z ${untracked:-} ]] || rm -f "$source_dir/$untracked"
    ((${#installed[@]} == 0)) || dpkg --purge "${installed[@]}" >/dev/null 2>&1 || true
    rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
    echo "package: $*" >&2
    exit 1
}

# A file of the work tree that git does not track is not the project's: the
# package's copy of the tree leaves it out.
untracked=
if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    untracked=untracked-by-package-test.$$
    echo "not the project's" >"$source_dir/$untracked"
fi
BUILD_DIR="$scratch/build" "$source_dir/scripts/package" >"$scratch/debs" || {
    [[ -z $untracked ]] || rm -f "$source_dir/$untracked"
    exit 1
}
[[ -z $untracked ]] || rm -f "$source_dir/$untracked"
version=0.1.0
[[ -z $untracked || ! -e $scratch/build/kestravon-$version/$untracked ]] ||
    fail "scripts/package copied the untracked $untracked into its build tree"
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=usr/lib/$multiarch
deb() { echo "$scratch/build/${1}_${version}_$arch.deb"; }
packages=(kestravon libkestravon0 libkestravon-dev)
for p in "${packages[@]}" kestravon-dbgsym libkestravon0-dbgsym; do
    grep -qxF "$(deb "$p")" "$scratch/debs" || fail "scripts/package made no $p: $(cat "$scratch/debs")"
done

# lintian: no error and no warning on any of them (notes and pedantic hints are
# printed, not counted).
for p in "${packages[@]}"; do
    tags=$(lintian --no-tag-display-limit "$(deb "$p")" 2>&1 | grep -v '^running with root privileges' || true)
    if grep -qE '^[EW]: ' <<<"$tags"; then
        fail "lintian on $p:"$'\n'"$tags"
    fi
done

# Control fields.
field() { dpkg-deb -f "$(deb "$1")" "$2"; }
for p in "${packages[@]}"; do
    [[ $(field "$p" Version) == "$version" ]] || fail "$p's Version is $(field "$p" Version)"
    [[ $(field "$p" Maintainer) =~ ^[^@\<]+\ \<[^@\>]+@[a-z0-9.-]+\.[a-z]+\>$ ]] ||
        fail "$p's Maintainer is $(field "$p" Maintainer)"
    [[ $(field "$p" Maintainer) != *localhost* ]] || fail "$p's Maintainer is on localhost"
done
for dependency in libfluidsynth3 libsoxr0 libadplug libsndfile1 libsdl2 'libc6 '; do
    [[ $(field kestravon Depends) == *"$dependency"* ]] ||
        fail "kestravon's Depends has no $dependency: $(field kestravon Depends)"
done
[[ $(field kestravon Recommends) == *fluid-soundfont-gm* ]] || fail "kestravon recommends $(field kestravon Recommends)"
[[ $(field libkestravon-dev Depends) == *"libkestravon0 (= $version)"* ]] ||
    fail "libkestravon-dev's Depends is $(field libkestravon-dev Depends)"
# Of -dev packages, libkestravon-dev depends on exactly those that hold the
# libraries of the static library's link line (kestravon.pc's Libs.private).
pc=$(dpkg-deb --fsys-tarfile "$(deb libkestravon-dev)" | tar -xO "./$lib/pkgconfig/kestravon.pc")
needed=$(for l in $(sed -n 's/^Libs.private: //p' <<<"$pc"); do
    [[ $l == -l* && $l != -lstdc++ && $l != -lm ]] || continue
    dpkg -S "/usr/lib/$multiarch/lib${l#-l}.so" | cut -d: -f1
done | sort -u)
dev_depends=$(field libkestravon-dev Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -- '-dev$' | sort -u)
[[ $dev_depends == "$needed" ]] ||
    fail "libkestravon-dev depends on $(echo $dev_depends); its link line needs $(echo $needed)"
[[ $(field libkestravon0 Section) == libs && $(field libkestravon-dev Section) == libdevel ]] ||
    fail "the libraries' sections"

# The shared library's package: shlibs and symbols, the ldconfig trigger, no
# maintainer script.
control=$(dpkg-deb --ctrl-tarfile "$(deb libkestravon0)" | tar -t)
for file in ./shlibs ./symbols ./triggers; do
    grep -qxF "$file" <<<"$control" || fail "libkestravon0 has no $file"
done
for script in ./postinst ./postrm ./preinst ./prerm; do
    ! grep -qxF "$script" <<<"$control" || fail "libkestravon0 has a maintainer script $script"
done
dpkg-deb --ctrl-tarfile "$(deb libkestravon0)" | tar -xO ./triggers | grep -qx 'activate-noawait ldconfig' ||
    fail "libkestravon0 has no ldconfig trigger"

# Each package's files, and nothing of one in another.
contents() { dpkg-deb -c "$(deb "$1")" | awk '{print $6, $7, $8}' | sed 's/ *$//'; }
expect() {
    local p=$1
    shift
    local list
    list=$(contents "$p")
    for file in "$@"; do
        grep -qxF "./$file" <<<"$list" || fail "no $file in $p:"$'\n'"$list"
    done
}
expect kestravon usr/bin/kestravon usr/share/man/man1/kestravon.1.gz usr/share/kestravon/vorlek.mid \
    usr/share/doc/kestravon/copyright usr/share/doc/kestravon/changelog.gz
expect libkestravon0 "$lib/libkestravon.so.0.1.0" "$lib/libkestravon.so.0 -> libkestravon.so.0.1.0" \
    usr/share/doc/libkestravon0/copyright usr/share/doc/libkestravon0/changelog.gz
expect libkestravon-dev usr/include/kestravon.h "$lib/libkestravon.so -> libkestravon.so.0" \
    "$lib/libkestravon.a" "$lib/pkgconfig/kestravon.pc" "$lib/cmake/kestravon/kestravonConfig.cmake" \
    "$lib/cmake/kestravon/kestravonTargets.cmake" usr/share/doc/libkestravon-dev/copyright
! contents kestravon | grep -q 'libkestravon\|include' || fail "kestravon holds library files"
! contents libkestravon0 | grep -q 'bin/\|include/\|\.a$' || fail "libkestravon0 holds more than the library"

# All three unpacked into one folder.
root=$scratch/root
for p in "${packages[@]}"; do dpkg -x "$(deb "$p")" "$root"; done
[[ $("$root/usr/bin/kestravon" --version) == "kestravon $version" ]] || fail "the program's version"
file "$root/usr/bin/kestravon" "$root/$lib/libkestravon.so.$version" | grep -q 'not stripped' &&
    fail "unstripped binaries"
readelf -d "$root/$lib/libkestravon.so.$version" | grep -q 'SONAME.*\[libkestravon.so.0\]' ||
    fail "the library's soname is not libkestravon.so.0"
grep -q '^prefix=/usr$' "$root/$lib/pkgconfig/kestravon.pc" || fail "kestravon.pc's prefix"
cmp -s "$root/usr/share/kestravon/vorlek.mid" "$source_dir/songs/vorlek.mid" || fail "the demo song"
man --warnings -l "$root/usr/share/man/man1/kestravon.1.gz" 2>&1 >/dev/null | grep . && fail "the man page's warnings"

# examples/embed.c against the unpacked files: shared (kestravon.pc read
# through the unpacked folder) and static.
pc() { PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$root/$lib/pkgconfig pkg-config "$@" kestravon; }
sdl=$(pkg-config --cflags --libs sdl2)
# shellcheck disable=SC2046,SC2086 # the flags are words
cc -std=c99 -Wall -Wextra -Werror -o "$scratch/embed" "$source_dir/examples/embed.c" $(pc --cflags --libs) \
    $sdl -Wl,-rpath,"$root/$lib" || fail "examples/embed.c does not build against the shared library"
readelf -d "$scratch/embed" | grep -q 'NEEDED.*libkestravon.so.0' || fail "embed does not use libkestravon.so.0"
# shellcheck disable=SC2046,SC2086
cc -std=c99 -Wall -Wextra -Werror -o "$scratch/embed-static" "$source_dir/examples/embed.c" \
    $(pc --cflags) "$root/$lib/libkestravon.a" $(pc --static --libs | sed 's/-lkestravon//') $sdl ||
    fail "examples/embed.c does not build against the static library"
for host in embed embed-static; do
    echo q | SDL_AUDIODRIVER=dummy "$scratch/$host" adlib "$root/usr/share/kestravon/vorlek.mid" >/dev/null ||
        fail "$host does not play"
done

# As root: installed, used and purged.
if [[ $(id -u) -ne 0 ]]; then
    echo "package: not root, so not installed with dpkg -i" >&2
elif dpkg-query -W -f='${Status}' "${packages[@]}" 2>/dev/null | grep -q 'ok installed'; then
    echo "package: kestravon's packages are installed on this machine already; they are left as they are" >&2
else
    installed=("${packages[@]}")
    dpkg -i "$(deb kestravon)" "$(deb libkestravon0)" "$(deb libkestravon-dev)" >"$scratch/dpkg.log" 2>&1 ||
        fail "dpkg -i: $(cat "$scratch/dpkg.log")"
    mkdir -p "$scratch/run"
    (cd "$scratch/run" && /usr/bin/kestravon --board adlib --offline --seconds 2 --render out.wav) >/dev/null 2>"$scratch/err" ||
        fail "the installed program: $(cat "$scratch/err")"
    grep -qF "playing '/usr/share/kestravon/vorlek.mid'" "$scratch/err" || fail "not the installed demo song: $(cat "$scratch/err")"
    [[ -s $scratch/run/out.wav ]] || fail "the installed program rendered nothing"
    [[ $(man -w kestravon) == /usr/share/man/man1/kestravon.1.gz ]] || fail "man does not find kestravon(1)"
    pkg-config --exists kestravon || fail "pkg-config does not find the installed kestravon.pc"
    dpkg --purge "${installed[@]}" >"$scratch/dpkg.log" 2>&1 || fail "dpkg --purge: $(cat "$scratch/dpkg.log")"
    installed=()
    [[ ! -e /usr/bin/kestravon && ! -e /$lib/libkestravon.so.0 ]] || fail "files left after the purge"
    echo "package: installed with dpkg -i, played, purged" >&2
fi
echo "package: $(tr '\n' ' ' <"$scratch/debs" | sed "s|$scratch/build/||g"): lintian clean"
