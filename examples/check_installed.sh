#!/usr/bin/env bash
# Installs a build of libCVTransport into a scratch prefix, builds the
# examples against it through find_package and through pkg-config, and runs
# each build's server and client against each other, once with host memory and
# once with GPU memory. Any step that fails fails the whole.
#
#   check_installed.sh BUILD_DIR LIBDIR GENERATOR CUDA_RUNTIME [CUDA_FLAGS...]
#
# LIBDIR is the build's CMAKE_INSTALL_LIBDIR, CUDA_RUNTIME the runtime it uses
# (STANDIN or REAL); with the real one, CUDA_FLAGS are what a compiler needs to
# build and link against it, which pkg-config does not know.
set -euo pipefail

if [ $# -lt 4 ]; then
  echo "usage: $0 BUILD_DIR LIBDIR GENERATOR CUDA_RUNTIME [CUDA_FLAGS...]" >&2
  exit 2
fi
build_dir="$1" libdir="$2" generator="$3" cuda_runtime="$4"
shift 4
real_cuda_flags=("$@")
examples="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cxx="${CXX:-c++}"
# Longest a server or client may take; each step inside is bounded by the
# library's own limits well before this.
run_limit_s=60

scratch="$(mktemp -d "${TMPDIR:-/tmp}/cvt-examples.XXXXXX")"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

prefix="$scratch/prefix"
echo "== install into $prefix"
cmake --install "$build_dir" --prefix "$prefix"

# The public headers, too, must stay quiet under a consumer's strict flags.
strict_flags=(-Wall -Wextra -Wpedantic -Werror)

echo "== build with find_package"
cmake -S "$examples" -B "$scratch/find_package" -G "$generator" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="${strict_flags[*]}"
cmake --build "$scratch/find_package"

echo "== build with pkg-config"
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
if [ "$cuda_runtime" = STANDIN ]; then
  read -r -a cuda_flags <<<"$(pkg-config --cflags --libs cvtransport-cuda-standin)"
else
  cuda_flags=("${real_cuda_flags[@]}")
fi
read -r -a transport_flags <<<"$(pkg-config --cflags --libs cvtransport)"
# The prefix is no system directory: the programs are told where to find the
# library at run time.
rpath="-Wl,-rpath,$(pkg-config --variable=libdir cvtransport)"
mkdir -p "$scratch/pkg-config"
"$cxx" -std=c++17 "${strict_flags[@]}" "$examples/cvt_example_server.cpp" \
  -o "$scratch/pkg-config/cvt_example_server" "${transport_flags[@]}" "$rpath"
"$cxx" -std=c++17 "${strict_flags[@]}" "$examples/cvt_example_client.cpp" \
  -o "$scratch/pkg-config/cvt_example_client" "${transport_flags[@]}" "${cuda_flags[@]}" "$rpath"

# run_pair DIR [CLIENT_FLAGS...]: a server on a free port, its client, both
# to exit 0.
run_pair() {
  local dir="$1"
  shift
  local server_out="$scratch/server.out"
  timeout "$run_limit_s" "$dir/cvt_example_server" 0 >"$server_out" &
  server_pid=$!
  local port="" tries
  for ((tries = 0; tries < 10 * run_limit_s; tries++)); do
    port="$(sed -n 's/^listening on port \([0-9][0-9]*\)$/\1/p' "$server_out")"
    [ -n "$port" ] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    echo "the server did not start listening" >&2
    return 1
  fi
  local client_status=0 server_status=0
  timeout "$run_limit_s" "$dir/cvt_example_client" localhost "$port" "$@" || client_status=$?
  wait "$server_pid" || server_status=$?
  server_pid=""
  cat "$server_out"
  if [ "$client_status" -ne 0 ] || [ "$server_status" -ne 0 ]; then
    echo "client exited with $client_status, server with $server_status" >&2
    return 1
  fi
}

for build in find_package pkg-config; do
  echo "== run the $build build with host memory"
  run_pair "$scratch/$build"
  echo "== run the $build build with GPU memory"
  run_pair "$scratch/$build" --gpu
done
echo "== all passed"
