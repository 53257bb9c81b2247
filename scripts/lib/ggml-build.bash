# shellcheck shell=bash
# Sourced by scripts/setup-deps and bench/compare-ggml-builds: how ggml is
# configured, built and installed into the cache. Expects the ggml source and
# the Vulkan headers to be in place (GGML_SRC and VULKAN_HEADERS of
# paths.bash).
# shellcheck source=paths.bash
source "$(dirname "${BASH_SOURCE[0]}")/paths.bash"

# ggml is built natively for this processor, with the CPU and Vulkan
# backends compiled in.
GGML_BASE_OPTIONS=(
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_RPATH='$ORIGIN' -DBUILD_SHARED_LIBS=ON
  -DGGML_BUILD_TESTS=OFF -DGGML_BUILD_EXAMPLES=OFF -DGGML_NATIVE=ON
  -DGGML_VULKAN=ON
)

# The kernel and thread-pool choices that measured fastest with
# bench/compare-ggml-builds; the other candidates it compares are listed
# there.
GGML_SPEED_OPTIONS=(-DGGML_LLAMAFILE=ON -DGGML_OPENMP=ON)

# A digest of the processor's feature flags, so a cache never serves another
# CPU.
ggml_cpu_key() { grep -m1 '^flags' /proc/cpuinfo | sha256sum | cut -c1-12; }

# The install folder for a build with the given speed options. The name
# carries a digest of the processor and of the options, so a build with other
# options never replaces one in use.
ggml_prefix_for() {
  local options_key
  options_key=$(printf '%s\n' "${GGML_BASE_OPTIONS[@]}" "$@" | sha256sum | cut -c1-8)
  echo "$CACHE/ggml-$GGML_VERSION-$(ggml_cpu_key)-$options_key"
}

# Builds ggml with the given speed options into ggml_prefix_for of them,
# unless it is complete there already; prints the prefix. The build folder
# and its logs sit beside the prefix.
build_ggml_with() {
  local prefix
  prefix=$(ggml_prefix_for "$@")
  if [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    return
  fi
  # Each step checks its own result: callers may run this where a failure
  # would not stop the script, and a failed build must never look complete.
  cp "$WORDWHIRL_ROOT/cmake/ggml.pc.in" "$GGML_SRC/ggml.pc.in" || return 1
  cmake -S "$GGML_SRC" -B "$prefix.build" -G Ninja -DCMAKE_INSTALL_PREFIX="$prefix" \
    "${GGML_BASE_OPTIONS[@]}" -DVulkan_INCLUDE_DIR="$VULKAN_HEADERS/usr/include" "$@" \
    > "$prefix.configure.log" || return 1
  cmake --build "$prefix.build" -j "${GGML_BUILD_JOBS:-$(nproc)}" > "$prefix.build.log" || return 1
  cmake --install "$prefix.build" > /dev/null || return 1
  touch "$prefix/.complete"
  echo "$prefix"
}
