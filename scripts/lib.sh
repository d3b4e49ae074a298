# Shared helpers of the scripts in this folder.

# Debian packages the builds and tests need; installed only when missing.
KELMO_APT_PACKAGES=(g++ cmake ninja-build libgtest-dev libgmock-dev)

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

# The interpreter to use: the argument, else python3.12 (on PATH or under pyenv), else python3.
pick_python() {
  local want=${1:-}
  if [ -n "$want" ]; then command -v "$want" || echo "$want"; return; fi
  for c in python3.12 "$HOME/.pyenv/versions/3.12"*/bin/python3.12; do
    if command -v "$c" >/dev/null 2>&1; then command -v "$c"; return; fi
  done
  command -v python3
}

# The pyenv interpreter of a minor version, if there is one.
pyenv_python() {
  local minor=$1
  for c in "$HOME/.pyenv/versions/$minor".*/bin/python"$minor"; do
    [ -x "$c" ] && { echo "$c"; return 0; }
  done
  command -v "python$minor" 2>/dev/null
}

make_venv() {
  local py=$1 venv=$2
  [ -x "$venv/bin/python" ] || "$py" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --upgrade pip
}
