# Shared helpers of the scripts in this folder.

# Debian packages the builds and tests need; installed only when missing.
KELMO_APT_PACKAGES=(g++ cmake ninja-build libgtest-dev libgmock-dev)
# What the servers' tests drive them with: a real browser, a load balancer, and a database
# server for the store of games.
KELMO_SERVER_APT_PACKAGES=(chromium chromium-driver haproxy postgresql)

# The header comment of a script (the lines between its first line and `set -euo pipefail`),
# which says what it does and how it is called.
script_usage() { sed -n '2,/^set -euo/p' "$1" | sed '$d; s/^# \{0,1\}//'; }

# take_args SCRIPT MAX "$@": answers -h/--help with the script's usage and exits; refuses any
# other option, or more than MAX arguments, with the usage on stderr and status 2.
take_args() {
  local script=$1 max=$2 arg
  shift 2
  for arg in "$@"; do
    case "$arg" in
      -h | --help) script_usage "$script"; exit 0 ;;
      -*) echo "$(basename "$script"): unknown option $arg" >&2; script_usage "$script" >&2; exit 2 ;;
    esac
  done
  if [ $# -gt "$max" ]; then
    echo "$(basename "$script"): at most $max argument(s)" >&2
    script_usage "$script" >&2
    exit 2
  fi
}

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

