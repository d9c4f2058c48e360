# Shared by scripts/run, scripts/test and scripts/bench: installs what the build
# needs when it is missing, then configures and builds one flavour.
set -euo pipefail

CVT_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CVT_PACKAGES=(cmake ninja-build g++ pkg-config googletest libfabric-dev iproute2)

cvt_install_missing() {
  local missing=()
  local pkg
  for pkg in "${CVT_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# cvt_build FLAVOUR -> prints the build directory. FLAVOUR: default, asan, tsan.
cvt_build() {
  local flavour="$1" dir="$CVT_ROOT/build" flags=()
  case "$flavour" in
    default) ;;
    asan) dir="$CVT_ROOT/build-asan"; flags=(-DCVT_ASAN=ON) ;;
    tsan) dir="$CVT_ROOT/build-tsan"; flags=(-DCVT_TSAN=ON) ;;
    *) echo "unknown build flavour '$flavour' (default, asan, tsan)" >&2; return 2 ;;
  esac
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$CVT_ROOT" -B "$dir" -G Ninja "${flags[@]}" >&2
  fi
  cmake --build "$dir" >&2
  echo "$dir"
}
