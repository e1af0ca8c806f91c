# Helpers of the Windows dependency steps, on top of deps/lib.sh; sourced,
# never run. Each fetches one pinned artifact by name and exact version with
# the registry's own client and checks it against deps/lock.
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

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

# Debian 12's source packages. deb-src is not configured on a stock image:
# this list adds it (the same file for every step that needs a source).
# Without the key that debian.sources names for the same archive, apt refuses
# the whole list.
DEB_SRC_LIST=/etc/apt/sources.list.d/ravik-deb-src.list
ensure_deb_src() {
  local key=/usr/share/keyrings/debian-archive-keyring.gpg
  if [ ! -f "$DEB_SRC_LIST" ]; then
    log "adding Debian 12's source archive ($DEB_SRC_LIST)"
    printf 'deb-src [signed-by=%s] http://deb.debian.org/debian bookworm main\n' "$key" \
      | as_root tee "$DEB_SRC_LIST" > /dev/null
    as_root apt-get update -qq
  elif ! apt-cache showsrc --only-source "$1" 2>/dev/null | grep -q '^Package:'; then
    as_root apt-get update -qq
  fi
}

# deb_src_fetch PKG: unpacks Debian's source package PKG at the version pinned
# as "deb-src:PKG" into $SRC/windows/PKG-VERSION/source (apt checks every file
# against the signed index; the .dsc is checked against deps/lock, and
# dpkg-source checks the other files against the .dsc on every unpacking) and
# prints that folder; the caller removes its parent when done. Debian's
# patches are applied, as Debian builds it.
deb_src_fetch() {
  local pkg="$1" ver dir dl dsc
  ver="$(lock_field "deb-src:$pkg" 2)"
  dir="$SRC/windows/$pkg-$ver"
  dl="$DL/deb-src/$pkg-$ver"
  dsc="$dl/${pkg}_${ver#*:}.dsc"
  if [ ! -f "$dsc" ] || [ "$(sha256_of "$dsc")" != "$(lock_field "deb-src:$pkg" 3)" ]; then
    ensure_deb_src "$pkg"
    log "fetching Debian source package $pkg=$ver"
    rm -rf "$dl"; mkdir -p "$dl"
    (cd "$dl" && apt-get source --download-only -qq "$pkg=$ver" >&2) || die "could not fetch the source of $pkg=$ver"
  fi
  verify "$dsc" "deb-src:$pkg"
  rm -rf "$dir"; mkdir -p "$dir"
  dpkg-source -x "$dsc" "$dir/source" > /dev/null 2>&1 || die "could not unpack $dsc"
  printf '%s' "$dir/source"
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
