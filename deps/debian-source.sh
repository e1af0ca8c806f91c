# Debian 12's source packages, for the steps that build one; sourced after
# lib.sh, never run.

# deb-src is not configured on a stock image: this list adds it (the same file
# for every step that needs a source). Without the key that debian.sources
# names for the same archive, apt refuses the whole list.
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
# as "deb-src:PKG" into $SRC/PKG-VERSION/source, VERSION without its epoch
# (make stops at a colon in a path), and prints that folder; the caller
# removes its parent when done. apt checks every file against the signed
# index, the .dsc is checked against deps/lock, and dpkg-source checks the
# other files against the .dsc on every unpacking. Debian's patches are
# applied, as Debian builds it.
deb_src_fetch() {
  local pkg="$1" ver dir dl dsc
  ver="$(lock_field "deb-src:$pkg" 2)"
  dir="$SRC/$pkg-${ver#*:}"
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
