# Shared helpers for the dependency scripts; sourced, never run.
# Everything fetched or built lives under $RAVIK_DEPS_CACHE; nothing lands in the tree.
set -euo pipefail

DEPS_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
LOCK="$DEPS_DIR/lock"
RAVIK_DEPS_CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/ravik-deps"
DL="$RAVIK_DEPS_CACHE/downloads"
SRC="$RAVIK_DEPS_CACHE/src"
BLD="$RAVIK_DEPS_CACHE/build"
PREFIX="$RAVIK_DEPS_CACHE/prefix"
STAMPS="$RAVIK_DEPS_CACHE/stamps"
JOBS="$(nproc 2>/dev/null || echo 2)"
mkdir -p "$DL" "$SRC" "$BLD" "$PREFIX" "$STAMPS"
# The registry clients keep their own caches inside ours, so an empty cache
# folder really means starting from nothing.
export npm_config_cache="$RAVIK_DEPS_CACHE/npm"
export PIP_CACHE_DIR="$RAVIK_DEPS_CACHE/pip"
export CARGO_HOME="$RAVIK_DEPS_CACHE/cargo"

log() { printf '[deps] %s\n' "$*" >&2; }
die() { printf '[deps] error: %s\n' "$*" >&2; exit 1; }

# Runs a command as root: directly when we are root, else through sudo.
as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

# lock_field KEY COLUMN: COLUMN 2 is the version, 3 the sha256.
lock_field() {
  local v
  v="$(awk -v k="$1" -v c="$2" '$1 == k { print $c; exit }' "$LOCK")"
  [ -n "$v" ] || die "no entry '$1' in $LOCK"
  printf '%s' "$v"
}

sha256_of() { sha256sum "$1" | cut -d' ' -f1; }

# verify FILE KEY: the file must match the lock's digest for KEY.
verify() {
  local want got
  want="$(lock_field "$2" 3)"
  got="$(sha256_of "$1")"
  [ "$got" = "$want" ] || die "$1: sha256 $got, but $LOCK pins $2 at $want"
}

# A step is skipped when its stamp holds the same key as now; the key is a
# digest over everything the step depends on (lock lines, scripts, options).
step_key() { printf '%s\n' "$@" | sha256sum | cut -d' ' -f1; }
step_done() { [ -f "$STAMPS/$1" ] && [ "$(cat "$STAMPS/$1")" = "$2" ]; }
step_mark() { printf '%s' "$2" > "$STAMPS/$1"; }

# Digest of the lock lines and scripts a step reads, so editing them reruns it.
inputs_key() {
  local parts=() k
  for k in "$@"; do
    if [ -f "$k" ]; then parts+=("$(sha256_of "$k")"); else parts+=("$(grep -E "^$k[[:space:]]" "$LOCK")"); fi
  done
  step_key "${parts[@]}" "$(sha256_of "$DEPS_DIR/lib.sh")"
}

# npm_fetch NAME: downloads NAME@version into $DL (unless a verified copy is
# there) and prints the tarball's path.
npm_fetch() {
  local name="$1" ver file
  ver="$(lock_field "npm:$name" 2)"
  file="$DL/${name//\//-}-$ver.tgz"
  if [ ! -f "$file" ] || [ "$(sha256_of "$file")" != "$(lock_field "npm:$name" 3)" ]; then
    log "fetching npm package $name@$ver"
    command -v npm >/dev/null || die "npm is missing (run deps/system)"
    rm -f "$file"
    (cd "$DL" && npm pack --silent "$name@$ver" --pack-destination "$DL" >/dev/null)
  fi
  verify "$file" "npm:$name"
  printf '%s' "$file"
}

# pypi_fetch NAME FILE [pip options]: downloads FILE of the pinned NAME into
# $DL (unless a verified copy is there) and prints its path; pip itself also
# checks the pinned hash. pip keeps no second copy in its cache: some of
# these files are large.
pypi_fetch() {
  local name="$1" file="$DL/$2" ver sha req
  shift 2
  ver="$(lock_field "pypi:$name" 2)"
  sha="$(lock_field "pypi:$name" 3)"
  if [ ! -f "$file" ] || [ "$(sha256_of "$file")" != "$sha" ]; then
    log "fetching PyPI package $name==$ver"
    rm -f "$file"
    req="$DL/.$name.req"
    printf '%s==%s --hash=sha256:%s\n' "$name" "$ver" "$sha" > "$req"
    python3 -m pip download --quiet --no-deps --no-cache-dir --require-hashes -d "$DL" -r "$req" "$@" >&2 \
      || { rm -f "$req"; die "could not fetch $name==$ver from PyPI"; }
    rm -f "$req"
    [ -f "$file" ] || die "pip did not deliver $(basename "$file") for $name==$ver"
  fi
  verify "$file" "pypi:$name"
  printf '%s' "$file"
}
