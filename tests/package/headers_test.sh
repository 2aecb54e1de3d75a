#!/usr/bin/env bash
# Every public header of both libraries compiles on its own, as C11 the way a
# POSIX caller builds and as C++17 and C++20, strictly, under gcc and clang.
#   headers_test.sh <include dir>...
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: headers_test.sh <include dir>..."; exit 2; }
incs=()
for d in "$@"; do incs+=("-I$d"); done
modes=(
  "gcc -x c -std=c11 -D_POSIX_C_SOURCE=200809L"
  "clang -x c -std=c11 -D_POSIX_C_SOURCE=200809L"
  "g++ -x c++ -std=c++17" "g++ -x c++ -std=c++20"
  "clang++ -x c++ -std=c++17" "clang++ -x c++ -std=c++20"
)
for cc in gcc g++ clang clang++; do
    command -v "$cc" >/dev/null || { echo "FAIL: $cc not found (scripts/setup installs it)"; exit 1; }
done

headers=()
for d in "$@"; do
    while IFS= read -r h; do headers+=("${h#"$d"/}"); done < <(find "$d" -name '*.h' | sort)
done
[ ${#headers[@]} -gt 0 ] || { echo "FAIL: no headers found"; exit 1; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
check() {  # header, mode...
    local h=$1; shift
    # The declaration after the include keeps a header of macros only from
    # being an empty translation unit.
    if ! printf '#include <%s>\ntypedef int header_compiles_alone;\n' "$h" |
        $* -pedantic -Wall -Wextra -Werror -fsyntax-only "${incs[@]}" - >"$out/log.$$.$RANDOM" 2>&1; then
        echo "FAIL: <$h> with $*"
        return 1
    fi
}
export -f check
export out
export incs_str="${incs[*]}"
fails=0
for h in "${headers[@]}"; do
    for m in "${modes[@]}"; do printf '%s\t%s\n' "$h" "$m"; done
done | xargs -P 3 -d '\n' -n 1 bash -c '
    IFS=$'"'"'\t'"'"' read -r h m <<<"$0"; incs=($incs_str); check "$h" $m' || fails=1
if [ $fails -ne 0 ]; then
    cat "$out"/log.* | grep -m 20 -E 'error' || true
    exit 1
fi
echo "headers: ${#headers[@]} headers x ${#modes[@]} modes compile alone"
