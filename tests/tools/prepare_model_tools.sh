#!/usr/bin/env bash
# Makes the real llama-server and the tiny test model that the model-server
# tests and benchmark run, and prints the variables that point the tests at
# them. Run it before the tests:
#
#   eval "$(tests/tools/prepare_model_tools.sh)"
#
# The first run builds llama-server (a few minutes); later runs reuse the cache.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cache_dir=${KVA_TEST_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kva-test-llama}
mkdir -p "$cache_dir"

server=$("$here/build_llama_server.sh")

model=$cache_dir/tiny-llama.gguf
if [[ ! -s $model || $here/make_tiny_gguf.py -nt $model ]]; then
    python3 "$here/make_tiny_gguf.py" "$model.tmp"
    mv "$model.tmp" "$model"
fi

printf 'export KVA_TEST_LLAMA_SERVER=%q\n' "$server"
printf 'export KVA_TEST_TINY_MODEL=%q\n' "$model"
# llama-server reads its thread count from here too. One thread: a tiny model
# gains nothing from more, and threads that spin waiting for each other turn
# an answer of a fraction of a second into seconds on a busy two-core machine.
printf 'export LLAMA_ARG_THREADS=1\n'
