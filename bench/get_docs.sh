#!/usr/bin/env bash
# Installs the Debian documentation packages whose text bench_ingest.py ingests (HTML manuals and
# API references: over 100,000 chunks in all). Only the benchmark needs them, so set-up does not
# install them. Run as root or with sudo; prints how many text files each package provides.
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(rust-doc python3.11-doc libboost1.74-doc postgresql-doc-15 git-doc sqlite3-doc
          debian-reference-en python-scipy-doc libstdc++-12-doc erlang-doc)

missing=()
for pkg in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
for pkg in "${PACKAGES[@]}"; do
  printf '%s: %s text files\n' "$pkg" "$(dpkg -L "$pkg" | grep -cE '\.(html?|txt|md)$')"
done
