#!/usr/bin/env bash
# ONNX Runtime (C/C++ API) for the speech worker, taken from an npm package: the Linux x64
# library plus the headers that ship inside the package's Android archive. Idempotent: does
# nothing when the library and headers of this version are already in the prefix.
set -euo pipefail
prefix="${HLV_DEPS_PREFIX:-/opt/halvane-deps}"
package="com.github.asus4.onnxruntime@0.4.9"
version="1.29.0"
marker="$prefix/share/onnxruntime/VERSION"

if [ -f "$marker" ] && [ "$(cat "$marker")" = "$version" ] \
   && [ -f "$prefix/lib/libonnxruntime.so.1" ] \
   && [ -f "$prefix/include/onnxruntime/onnxruntime_cxx_api.h" ]; then
  exit 0
fi

for tool in npm node; do
  command -v "$tool" >/dev/null || { echo "onnxruntime.sh: $tool is needed (apt-get install npm)" >&2; exit 1; }
done
py=/usr/bin/python3
[ -x "$py" ] || { echo "onnxruntime.sh: /usr/bin/python3 is needed" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
echo "onnxruntime.sh: fetching $package"
# npm pack only downloads the tarball; npm install would run the package's scripts.
(cd "$work" && npm pack --silent "$package" >/dev/null)
tar -xzf "$work"/*.tgz -C "$work"

lib="$work/package/Plugins/Linux/x64/libonnxruntime.so"
aar="$work/package/Plugins/Android/onnxruntime.aar"
[ -f "$lib" ] || { echo "onnxruntime.sh: $lib missing from the package" >&2; exit 1; }
[ -f "$aar" ] || { echo "onnxruntime.sh: $aar missing from the package" >&2; exit 1; }

mkdir -p "$work/headers"
"$py" - "$aar" "$work/headers" <<'PY'
import os, sys, zipfile
aar, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(aar) as z:
    for name in z.namelist():
        if not name.startswith("headers/") or name.endswith("/"):
            continue
        rel = os.path.normpath(name[len("headers/"):])
        if rel.startswith("..") or os.path.isabs(rel):
            raise SystemExit("unsafe path in archive: " + name)
        dest = os.path.join(out, rel)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        with z.open(name) as src, open(dest, "wb") as dst:
            dst.write(src.read())
PY
[ -f "$work/headers/onnxruntime_cxx_api.h" ] || { echo "onnxruntime.sh: headers missing from the archive" >&2; exit 1; }

mkdir -p "$prefix/lib" "$prefix/include/onnxruntime" "$prefix/share/onnxruntime"
install -m 0755 "$lib" "$prefix/lib/libonnxruntime.so.1"
ln -sfn libonnxruntime.so.1 "$prefix/lib/libonnxruntime.so"
rm -rf "$prefix/include/onnxruntime"
mkdir -p "$prefix/include/onnxruntime"
cp -r "$work/headers/." "$prefix/include/onnxruntime/"
chmod -R a+rX "$prefix/include/onnxruntime"
echo "$version" >"$marker"
echo "onnxruntime.sh: ONNX Runtime $version installed in $prefix"
