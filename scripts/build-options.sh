# The builds the test command makes, as CMake options; sourced by
# scripts/test.sh and scripts/fuzz.sh so both configure a folder the same way.
#
# Each build compiles its targets in batches (unity builds): the heavy
# headers (GoogleTest, nlohmann/json, simdjson) are parsed and their
# templates compiled once a batch rather than once a file.
# shellcheck disable=SC2034
common_options=(-DCMAKE_UNITY_BUILD=ON)
plain_options=("${common_options[@]}")
# clang-16, so that the fuzzers are built with the same objects the suite tests.
asan_options=("${common_options[@]}" -DCMAKE_CXX_COMPILER=clang++-16 -DVELMORA_SANITIZE=address -DVELMORA_FUZZ=ON)
# clang-16 too: its ThreadSanitizer runtime does the large copies of the
# 64 MiB cases in about half the time of g++ 12's.
tsan_options=("${common_options[@]}" -DCMAKE_CXX_COMPILER=clang++-16 -DVELMORA_SANITIZE=thread -DVELMORA_BENCHMARKS=OFF)
