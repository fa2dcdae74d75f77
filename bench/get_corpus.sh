#!/usr/bin/env bash
# Installs the Debian documentation packages whose English text the benchmarks use as their corpus
# (run as root, or with sudo). Benchmarks only: neither set-up nor CI runs this.
set -euo pipefail
pkgs=(python3.11-doc python-django-doc perl-doc postgresql-doc-15 git-doc linux-doc-6.1 erlang-doc
      libboost1.74-doc debian-handbook openjdk-17-doc
      # the ingest benchmark's set
      rust-doc sqlite3-doc debian-reference-en python-scipy-doc libstdc++-12-doc
      # the judged sets' (bench/judged_sets.py; python3.11-doc and debian-reference-en above too)
      manpages manpages-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
