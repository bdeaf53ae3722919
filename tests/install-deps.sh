#!/bin/sh
# shellcheck disable=SC2086  # file patterns and package lists are split on purpose
# Install the Debian packages that building and testing VURN need and that are missing.
#
#   tests/install-deps.sh                  every package of the list below
#   tests/install-deps.sh NAME...          only these: a package of the list by its name,
#                                          or any package as NAME=FILE (FILE may be a pattern)
#
# A package counts as missing when a file that it installs is not there, so one that
# dpkg still lists but whose files are gone is installed again. apt-get runs as root,
# or through sudo for another user.
set -eu

# package, then the files that show it is there (patterns allowed)
list='
cmake           /usr/bin/cmake
make            /usr/bin/make
g++             /usr/bin/g++
libgtest-dev    /usr/include/gtest/gtest.h /usr/lib/*/libgtest.a /usr/lib/*/libgtest_main.a /usr/lib/*/cmake/GTest/GTestConfig.cmake
googletest      /usr/src/googletest/CMakeLists.txt
python3         /usr/bin/python3 /usr/lib/python3.*/unittest/__init__.py
python3-pyte    /usr/lib/python3/dist-packages/pyte/__init__.py
mandoc          /usr/bin/mandoc
util-linux      /usr/bin/setpriv
mount           /bin/mount
e2fsprogs       /sbin/mkfs.ext4 /usr/bin/chattr
'
me='install-deps'

case ${1:-} in
-h|--help)
    sed -n '3,11s/^# \{0,1\}//p' "$0"
    exit 0 ;;
esac

rows() {
    if [ $# -eq 0 ]; then
        printf '%s\n' "$list" | sed '/^$/d'
        return
    fi
    for arg; do
        case $arg in
        *=*) printf '%s %s\n' "${arg%%=*}" "${arg#*=}" ;;
        *)   printf '%s\n' "$list" | awk -v name="$arg" '$1 == name { print; found = 1 } END { exit !found }' ||
                 { echo "$me: $arg is not in the list: give it as $arg=FILE" >&2; exit 1; } ;;
        esac
    done
}

exists() { [ -e "$1" ]; }   # called with a pattern unquoted: its first match, or itself

# Every file of a row present? Prints the first one that is not.
first_gone() {
    for pattern; do
        exists $pattern || { printf '%s\n' "$pattern"; return; }
    done
}

registered() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q ' installed$'; }

table=$(rows "$@")
install='' reinstall=''
while read -r package files; do
    gone=$(first_gone $files)
    [ -n "$gone" ] || continue
    if command -v dpkg-query >/dev/null && registered "$package"; then
        echo "$me: $package is installed but $gone is gone: reinstalling it"
        reinstall="$reinstall $package"
    else
        echo "$me: $package is missing ($gone)"
        install="$install $package"
    fi
done <<EOF
$table
EOF

packages="$install$reinstall"
if [ -z "$packages" ]; then
    echo "$me: every package is there"
    exit 0
fi
if ! command -v apt-get >/dev/null; then
    echo "$me: no apt-get on this machine: install these with its own package tool:$packages" >&2
    exit 1
fi
if [ "$(id -u)" -eq 0 ]; then
    as_root=
elif command -v sudo >/dev/null; then
    as_root=sudo
else
    # Nothing can be installed from here: the user is told what to run as root.
    {
        echo "$me: installing these needs root, and there is no sudo; as root, run:"
        echo "  apt-get update && apt-get install -y${reinstall:+ --reinstall}$packages"
        echo "$me: VURN itself builds without them, with CMake and a C++20 compiler alone (no unit tests then)"
    } >&2
    exit 1
fi

$as_root apt-get update -qq
$as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ${reinstall:+--reinstall} $packages

still=0
while read -r package files; do
    gone=$(first_gone $files)
    [ -z "$gone" ] || { echo "$me: $package is installed but $gone is still missing" >&2; still=1; }
done <<EOF
$table
EOF
exit $still
