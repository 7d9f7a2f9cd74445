#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12. Idempotent: each step
# checks first and skips what is already there. Run as root or with sudo available.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export HLV_DEPS_PREFIX="${HLV_DEPS_PREFIX:-/opt/halvane-deps}"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# --- Debian packages (listed once, in apt-packages.txt) ---------------------------------
mapfile -t wanted < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$here/apt-packages.txt")
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  # Another install may hold the package lock; wait for it instead of failing.
  as_root apt-get -o DPkg::Lock::Timeout=900 update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
    --no-install-recommends "${missing[@]}"
fi

# --- npm, for the dependencies below (Debian's, unless the machine already has one) -------
if ! command -v npm >/dev/null 2>&1; then
  as_root apt-get -o DPkg::Lock::Timeout=900 update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq npm
fi

# --- Dependencies from npm packages (one script each, in deps/) -------------------------
for step in "$here"/deps/*.sh; do
  [ -e "$step" ] || continue
  bash "$step"
done
