#!/usr/bin/env bash
# The dynamic symbol tables of the libraries: what each one exports, and what
# it must not.
#   exports_test.sh <libdebug.so> <libplatform.so> <libplatform_testctl.so> <source dir>
set -euo pipefail
libdebug=$1 libplatform=$2 libtestctl=$3 src=$4
failed=0
fail() { echo "FAIL: $*"; failed=1; }

exports() { nm -D --defined-only "$1" | awk 'NF == 3 && $2 != "A" { sub(/@.*/, "", $3); print $3 }' | sort -u; }
# Names a header declares with the given export macro (functions and variables).
declared() {  # macro, headers...
    local macro=$1; shift
    grep -h "$macro" "$@" | grep -v '#define' |
        grep -oP "$macro\s[^;(]*?\b\K\w+(?=\s*[(\[;])" | sort -u
}

debug_syms=$(exports "$libdebug")
platform_syms=$(exports "$libplatform")
testctl_syms=$(exports "$libtestctl")
[ -n "$debug_syms" ] && [ -n "$platform_syms" ] && [ -n "$testctl_syms" ] ||
    { echo "FAIL: nm found no exports"; exit 1; }

# No C++ name leaves any library: what the standard library instantiates
# inside them stays inside.
for lib in "$libdebug" "$libplatform" "$libtestctl"; do
    cxx=$(exports "$lib" | grep '^_Z' || true)
    [ -z "$cxx" ] || fail "$(basename "$lib") exports C++ names:"$'\n'"$(echo "$cxx" | c++filt | head -20)"
done

# Every name the public headers of libdebug declare is exported, the private
# header's machinery included; the test hooks of the library are not.
for name in $(declared DEBUG_API "$src"/infra/debugging/include/libdebug/*.h); do
    grep -qx "$name" <<<"$debug_syms" || fail "libdebug does not export $name"
done
for name in debug_insert_reginfo debug_condition_compare debug_update_condition \
            _cleanup_debugging _init_debugging_verrno sender_buf saved_evh g_connid_LR \
            dummy_unused_var debug_registrations debug_registrations_lock debug_connid_lock; do
    grep -qx "$name" <<<"$debug_syms" || fail "libdebug does not export $name"
done
leaked=$(grep -E '^debug_test_' <<<"$debug_syms" || true)
[ -z "$leaked" ] || fail "libdebug exports its test hooks: $leaked"

# The platform's calls are exported; its test controls only by the test-only
# library.
for name in $(declared PLAT_API "$src"/infra/platform/include/platform/*.h); do
    grep -qx "$name" <<<"$platform_syms" || fail "libplatform does not export $name"
done
controls=$(declared PLAT_TESTCTL_API "$src"/infra/platform/include/platform/test/*.h)
[ -n "$controls" ] || fail "no test controls found in the headers"
for name in $controls; do
    grep -qx "$name" <<<"$platform_syms" && fail "libplatform exports the test control $name"
    grep -qx "$name" <<<"$testctl_syms" ||
        fail "libplatform_testctl does not export $name (add it to src/testctl_calls.h)"
done
leaked=$(grep -E '_test_|^plat_fault_|^plat_call_count' <<<"$platform_syms" || true)
[ -z "$leaked" ] || fail "libplatform exports test controls: $leaked"
extra=$(comm -23 <(echo "$testctl_syms") <(echo "$controls") || true)
[ -z "$extra" ] || fail "libplatform_testctl exports more than the controls: $extra"

# Shared objects carry their major version.
for lib in "$libdebug" "$libplatform"; do
    soname=$(readelf -d "$lib" | grep -oP 'SONAME.*\[\K[^]]+' || true)
    [[ "$soname" =~ ^lib[a-z]+\.so\.[0-9]+$ ]] || fail "$(basename "$lib") has SONAME '$soname'"
done

[ $failed -eq 0 ] && echo "exports: $(wc -l <<<"$debug_syms") from libdebug," \
    "$(wc -l <<<"$platform_syms") from libplatform, $(wc -l <<<"$testctl_syms") test controls"
exit $failed
