# Shared by scripts/run, scripts/test and scripts/bench: installs what the build
# needs when it is missing, then configures and builds one flavour.
set -euo pipefail

CVT_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CVT_PACKAGES=(cmake ninja-build g++ pkg-config googletest libfabric-dev iproute2)

# Runs a set-up step with its output in LOG, shown only when the step fails,
# so that what the scripts print is the tests' own output.
cvt_quietly() {
  local log="$1"
  shift
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "failed: $* (log: $log)" >&2
    return 1
  fi
}

cvt_install_missing() {
  local missing=()
  local pkg
  for pkg in "${CVT_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  local log="${TMPDIR:-/tmp}/cvt-apt.log"
  cvt_quietly "$log" $sudo apt-get update -qq
  cvt_quietly "$log" $sudo env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# cvt_build FLAVOUR -> prints the build directory. FLAVOUR: default, asan, tsan.
# Every call configures with the options, so that a build directory made
# before an option existed, or with other values, takes them up.
cvt_build() {
  local flavour="$1" dir="$CVT_ROOT/build"
  local flags=(-DCVT_BUILD_TESTS=ON -DCVT_BUILD_BENCH=ON -DCVT_WERROR=ON)
  case "$flavour" in
    default) ;;
    asan) dir="$CVT_ROOT/build-asan"; flags+=(-DCVT_ASAN=ON) ;;
    tsan) dir="$CVT_ROOT/build-tsan"; flags+=(-DCVT_TSAN=ON) ;;
    *) echo "unknown build flavour '$flavour' (default, asan, tsan)" >&2; return 2 ;;
  esac
  mkdir -p "$dir"
  cvt_quietly "$dir/configure.log" cmake -S "$CVT_ROOT" -B "$dir" -G Ninja "${flags[@]}" || return 1
  cvt_quietly "$dir/build.log" cmake --build "$dir" || return 1
  echo "$dir"
}
