#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks use.
# Idempotent: when everything is present it only checks and returns.
#   scripts/install-deps.sh             build, test and benchmark packages
#   scripts/install-deps.sh --fuzz      also clang 16 with its sanitizer and libFuzzer runtime
#   scripts/install-deps.sh --lint      also clang-tidy 16 (the first Debian version that reads this
#                                       code: GCC 12's <expected> needs clang 16) and clang-format 16
#                                       for `make lint` and `make format`
#   scripts/install-deps.sh --tools     also the packages of the offline fixture generators and
#                                       the profiler (perf) used to find where time goes
set -euo pipefail

packages=(
  # toolchain (g++ brings the sanitizer runtimes of `make asan` and `make tsan`: libgcc-12-dev
  # depends on libasan8, libubsan1 and libtsan2)
  g++ cmake ninja-build pkg-config ccache mold make git
  # libraries of the agent
  libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev nlohmann-json3-dev
  # curl: the upload benchmark's reference client
  curl
  libsqlite3-dev sqlite3 libssl-dev libsodium-dev libicu-dev
  libarchive-dev libzstd-dev libzip-dev libxml2-dev libexpat1-dev
  libre2-dev libcli11-dev libfmt-dev
  # tests, fuzzing and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-websockets python3-aiohttp openssl zstd tar admesh lib3mf-dev zip unzip iproute2 procps
  # the OpenID Connect provider of the sign-in tests runs on Node
  nodejs
  # the slicing engine the slicer daemon drives
  prusa-slicer
)

for opt in "$@"; do
  case "$opt" in
    --fuzz) packages+=(clang-16 libclang-rt-16-dev) ;;
    --lint) packages+=(clang-tidy-16 clang-format-16) ;;
    --tools) packages+=(cargo librust-serde-json-dev librust-serde-derive-dev librust-chrono-dev librust-uuid-dev linux-perf
             python3-cryptography) ;;
    *) echo "unknown option: $opt" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -qq
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# npm comes with some Node packagings and apart in Debian's.
if ! command -v npm >/dev/null 2>&1; then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends npm
fi

# npm packages of the test peers, pinned by their lockfiles.
root=$(cd "$(dirname "$0")/.." && pwd)
for dir in tests/support/oidc-provider; do
  if [[ ! -d "$root/$dir/node_modules" || "$root/$dir/package-lock.json" -nt "$root/$dir/node_modules" ]]; then
    (cd "$root/$dir" && npm ci --no-audit --no-fund --loglevel=error && touch node_modules)
  fi
done
