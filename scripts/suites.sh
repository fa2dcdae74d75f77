# Sourced by scripts/test and scripts/sanitize. run_suites VENV BUILD_ROOT [pytest args...] runs the
# GoogleTest suite of the core found under BUILD_ROOT, then pytest for the Python contract with
# VENV's Python, started with the environment assignments of the array python_env when it is set.
# Returns non-zero when any test fails or when the C++ suite holds no tests (pytest fails on its
# own when it collects none). Both suites run with their temporary folder (TMPDIR) under a path
# that is not ASCII, as users' paths are: a fresh folder named tmp-Bücher-☃-… inside the one given.
run_suites() {
  local venv=$1 build_root=$2
  shift 2
  local status=0 bin count tmp
  bin=$(ls -t "$build_root"/*/vesk_core_tests 2>/dev/null | head -n 1 || true)
  if [ -z "$bin" ]; then
    echo "[test] C++ test binary not found under $build_root/" >&2
    return 1
  fi
  count=$("$bin" --gtest_list_tests | grep -c '^  ' || true)
  if [ "$count" -eq 0 ]; then
    echo "[test] the C++ suite holds no tests" >&2
    return 1
  fi
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/tmp-Bücher-☃-XXXXXX")
  export TMPDIR=$tmp
  echo "[test] C++ core: $count tests"
  "$bin" --gtest_brief=1 || status=1

  echo "[test] Python contract"
  env ${python_env[@]+"${python_env[@]}"} "$venv/bin/python" -m pytest -q "$@" || status=1
  rm -rf "$tmp"
  return $status
}
