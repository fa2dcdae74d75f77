#!/usr/bin/env bash
# Installs the peers the benchmarks compare against (lexical engines, text splitters), pinned, into
# bench/.peers, which the benchmarks put on their import path; the project's .venv stays as set-up
# made it. Benchmarks only: neither set-up nor CI runs this.
set -euo pipefail
cd "$(dirname "$0")/.."
.venv/bin/python -m pip install -q --disable-pip-version-check --upgrade --target bench/.peers \
  tantivy==0.27.0 bm25s==0.3.16 PyStemmer==3.1.0 scipy==1.18.1 \
  semantic-text-splitter==0.33.1 langchain-text-splitters==1.2.0
