# shellcheck shell=bash
# shellcheck disable=SC2034  # the names are for the scripts that source this
# Where things live, for every script: the repository, the cache folder and
# what the set-up scripts put there (downloads, builds and generated data go
# to the cache, never into the repository). Sourcing it again changes nothing.
#
# Read from outside the scripts as well: CMakeLists.txt takes GGML_VERSION
# from its line below (keep it one plain assignment), and the exported
# WORDWHIRL_CACHE reaches every program and tool a script starts;
# tools/unicode_tables/generate.py and bench/peer_onnx/run.mjs ask this file
# when started by hand, and the test and benchmark programs follow the same
# formula (engine/tests/fixture/cache_folder.h).

WORDWHIRL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

# $WORDWHIRL_CACHE when set, else wordwhirl/ in the user's cache folder.
export WORDWHIRL_CACHE="${WORDWHIRL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/wordwhirl}"
CACHE="$WORDWHIRL_CACHE"

# The ggml release the engine builds against: the one in the package that
# scripts/setup-deps fetches (change the two together). Its source is
# unpacked under src/; ggml-prefix names the install folder in use, which
# lib/ggml-build.bash names after the version, the processor and the options.
GGML_VERSION=0.29.0
GGML_SRC="$CACHE/src/ggml-$GGML_VERSION"
GGML_PREFIX_FILE="$CACHE/ggml-prefix"
# Debian unstable's Vulkan headers, which ggml's Vulkan backend needs.
VULKAN_HEADERS="$CACHE/vulkan-headers"

# What the real-weights checks compare the engine with (setup-realweights).
REALWEIGHTS="$CACHE/realweights"
# The Unicode Character Database of the engine's category table
# (setup-unicode-data).
UNICODE_DATA="$CACHE/unicode-data"
