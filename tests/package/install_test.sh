#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds a small outside project
# against it in the three ways a user would: the CMake package, pkg-config and
# plain compiler flags; each program runs from the prefix alone.
#   install_test.sh <build dir> <consumer source dir> <C compiler> <libdir> <includedir> <bindir>
#                   <mandir> <datadir> <docdir> ["<store module file names>"]
set -euo pipefail
build=$1 consumer=$2 cc=$3 libdir=$4 includedir=$5 bindir=$6 mandir=$7 datadir=$8 docdir=$9
stores=${10:-}  # file names of the store modules built, blank-separated
tmp=$(mktemp -d "${TMPDIR:-/tmp}/libdebug-install.$$.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
failed=0
fail() { echo "FAIL: $*"; failed=1; }
unset LD_LIBRARY_PATH
export SYSDB_URL=memory: PLATFORM_LOG=none PLATFORM_DEBUG_LOG_MAX=0

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 ||
    { cat "$tmp/install.log"; echo "FAIL: cmake --install"; exit 1; }

# What the prefix holds, and what it must not.
for f in "$libdir/libdebug.so" "$libdir/libplatform.so" \
         "$includedir/libdebug/debug.h" "$includedir/libdebug/debug_private.h" \
         "$includedir/libdebug/debug_version.h" "$includedir/platform/platform.h" \
         "$bindir/debugctl" "$mandir/man1/debugctl.1" "$datadir/bash-completion/completions/debugctl" \
         "$docdir/LICENSE" "$docdir/CHANGELOG.md" \
         "$libdir/cmake/libdebug/libdebugConfig.cmake" "$libdir/cmake/libdebug/libdebugConfigVersion.cmake" \
         "$libdir/pkgconfig/libdebug.pc" "$libdir/pkgconfig/libplatform.pc"; do
    [ -e "$prefix/$f" ] || fail "$f is not installed"
done
for lib in libdebug libplatform; do
    soname=$(readelf -d "$prefix/$libdir/$lib.so" | grep -oP 'SONAME.*\[\K[^]]+' || true)
    [[ "$soname" =~ ^$lib\.so\.[0-9]+$ ]] || fail "$lib.so has SONAME '$soname'"
    [ -e "$prefix/$libdir/$soname" ] || fail "$lib: no $soname in the prefix"
    readelf -d "$prefix/$libdir/$lib.so" | grep -q "$build" && fail "$lib.so still points into the build tree"
done
# The stores loaded by URL that the build made sit beside libplatform.
for store in $stores; do
    [ -e "$prefix/$libdir/$store" ] || fail "the store module $store is not installed"
done
for f in "$libdir/libplatform_testctl.so" "$includedir/platform/test" "$libdir/libdebug_static.a"; do
    [ -e "$prefix/$f" ] && fail "the test-only $f is installed"
done
[ $failed -eq 0 ] || exit 1

# A program of the prefix finds its libraries there.
runs_from_prefix() {  # program, name of the way it was built
    local out
    if ! out=$("$1" 2>&1); then fail "$2: the program fails: $out"; return; fi
    grep -q "hello on for vty7" <<<"$out" || fail "$2: unexpected output: $out"
    ldd "$1" | grep -E 'libdebug|libplatform' | grep -vq "$prefix" && fail "$2: libraries from outside the prefix"
    echo "$2: $out"
}

# 1. The CMake package.
cmake -S "$consumer" -B "$tmp/with-cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
    >"$tmp/cmake.log" 2>&1 && cmake --build "$tmp/with-cmake" >>"$tmp/cmake.log" 2>&1 ||
    { cat "$tmp/cmake.log"; fail "the consumer does not build with find_package(libdebug)"; }
[ -x "$tmp/with-cmake/consumer" ] && runs_from_prefix "$tmp/with-cmake/consumer" "find_package"

# 2. pkg-config.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
if flags=$(pkg-config --cflags --libs libdebug); then
    pcdir=$(pkg-config --variable=libdir libdebug)
    # shellcheck disable=SC2086
    "$cc" -std=c11 -D_POSIX_C_SOURCE=200809L -Wall -Wextra -Werror -pedantic "$consumer/consumer.c" \
        $flags -Wl,-rpath,"$pcdir" -o "$tmp/with-pkg-config" &&
        runs_from_prefix "$tmp/with-pkg-config" "pkg-config" || fail "the consumer does not build with pkg-config"
else
    fail "pkg-config does not know libdebug"
fi

# 3. Plain flags.
"$cc" -std=c11 -D_POSIX_C_SOURCE=200809L -Wall -Wextra -Werror -pedantic "$consumer/consumer.c" \
    -I"$prefix/$includedir" -L"$prefix/$libdir" -ldebug -lplatform -pthread \
    -Wl,-rpath,"$prefix/$libdir" -o "$tmp/with-flags" &&
    runs_from_prefix "$tmp/with-flags" "plain flags" || fail "the consumer does not build with plain flags"

# The installed tool runs, and its completion loads.
"$prefix/$bindir/debugctl" --version | grep -q '^debugctl ' || fail "the installed debugctl does not run"
bash -c "source '$prefix/$datadir/bash-completion/completions/debugctl' && complete -p debugctl" >/dev/null ||
    fail "the bash completion does not load"

exit $failed
