# Sourced by the build scripts: makes sure the Debian packages the build needs are there,
# installing them when this shell may (root, or sudo), else saying exactly what to run.
kovrant_packages="cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev libpng-dev"
# The Python package and its tests (KOVRANT_BUILD_PYTHON).
python_packages="python3-dev pybind11-dev python3-numpy python3-pytest python3-dask python3-distributed python3-tqdm python3-zarr python3-numcodecs"

ensure_packages() {
    local missing=()
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing missing packages: ${missing[*]}" >&2
    if [ "$(id -u)" -eq 0 ]; then
        apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    elif command -v sudo >/dev/null 2>&1; then
        sudo apt-get update -qq && sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    else
        echo "Please install them first:  apt-get install ${missing[*]}" >&2
        return 1
    fi
}