ensure_apt_packages() {
  local missing=()
  for p in "$@"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing ${missing[*]}"
    # Another apt-get (an unattended upgrade, a parallel script) may hold the lock: wait for it.
    as_root apt-get -o DPkg::Lock::Timeout=600 update -qq
    DEBIAN_FRONTEND=noninteractive as_root apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
      "${missing[@]}" >/dev/null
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

# The interpreter to use: the argument, else CPython 3.12, else python3. A bare pythonX.Y that
# does not run (a pyenv shim of a version not selected) is looked up as pyenv_python does.
pick_python() {
  local want=${1:-}
  if [ -n "$want" ]; then
    if ! usable_python "$want" && [[ $want =~ ^python([0-9]+\.[0-9]+)$ ]]; then
      pyenv_python "${BASH_REMATCH[1]}" && return
    fi
    command -v "$want" || echo "$want"
    return
  fi
  pyenv_python 3.12 || command -v python3
}

# Which interpreter a python is, seen through any venv: its base installation and exact version.
python_identity() { "$1" -c 'import sys; print(sys.base_prefix, sys.version)' 2>/dev/null; }

# make_venv PY VENV: makes VENV from PY, and makes it anew when it was made from another
# interpreter or its interpreter no longer runs, so that no venv outlives a change of PYTHON.
make_venv() {
  local py=$1 venv=$2 want
  want=$(python_identity "$py") || { echo "error: the interpreter $py does not run" >&2; return 1; }
  if [ -e "$venv" ] && [ "$(python_identity "$venv/bin/python")" != "$want" ]; then
    # Only ever delete what is plainly a venv: VENV may name any folder.
    [ -f "$venv/pyvenv.cfg" ] || { echo "error: $venv exists and is not a venv" >&2; return 1; }
    echo "== $venv was made with another interpreter: making it anew with $py"
    rm -rf "$venv"
  fi
  if ! [ -x "$venv/bin/python" ]; then
    "$py" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip
  fi
}

# The oldest CPython the package supports, as pyproject.toml states it.
kelmo_min_python() { sed -n 's/^requires-python *= *">=\([0-9.]*\)".*/\1/p' pyproject.toml; }

# A hash of everything the module is built from; an install is current while this is unchanged.
kelmo_source_hash() {
  find CMakeLists.txt pyproject.toml src stubs -type f -print0 | LC_ALL=C sort -z |
    xargs -0 sha256sum | sha256sum | cut -d' ' -f1
}

# ensure_kelmo PY VENV [EXTRA...]: VENV made from PY, holding kelmo built from this tree with the
# given extras. It builds and installs only when the tree's sources differ from those of the last
# install (recorded in VENV after it succeeded) or an extra is missing, and refuses an interpreter
# older than the package supports before it touches VENV.
ensure_kelmo() {
  local py=$1 venv=$2 min version hash stamp extras old_hash="" old_extras=""
  shift 2
  min=$(kelmo_min_python)
  min=${min:-3}
  version=$("$py" -c 'import sys; print(sys.version.split()[0])' 2>/dev/null) ||
    { echo "error: the interpreter $py does not run" >&2; return 1; }
  if ! "$py" -c "import sys; sys.exit(sys.version_info < tuple(map(int, '$min'.split('.'))))"; then
    echo "error: kelmo needs CPython $min or newer, and $py is $version;" \
      "set PYTHON to a supported interpreter" >&2
    return 1
  fi
  make_venv "$py" "$venv"
  stamp=$venv/.kelmo-installed
  hash=$(kelmo_source_hash)
  if [ -f "$stamp" ]; then
    old_hash=$(sed -n 1p "$stamp")
    old_extras=$(sed -n 2p "$stamp")
  fi
  # Extras once installed stay installed, so the record keeps them across reinstalls.
  extras=$(printf '%s\n' ${old_extras//,/ } "$@" | sed '/^$/d' | LC_ALL=C sort -u | paste -sd, -)
  if [ "$hash" = "$old_hash" ] && [ "$extras" = "$old_extras" ] &&
    "$venv/bin/python" -I -c "import kelmo" 2>/dev/null; then
    echo "== kelmo: up to date in $venv (Python $version)"
  else
    echo "== kelmo: building and installing for Python $version into $venv"
    ensure_apt_packages g++ cmake ninja-build
    rm -f "$stamp"
    "$venv/bin/pip" install -q ".${extras:+[$extras]}"
    printf '%s\n%s\n' "$hash" "$extras" >"$stamp"
  fi
  # The suites' rules model comes with the test extra.
  case ",$extras," in *,test,*) ensure_testing "$venv" ;; esac
}

# ensure_testing VENV: the test support package (testing/) installed into VENV, again only when
# its sources changed.
ensure_testing() {
  local venv=$1 stamp=$1/.kelmo-testing-installed hash
  hash=$(tree_hash testing)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$hash" ] &&
    "$venv/bin/python" -I -c "import kelmo_testing" 2>/dev/null; then
    return 0
  fi
  rm -f "$stamp"
  "$venv/bin/pip" install -q ./testing
  printf '%s\n' "$hash" >"$stamp"
}

# tree_hash DIR...: a hash of every file under the folders, for install records.
tree_hash() {
  find "$@" -type f -not -path '*/__pycache__/*' -not -name '*.pyc' -print0 | LC_ALL=C sort -z |
    xargs -0 sha256sum | sha256sum | cut -d' ' -f1
}

# ensure_server PY VENV [EXTRA...]: kelmo as ensure_kelmo installs it, then the servers (server/,
# with the given extras) into VENV, again only when their sources changed since the last install.
# The extra "test" also brings the test support package.
ensure_server() {
  local py=$1 venv=$2 stamp hash extras old_hash="" old_extras=""
  shift 2
  stamp=$venv/.kelmo-server-installed
  if [ -f "$stamp" ]; then
    old_hash=$(sed -n 1p "$stamp")
    old_extras=$(sed -n 2p "$stamp")
  fi
  # As for kelmo, extras once installed stay installed.
  extras=$(printf '%s\n' ${old_extras//,/ } "$@" | sed '/^$/d' | LC_ALL=C sort -u | paste -sd, -)
  case ",$extras," in
    *,test,*) ensure_kelmo "$py" "$venv" test ;;
    *) ensure_kelmo "$py" "$venv" ;;
  esac
  hash=$(tree_hash server/src server/pyproject.toml server/README.md)
  if [ "$hash" = "$old_hash" ] && [ "$extras" = "$old_extras" ] &&
    "$venv/bin/python" -I -c "import kelmo_server" 2>/dev/null; then
    return 0
  fi
  echo "== kelmo-server: installing into $venv"
  rm -f "$stamp"
  "$venv/bin/pip" install -q "./server${extras:+[$extras]}"
  printf '%s\n%s\n' "$hash" "$extras" >"$stamp"
}
