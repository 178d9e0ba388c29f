#!/bin/bash
# The whole test suite in one command: installs what the tests need when it
# is missing (apt-get, as root), builds, and runs every test through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ libgtest-dev libgif-dev
          zlib1g-dev lighttpd apache2 curl chromium)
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

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure
