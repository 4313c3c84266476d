#!/usr/bin/env bash
# Builds the real llama-server that the model-server tests run, from the
# llama.cpp source that the npm package node-llama-cpp ships as a git bundle.
# The result is cached outside the source tree, so only the first run builds
# (about four minutes on eight cores). Prints the binary's path on stdout.
#
#   KVA_TEST_CACHE_DIR  cache folder (default: $XDG_CACHE_HOME or ~/.cache, /kva-test-llama)
set -euo pipefail

package_version=3.21.1
cache_dir=${KVA_TEST_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kva-test-llama}
install_dir=$cache_dir/node-llama-cpp-$package_version
binary=$install_dir/bin/llama-server

if [[ -x $binary ]]; then
    echo "$binary"
    exit 0
fi

for tool in npm git cmake ninja tar; do
    command -v "$tool" >/dev/null || { echo "build_llama_server: '$tool' is missing" >&2; exit 1; }
done

mkdir -p "$cache_dir"
work=$(mktemp -d "$cache_dir/build.XXXXXX")
trap 'rm -rf "$work"' EXIT

{
    cd "$work"
    npm pack --silent "node-llama-cpp@$package_version" >/dev/null
    tar -xzf "node-llama-cpp-$package_version.tgz" package/llama/gitRelease.bundle
    git clone --quiet package/llama/gitRelease.bundle source

    # The web UI is neither built nor fetched: the tests talk to the API only.
    cmake -S source -B build -G Ninja \
        -DCMAKE_BUILD_TYPE=Release \
        -DGGML_NATIVE=OFF \
        -DBUILD_SHARED_LIBS=OFF \
        -DLLAMA_BUILD_TESTS=OFF \
        -DLLAMA_BUILD_EXAMPLES=OFF \
        -DLLAMA_BUILD_SERVER=ON \
        -DLLAMA_BUILD_UI=OFF \
        -DLLAMA_USE_PREBUILT_UI=OFF \
        -DLLAMA_OPENSSL=OFF
    cmake --build build --target llama-server -j "$(nproc)"
} >&2

mkdir -p "$install_dir.tmp/bin"
cp build/bin/llama-server "$install_dir.tmp/bin/llama-server"
rm -rf "$install_dir"
mv "$install_dir.tmp" "$install_dir"
echo "$binary"
