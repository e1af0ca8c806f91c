# Helpers of the Windows dependency steps, on top of deps/lib.sh; sourced,
# never run. Each fetches one pinned artifact by name and exact version with
# the registry's own client and checks it against deps/lock.
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../debian-source.sh"

# The Windows prefix: everything the Windows build links or lays out.
WIN_PREFIX="$RAVIK_DEPS_CACHE/windows/prefix"
WIN_BLD="$RAVIK_DEPS_CACHE/windows/build"
mkdir -p "$WIN_PREFIX" "$WIN_BLD"

# pypi_win_fetch KEY FILE [pip options]: like pypi_fetch, for a wheel of
# another platform pinned under KEY ("pypi-win:NAME"); prints its path.
pypi_win_fetch() {
  local key="$1" file="$DL/$2" name ver sha req
  shift 2
  name="${key#*:}"
  ver="$(lock_field "$key" 2)"
  sha="$(lock_field "$key" 3)"
  if [ ! -f "$file" ] || [ "$(sha256_of "$file")" != "$sha" ]; then
    log "fetching PyPI package $name==$ver ($(basename "$file"))"
    rm -f "$file"
    req="$DL/.$name.win.req"
    printf '%s==%s --hash=sha256:%s\n' "$name" "$ver" "$sha" > "$req"
    python3 -m pip download --quiet --no-deps --no-cache-dir --require-hashes --only-binary=:all: \
      -d "$DL" -r "$req" "$@" >&2 || { rm -f "$req"; die "could not fetch $name==$ver from PyPI"; }
    rm -f "$req"
    [ -f "$file" ] || die "pip did not deliver $(basename "$file") for $name==$ver"
  fi
  verify "$file" "$key"
  printf '%s' "$file"
}

# deb_fetch PKG: downloads Debian's binary package PKG at the version pinned as
# "deb:PKG", checks it against deps/lock and prints its path.
deb_fetch() {
  local pkg="$1" ver file
  ver="$(lock_field "deb:$pkg" 2)"
  file="$DL/${pkg}_${ver#*:}_all.deb"
  if [ ! -f "$file" ] || [ "$(sha256_of "$file")" != "$(lock_field "deb:$pkg" 3)" ]; then
    log "fetching Debian package $pkg=$ver"
    rm -f "$DL/${pkg}_${ver#*:}_"*.deb
    (cd "$DL" && apt-get download -qq "$pkg=$ver" >&2) || die "could not fetch $pkg=$ver"
    file="$(ls "$DL/${pkg}_${ver#*:}_"*.deb | head -n 1)"
  fi
  verify "$file" "deb:$pkg"
  printf '%s' "$file"
}

# unzip_members ARCHIVE DEST MEMBER...: extracts the named members of a zip
# (a wheel) into DEST, keeping their paths.
unzip_members() {
  local archive="$1" dest="$2"
  shift 2
  python3 - "$archive" "$dest" "$@" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for n in sys.argv[3:]:
        z.extract(n, sys.argv[2])
PY
}
