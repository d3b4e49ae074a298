# Shared helpers of the scripts in this folder.

# Debian packages the builds and tests need; installed only when missing.
KELMO_APT_PACKAGES=(g++ cmake ninja-build libgtest-dev libgmock-dev)
# What the tests of the example programs drive them with: a real browser and a load balancer.
KELMO_EXAMPLE_APT_PACKAGES=(chromium chromium-driver haproxy)

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

ensure_apt_packages() {
  local missing=()
  for p in "$@"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing ${missing[*]}"
    as_root apt-get update -qq
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

ensure_build_tools() { ensure_apt_packages "${KELMO_APT_PACKAGES[@]}"; }

# An interpreter that really runs (a pyenv shim may exist and still refuse).
usable_python() { [ -n "$1" ] && "$1" -c "import sys" >/dev/null 2>&1; }

# The interpreter of a minor version: pyenv's own build first, then one on PATH.
pyenv_python() {
  local minor=$1 c
  for c in "$HOME/.pyenv/versions/$minor".*/bin/python"$minor" "$(command -v "python$minor")"; do
    if usable_python "$c"; then echo "$c"; return 0; fi
  done
  return 1
}

# The interpreter to use: the argument, else CPython 3.12, else python3.
pick_python() {
  local want=${1:-}
  if [ -n "$want" ]; then command -v "$want" || echo "$want"; return; fi
  pyenv_python 3.12 || command -v python3
}

make_venv() {
  local py=$1 venv=$2
  [ -x "$venv/bin/python" ] || "$py" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --upgrade pip
}
