#!/usr/bin/env bash
# Installs the Talvorin bundle this script belongs to for the current user,
# or removes that installation again. Needs no administrator rights: the
# bundle goes to $XDG_DATA_HOME/talvorin and stays the user's, so the program
# can update itself there.
#
#   Talvorin.app/Contents/Resources/install.sh               install or replace
#   ~/.local/share/talvorin/Talvorin.app/Contents/Resources/install.sh --uninstall [--purge]
#
# Installing first checks that the program starts here, and names the Debian
# packages to install when it does not. --uninstall removes the bundle, the
# menu entry, the icons and the AppStream metadata and keeps the user's data
# (the session, the page's storage); --purge removes those too, and the saved
# sign-in from the keyring.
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
      sed -n '2,14s/^# \{0,1\}//p' "$0"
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
launcher=$bundle/Contents/Resources/launch
staged=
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

# The keyring is reached through the program of this script's bundle: the
# desktops bring no tool of their own for it.
forget_sign_in() {
  local reason
  if ! reason=$("$source_bundle/Contents/MacOS/talvorin" --forget-sign-in 2>&1 >/dev/null); then
    {
      echo "install.sh: the saved sign-in could not be removed: ${reason:-the program gave no reason}"
      echo "Nothing is uninstalled. Try again where the keyring can be reached and unlocked"
      echo "(in your desktop session), or keep the sign-in and uninstall with --uninstall alone."
    } >&2
    exit 1
  fi
}

uninstall() {
  local link
  [[ $purge -eq 0 ]] || forget_sign_in
  rm -f "$entry" "$metainfo"
  while read -r link; do
    rm -f "$link"
  done < <(icon_links)
  rm -rf "$bundle"
  find "$install_dir" -maxdepth 1 -name '.talvorin-*' -exec rm -rf {} + 2>/dev/null || true
  rmdir "$install_dir" 2>/dev/null || true
  if [[ $purge -eq 1 ]]; then
    rm -rf "$data_home/$app_id" "${XDG_CACHE_HOME:-$HOME/.cache}/$app_id"
  fi
  refresh_caches
  echo "Talvorin is uninstalled.$([[ $purge -eq 1 ]] && echo " Its data and the saved sign-in are removed too." ||
    echo " Your data is kept; --uninstall --purge removes it.")"
}

# Refuses a program that cannot start here. Its own check loads every library
# it needs; the loader names one missing library per attempt, so ldd then
# lists them all, and the bundle's table names their Debian packages.
check_runtime() {
  local program=$1 table=$2 status=0 errors soname package
  errors=$(timeout 60 "$program" --check-runtime 2>&1 >/dev/null) || status=$?
  [[ $status -ne 0 ]] || return 0
  local missing=() packages=() unknown=()
  mapfile -t missing < <(ldd "$program" 2>/dev/null |
    awk '$2 == "=>" && $3 == "not" { print $1 }' | sort -u)
  ((${#missing[@]})) || die "the program failed its start-up check ($program --check-runtime" \
    "exited with status $status): ${errors:-no message}"$'\n'"Nothing is installed."
  for soname in "${missing[@]}"; do
    package=
    [[ ! -f $table ]] ||
      package=$(awk -v soname="$soname" '$1 == soname { print $2; exit }' "$table")
    if [[ -z $package ]]; then
      unknown+=("$soname")
    elif [[ " ${packages[*]} " != *" $package "* ]]; then
      packages+=("$package")
    fi
  done
  {
    echo "install.sh: Talvorin cannot start here: this system lacks the libraries ${missing[*]}."
    ((${#packages[@]} == 0)) ||
      printf 'Install the missing packages with:\nsudo apt install %s\n' "${packages[*]}"
    ((${#unknown[@]} == 0)) ||
      echo "No Debian package is known to provide ${unknown[*]}; install the one that does."
    echo "Nothing is installed; run this installer again afterwards."
  } >&2
  exit 1
}

# Missing pieces the program starts without.
warn_about_extras() {
  # A stock desktop's fallback font shows most Chinese text, not all of it.
  [[ -n $(fc-list :lang=zh-cn 2>/dev/null) ]] ||
    echo "install.sh: warning: no installed font covers simplified Chinese, so some of" \
      "Talvorin's text may show as empty boxes: sudo apt install fonts-noto-cjk" >&2
  [[ -x /usr/bin/pkexec ]] ||
    echo "install.sh: warning: pkexec is missing, which an installation for all users needs" \
      "to update itself: sudo apt install pkexec" >&2
}

install_bundle() {
  [[ -x $source_bundle/Contents/MacOS/talvorin && -f $source_bundle/Contents/Info.plist ]] ||
    die "$source_bundle is not a Talvorin bundle (no Contents/MacOS/talvorin next to Contents/Info.plist)"
  mkdir -p "$install_dir"
  if [[ $source_bundle == "$(cd "$install_dir" && pwd -P)/Talvorin.app" ]]; then
    check_runtime "$executable" "$bundle/Contents/Resources/runtime-packages"
  else
    # Copy beside the old bundle first, check it, then swap, so that a failed
    # copy or a program that cannot start leaves the installed one as it was.
    local old
    staged=$(mktemp -d "$install_dir/.talvorin-install-XXXXXX")
    # A refused bundle leaves no trace, not even the folder of a first install.
    trap 'rm -rf "$staged"; rmdir "$install_dir" 2>/dev/null || true' EXIT
    cp -R "$source_bundle" "$staged/Talvorin.app"
    chmod -R u+rwX,go+rX,go-w "$staged/Talvorin.app"
    check_runtime "$staged/Talvorin.app/Contents/MacOS/talvorin" \
      "$staged/Talvorin.app/Contents/Resources/runtime-packages"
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
      Exec=*) line="Exec=$(exec_quoted "$launcher")" ;;
      TryExec=*) line="TryExec=$(printf '%s' "$executable" | sed -e 's/\\/\\\\/g')" ;;
    esac
    printf '%s\n' "$line"
  done <"$bundle/Contents/Resources/$app_id.desktop" >"$temporary"
  chmod 0644 "$temporary"
  mv "$temporary" "$entry"
  refresh_caches
  echo "Talvorin is installed in $bundle and appears in the applications menu."
  warn_about_extras
}

if [[ $mode == uninstall ]]; then uninstall; else install_bundle; fi
