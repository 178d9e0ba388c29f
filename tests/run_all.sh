#!/bin/bash
# The whole test suite in one command: installs what the tests need when it
# is missing (apt-get, as root), builds, and runs every test through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ libgtest-dev libgif-dev
          zlib1g-dev lighttpd apache2 curl chromium lintian)
# A FastCGI client of its own (cgi-fcgi), for the FastCGI codec's test and
# the package's; nginx and spawn-fcgi, for the program as FastCGI workers
# under nginx and Apache (whose mod_proxy_fcgi comes with apache2).
packages+=(libfcgi-bin nginx spawn-fcgi)
# The fuzz targets' compiler and runtimes.
packages+=(clang-14 libfuzzer-14-dev libclang-rt-14-dev)
# The shared-volume test: GlusterFS, and ip and nsenter for its namespaces.
packages+=(glusterfs-server glusterfs-client iproute2 util-linux)
missing=()
for package in "${packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

# The server and browser tests fail, instead of skipping, when a program
# they need is missing: this script has just installed them all.
export KUV_REQUIRE_SERVERS=1

# KUV_REQUIRE_TESTS: a test library still missing stops configure, where a
# plain build leaves the tests out.
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKUV_REQUIRE_TESTS=ON
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure

# The same suite again, built with AddressSanitizer and UndefinedBehaviorSanitizer
# (the shared volume once is enough: its hits run the code the suite covers).
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKUV_SANITIZE=ON -DKUV_REQUIRE_TESTS=ON
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan -j "$jobs" --output-on-failure -LE shared

# The fuzz targets (clang's libFuzzer): each replays its seeds and kept
# findings, then fuzzes for 60 s; the six run at once.
if command -v clang++-14 >/dev/null; then
  cmake -S fuzz -B build-fuzz -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DKUV_FUZZ_SECONDS=60
  cmake --build build-fuzz -j "$jobs"
  ctest --test-dir build-fuzz -j 6 --output-on-failure
fi
