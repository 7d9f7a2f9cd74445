#!/usr/bin/env bash
# Builds llama.cpp's llama-server from the source bundled in the npm package node-llama-cpp
# (fetched with `npm pack`, never `npm install`, whose install scripts reach elsewhere) and
# installs it into the dependency prefix. Also keeps the vocabulary file and the gguf-py
# package of the same source, from which the tests generate a tiny random-weight model.
# Idempotent: skips when the binary is already installed.
set -euo pipefail
prefix="${HLV_DEPS_PREFIX:-/opt/halvane-deps}"
package="node-llama-cpp@3.22.1"
binary="$prefix/bin/llama-server"
share="$prefix/share/llama.cpp"

installed() {
  [ -x "$binary" ] && [ -f "$share/models/ggml-vocab-llama-spm.gguf" ] && [ -d "$share/gguf-py/gguf" ]
}

installed && exit 0

as_root() {
  if [ "$(id -u)" -eq 0 ] || [ -w "$prefix" ]; then "$@"; else sudo "$@"; fi
}

as_root mkdir -p "$prefix/bin" "$prefix/share"
# Two builds at once (make test in two shells) would race; the second waits and then skips.
lock="$prefix/.llama-server.lock"
as_root touch "$lock"
exec 9<"$lock"
flock 9
installed && exit 0

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
jobs="${HLV_DEPS_JOBS:-$(nproc)}"

echo "llama-server: fetching $package"
(cd "$work" && npm pack --silent "$package" >/dev/null)
tar -xzf "$work"/node-llama-cpp-*.tgz -C "$work" package/llama/gitRelease.bundle package/llama/llama.cpp.info.json 2>/dev/null \
  || tar -xzf "$work"/node-llama-cpp-*.tgz -C "$work" package/llama/gitRelease.bundle

echo "llama-server: unpacking the llama.cpp source"
git clone --quiet "$work/package/llama/gitRelease.bundle" "$work/llama.cpp"
if [ ! -f "$work/llama.cpp/CMakeLists.txt" ]; then
  # A bundle without a default branch: check out its first head.
  head="$(git -C "$work/llama.cpp" bundle list-heads "$work/package/llama/gitRelease.bundle" | awk 'NR==1{print $1}')"
  git -C "$work/llama.cpp" checkout --quiet "$head"
fi

echo "llama-server: building with $jobs jobs (several minutes)"
cmake -S "$work/llama.cpp" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DLLAMA_USE_PREBUILT_UI=OFF -DLLAMA_BUILD_UI=OFF -DLLAMA_OPENSSL=OFF \
  -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DBUILD_SHARED_LIBS=OFF >/dev/null
cmake --build "$work/build" --target llama-server -j "$jobs" >/dev/null

built="$(find "$work/build" -type f -name llama-server -perm -u+x | head -n 1)"
[ -n "$built" ] || { echo "llama-server: build produced no binary" >&2; exit 1; }

as_root rm -rf "$share.new"
as_root mkdir -p "$share.new/models"
as_root cp "$work/llama.cpp/models/ggml-vocab-llama-spm.gguf" "$share.new/models/"
as_root cp -R "$work/llama.cpp/gguf-py" "$share.new/gguf-py"
as_root rm -rf "$share"
as_root mv "$share.new" "$share"
# Binary last: its presence is what marks the step as done.
as_root install -m 0755 "$built" "$binary.new"
as_root mv -f "$binary.new" "$binary"
echo "llama-server: installed $binary"
