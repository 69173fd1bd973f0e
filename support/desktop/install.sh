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
# Messages are in Chinese where the seller's desktop is; commands, paths and
# library names stay as they are in either language.
case ${LC_ALL:-${LC_MESSAGES:-${LANG:-}}} in
  zh*) chinese=1 ;;
  *) chinese=0 ;;
esac
# in_language ENGLISH CHINESE: the text for the seller's language.
in_language() {
  if ((chinese)); then printf '%s' "$2"; else printf '%s' "$1"; fi
}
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
    *) die "$(in_language "unknown argument '$argument' (expected --uninstall, --purge or --help)" \
      "不认识的参数 '$argument' (可用 --uninstall, --purge 或 --help)")" ;;
  esac
done
[[ $purge -eq 0 || $mode == uninstall ]] ||
  die "$(in_language "--purge goes with --uninstall" "--purge 要和 --uninstall 一起用")"

resources=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
source_bundle=$(cd "$resources/../.." && pwd -P)
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
[[ $data_home == /* ]] || die "$(in_language "XDG_DATA_HOME must be an absolute path, got '$data_home'" \
  "XDG_DATA_HOME 必须是绝对路径, 现在是 '$data_home'")"
# A menu entry cannot start a program whose path holds these: launchers read
# a percent sign as the start of a field code whether or not it is quoted.
[[ $data_home != *[%$'\n']* ]] ||
  die "$(in_language "cannot install under '$data_home': a menu entry cannot start a program whose path contains '%' or a line break; set XDG_DATA_HOME to another folder" \
    "不能安装到 '$data_home': 路径里有 '%' 或换行的程序无法从菜单启动; 请把 XDG_DATA_HOME 设为别的文件夹")"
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
      in_language "install.sh: the saved sign-in could not be removed: ${reason:-the program gave no reason}
Nothing is uninstalled. Try again where the keyring can be reached and unlocked
(in your desktop session), or keep the sign-in and uninstall with --uninstall alone.
" "install.sh: 保存的登录信息没能删除: ${reason:-程序没有说明原因}
什么都没有卸载. 请在能打开并解锁密钥环的地方 (桌面会话里) 再试,
或者保留登录信息, 只用 --uninstall 卸载.
"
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
  if ((purge)); then
    in_language "Talvorin is uninstalled. Its data and the saved sign-in are removed too.
" "泊舟狸已卸载, 它的数据和保存的登录信息也已删除.
"
  else
    in_language "Talvorin is uninstalled. Your data is kept; --uninstall --purge removes it.
" "泊舟狸已卸载. 你的数据还在; 用 --uninstall --purge 可以一并删除.
"
  fi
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
  ((${#missing[@]})) || die "$(in_language "the program failed its start-up check ($program --check-runtime exited with status $status): ${errors:-no message}
Nothing is installed." "程序没有通过启动检查 ($program --check-runtime 以状态 $status 结束): ${errors:-没有消息}
什么都没有安装.")"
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
    in_language "install.sh: Talvorin cannot start here: this system lacks the libraries ${missing[*]}.
" "install.sh: 泊舟狸在这台电脑上无法启动: 系统缺少这些库: ${missing[*]}.
"
    ((${#packages[@]} == 0)) ||
      printf '%s\nsudo apt install %s\n' "$(in_language "Install the missing packages with:" \
        "用这条命令安装缺少的软件包:")" "${packages[*]}"
    ((${#unknown[@]} == 0)) ||
      in_language "No Debian package is known to provide ${unknown[*]}; install the one that does.
" "不知道哪个 Debian 软件包提供 ${unknown[*]}, 请安装提供它的软件包.
"
    in_language "Nothing is installed; run this installer again afterwards.
" "什么都没有安装; 装好后请再运行一次这个安装程序.
"
  } >&2
  exit 1
}

# Missing pieces the program starts without.
warn_about_extras() {
  # A stock desktop's fallback font shows most Chinese text, not all of it.
  [[ -n $(fc-list :lang=zh-cn 2>/dev/null) ]] ||
    in_language "install.sh: warning: no installed font covers simplified Chinese, so some of Talvorin's text may show as empty boxes: sudo apt install fonts-noto-cjk
" "install.sh: 提醒: 系统里没有覆盖简体中文的字体, 泊舟狸的部分文字可能显示成空框: sudo apt install fonts-noto-cjk
" >&2
  [[ -x /usr/bin/pkexec ]] ||
    in_language "install.sh: warning: pkexec is missing, which an installation for all users needs to update itself: sudo apt install pkexec
" "install.sh: 提醒: 系统里没有 pkexec, 为所有用户安装的泊舟狸要靠它自动更新: sudo apt install pkexec
" >&2
}

install_bundle() {
  [[ -x $source_bundle/Contents/MacOS/talvorin && -f $source_bundle/Contents/Info.plist ]] ||
    die "$(in_language "$source_bundle is not a Talvorin bundle (no Contents/MacOS/talvorin next to Contents/Info.plist)" \
      "$source_bundle 不是泊舟狸的程序包 (Contents/Info.plist 旁边没有 Contents/MacOS/talvorin)")"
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
        die "$(in_language "could not move the new bundle into $bundle; the old one is kept" \
          "没能把新的程序包放到 $bundle; 旧的保留不变")"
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
  in_language "Talvorin is installed in $bundle and appears in the applications menu.
" "泊舟狸已安装到 $bundle, 可以在应用程序菜单里找到.
"
  warn_about_extras
}

if [[ $mode == uninstall ]]; then uninstall; else install_bundle; fi
