#!/usr/bin/env bash
# Installs the Talvorin bundle this script belongs to for the current user,
# or removes that installation again. Needs no administrator rights: the
# bundle goes to $XDG_DATA_HOME/talvorin and stays the user's, so the program
# can update itself there.
#
#   Talvorin.app/Contents/Resources/install.sh               install or replace
#   ~/.local/share/talvorin/Talvorin.app/Contents/Resources/install.sh --uninstall [--purge]
#
# --uninstall removes the bundle, the menu entry, the icons and the AppStream
# metadata and keeps the user's data (the session, the page's storage);
# --purge removes those too, and the saved sign-in from the keyring.
set -euo pipefail

app_id=com.talvorin.desktop
die() {
  echo "install.sh: $*" >&2
  exit 1
}

mode=install purge=0
for argument in "$@"; do
  case $argument in
    --uninstall) mode=uninstall ;;
    --purge) purge=1 ;;
    -h | --help)
      sed -n '2,12s/^# \{0,1\}//p' "$0"
      exit 0
      ;;
    *) die "unknown argument '$argument' (expected --uninstall, --purge or --help)" ;;
  esac
done
[[ $purge -eq 0 || $mode == uninstall ]] || die "--purge goes with --uninstall"

resources=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
source_bundle=$(cd "$resources/../.." && pwd -P)
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
[[ $data_home == /* ]] || die "XDG_DATA_HOME must be an absolute path, got '$data_home'"
# A menu entry cannot start a program whose path holds these: launchers read
# a percent sign as the start of a field code whether or not it is quoted.
[[ $data_home != *[%$'\n']* ]] ||
  die "cannot install under '$data_home': a menu entry cannot start a program whose path contains '%' or a line break; set XDG_DATA_HOME to another folder"
install_dir=$data_home/talvorin
bundle=$install_dir/Talvorin.app
executable=$bundle/Contents/MacOS/talvorin
entry=$data_home/applications/$app_id.desktop
icons=$data_home/icons/hicolor
metainfo=$data_home/metainfo/$app_id.metainfo.xml

icon_links() {
  local size
  for size in 16 24 32 48 64 128 256 512; do
    printf '%s\n' "$icons/${size}x${size}/apps/$app_id.png"
  done
  printf '%s\n' "$icons/scalable/apps/$app_id.svg"
}

# The entry declares no MIME types, so the desktop database has nothing to
# learn from it; menus watch the applications folder themselves.
refresh_caches() {
  if command -v gtk-update-icon-cache >/dev/null && [[ -f $icons/index.theme ]]; then
    gtk-update-icon-cache -q -t -f "$icons" || true
  fi
  # Touching the theme folder makes icon loaders without a cache rescan it.
  [[ ! -d $icons ]] || touch "$icons"
  local rebuild
  for rebuild in kbuildsycoca6 kbuildsycoca5; do
    if command -v "$rebuild" >/dev/null; then
      "$rebuild" >/dev/null 2>&1 || true
      break
    fi
  done
}

# Quotes a path for a desktop entry's Exec key: the argument is quoted, the
# characters the desktop-entry format reserves inside quotes are escaped, and then
# the value is escaped once more as a desktop-entry string.
exec_quoted() {
  local path=$1 quoted
  quoted=$(printf '%s' "$path" | sed -e 's/[\\"`$]/\\&/g')
  quoted="\"$quoted\""
  printf '%s' "$quoted" | sed -e 's/\\/\\\\/g'
}

uninstall() {
  local link
  rm -f "$entry" "$metainfo"
  while read -r link; do
    rm -f "$link"
  done < <(icon_links)
  rm -rf "$bundle"
  find "$install_dir" -maxdepth 1 -name '.talvorin-*' -exec rm -rf {} + 2>/dev/null || true
  rmdir "$install_dir" 2>/dev/null || true
  if [[ $purge -eq 1 ]]; then
    rm -rf "$data_home/$app_id" "${XDG_CACHE_HOME:-$HOME/.cache}/$app_id"
    if command -v secret-tool >/dev/null; then
      secret-tool clear xdg:schema "$app_id.Token" service talvorin-auth 2>/dev/null || true
    fi
  fi
  refresh_caches
  echo "Talvorin is uninstalled.$([[ $purge -eq 1 ]] && echo " Its data is removed too." ||
    echo " Your data is kept; --uninstall --purge removes it.")"
}

install_bundle() {
  [[ -x $source_bundle/Contents/MacOS/talvorin && -f $source_bundle/Contents/Info.plist ]] ||
    die "$source_bundle is not a Talvorin bundle (no Contents/MacOS/talvorin next to Contents/Info.plist)"
  mkdir -p "$install_dir"
  if [[ $source_bundle != "$(cd "$install_dir" && pwd -P)/Talvorin.app" ]]; then
    # Copy beside the old bundle first, then swap, so that a failed copy
    # leaves the installed program as it was.
    local staged old
    staged=$(mktemp -d "$install_dir/.talvorin-install-XXXXXX")
    cp -R "$source_bundle" "$staged/Talvorin.app"
    chmod -R u+rwX,go+rX,go-w "$staged/Talvorin.app"
    if [[ -e $bundle ]]; then
      old=$(mktemp -d "$install_dir/.talvorin-old-XXXXXX")
      mv "$bundle" "$old/Talvorin.app"
      if ! mv "$staged/Talvorin.app" "$bundle"; then
        mv "$old/Talvorin.app" "$bundle"
        die "could not move the new bundle into $bundle; the old one is kept"
      fi
      rm -rf "$old"
    else
      mv "$staged/Talvorin.app" "$bundle"
    fi
    rmdir "$staged"
  fi

  # The icons and the metadata are links into the bundle, so an update that
  # brings new ones shows them without installing again.
  local size link
  for size in 16 24 32 48 64 128 256 512; do
    link=$icons/${size}x${size}/apps/$app_id.png
    mkdir -p "$(dirname "$link")"
    ln -sfn "$bundle/Contents/Resources/icons/hicolor/${size}x${size}/apps/$app_id.png" "$link"
  done
  mkdir -p "$icons/scalable/apps" "$(dirname "$metainfo")" "$(dirname "$entry")"
  ln -sfn "$bundle/Contents/Resources/icons/$app_id.svg" "$icons/scalable/apps/$app_id.svg"
  ln -sfn "$bundle/Contents/Resources/$app_id.metainfo.xml" "$metainfo"

  local temporary line
  temporary=$(mktemp "$entry.XXXXXX")
  while IFS= read -r line || [[ -n $line ]]; do
    case $line in
      Exec=*) line="Exec=$(exec_quoted "$executable")" ;;
      TryExec=*) line="TryExec=$(printf '%s' "$executable" | sed -e 's/\\/\\\\/g')" ;;
    esac
    printf '%s\n' "$line"
  done <"$bundle/Contents/Resources/$app_id.desktop" >"$temporary"
  chmod 0644 "$temporary"
  mv "$temporary" "$entry"
  refresh_caches
  echo "Talvorin is installed in $bundle and appears in the applications menu."
}

if [[ $mode == uninstall ]]; then uninstall; else install_bundle; fi
