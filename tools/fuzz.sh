#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for FUZZ_SECONDS (default 30).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-30}
cmake -S "$root" -B "$build" -DQUORVEL_FUZZ=ON -DQUORVEL_TESTS=OFF -DQUORVEL_BENCH=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Only the fuzz targets (each named after its folder) and what they link: the programs are not needed here.
targets=()
for dir in "$root"/fuzz/*/; do targets+=("$(basename "$dir")"); done
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"
shopt -s nullglob
for target in "$build"/fuzzers/*; do
    [ -f "$target" ] && [ -x "$target" ] || continue
    name=$(basename "$target")
    corpus="$build/corpus/$name"
    mkdir -p "$corpus"
    seeds=()
    [ -d "$root/fuzz/$name/seeds" ] && seeds=("$root/fuzz/$name/seeds")
    echo "== fuzz $name for ${seconds}s"
    # The target's own status decides: a finding ends the run, with the lines that tell what was found.
    status=0
    "$target" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 "$corpus" "${seeds[@]}" \
        >"$build/$name.out" 2>&1 || status=$?
    grep -E '^(#[0-9]+.*DONE|Done [0-9]+ runs|==[0-9]+==ERROR|SUMMARY)' "$build/$name.out" || true
    if [ "$status" -ne 0 ]; then
        tail -n 60 "$build/$name.out" >&2
        echo "fuzz target $name failed (exit status $status); its input is saved as crash-* in $(pwd)" >&2
        exit 1
    fi
done
