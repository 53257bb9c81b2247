# The one sanitizer build that the tests and the fuzz target share: clang
# with AddressSanitizer and UndefinedBehaviorSanitizer, the engine carrying
# the fuzzer's coverage counters, the unit tests (labels engine and app) and
# the fuzz targets; no benchmarks. Line tables are all a sanitizer report
# needs, and lld links the many test programs in a fraction of ld's time.
# The engine and the program at -O1, as the sanitizers' own guides advise:
# the tests run in less than half the time of unoptimised code, for about the
# same compile time. The test programs themselves at -O0, which halves their
# compile time and hardly moves their run time: what they run is the engine.
# shellcheck shell=bash
sanitized_build() {
  local folder="$1"; shift
  CC=clang CXX=clang++ "$(dirname "${BASH_SOURCE[0]}")/../build" "$folder" \
    -DCMAKE_BUILD_TYPE=Debug -DWORDWHIRL_SANITIZE=ON -DWORDWHIRL_FUZZ=ON -DWORDWHIRL_TESTS=ON -DWORDWHIRL_APP=ON \
    -DWORDWHIRL_BENCH=OFF \
    '-DWORDWHIRL_TEST_LABELS=engine;app' -DWORDWHIRL_TEST_COMPILE_OPTIONS=-O0 \
    '-DCMAKE_CXX_FLAGS_DEBUG=-O1 -gline-tables-only' '-DCMAKE_C_FLAGS_DEBUG=-O1 -gline-tables-only' \
    -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld "$@"
}
