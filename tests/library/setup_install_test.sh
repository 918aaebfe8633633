#!/usr/bin/env bash
# The README's first command, then its install, in a copy of the tree as git
# has it: after `./scripts/setup` alone, `cmake --install build --prefix P`
# installs the program, the libraries, the header, kestravon.pc, the man page
# and the demo song; the installed program runs, and examples/embed.c builds
# against the install with pkg-config as the README shows.
#   setup_install_test.sh SOURCE_DIR SCRATCH_DIR      exit 77: skipped (reason on stderr)
set -euo pipefail
source_dir=$1
scratch=$2
source "$source_dir/scripts/packages.bash"
for p in "${PROGRAM_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        echo "skipped: $p is not installed, and scripts/setup would install it (scripts/test installs it)" >&2
        exit 77
    fi
done
rm -rf "$scratch"
mkdir -p "$scratch/tree"
trap 'rm -rf "$scratch"' EXIT
fail() {
    echo "setup and install: $*" >&2
    exit 1
}

if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$source_dir" && git ls-files -z --cached |
        while IFS= read -r -d '' f; do [[ -e $f ]] && printf '%s\0' "$f"; done |
        tar -c --null -T - | tar -x -C "$scratch/tree")
else
    (cd "$source_dir" && tar -c --exclude='./build*' . | tar -x -C "$scratch/tree")
fi
cd "$scratch/tree"
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4} ./scripts/setup >"$scratch/setup.log" 2>&1 ||
    fail "scripts/setup failed: $(tail -20 "$scratch/setup.log")"
prefix=$scratch/prefix
cmake --install build --prefix "$prefix" >"$scratch/install.log" 2>&1 ||
    fail "cmake --install failed: $(tail -20 "$scratch/install.log")"
for f in bin/kestravon include/kestravon.h share/man/man1/kestravon.1.gz share/kestravon/vorlek.mid; do
    [[ -f $prefix/$f ]] || fail "no $f installed"
done
for f in libkestravon.so libkestravon.a pkgconfig/kestravon.pc cmake/kestravon/kestravonConfig.cmake; do
    [[ -n $(find "$prefix" -path "*/$f") ]] || fail "no $f installed"
done
[[ $("$prefix/bin/kestravon" --version) == kestravon* ]] || fail "the installed program does not run"

# The README's host build against the install.
pc_dir=$(dirname "$(find "$prefix" -name kestravon.pc)")
lib_dir=$(dirname "$(find "$prefix" -name libkestravon.so)")
# shellcheck disable=SC2046
cc -o "$scratch/embed" examples/embed.c $(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs kestravon sdl2) \
    -Wl,-rpath,"$lib_dir" || fail "examples/embed.c does not build against the install"
echo "scripts/setup, then cmake --install: every file in place; embed built"
