#!/bin/sh
# One Wine session for the tests of a Windows build: a fresh prefix and one persistent
# wineserver, so that each start of a test program under Wine costs tens of
# milliseconds instead of most of a second, and the end of both.
#
#   session.sh start PREFIX          make PREFIX afresh, keep a wineserver running on it
#   session.sh stop PREFIX           end that wineserver and every Wine process it serves
#   session.sh run PREFIX CMD...     start, run CMD with WINEPREFIX=PREFIX, stop; CMD's code
#
# Run as root, the session also makes PREFIX-nobody, owned by the unprivileged user
# (65534) with a wineserver of that user's own, for the runs the tests make as that
# user (Wine runs a prefix only for its owner); VURN_WINE_NOBODY=0 leaves it out, and
# so does a build folder that the user cannot reach (a checkout in a folder of mode
# 0700): the tests that would run as that user then skip with that reason.
#
# Each prefix keeps a desktop on Wine's null display driver for the whole session (a
# notepad window, in a session of its own, holds it): Wine's console needs one to take
# a key from a terminal, and a desktop made at the first key loses that key.
#
# VURN_WINE names the Wine loader (default /usr/lib/wine/wine64); its wineserver sits
# beside it. The server is ended with `wineserver -k`, never by a signal: Wine's
# services would outlive it and slow down every later start.
set -eu

usage() { echo "usage: $0 start|stop PREFIX | run PREFIX COMMAND..." >&2; exit 2; }
[ $# -ge 2 ] || usage
action=$1 prefix=$2
shift 2
case $prefix in
    /?*/?*) ;;
    *) echo "$0: PREFIX must be an absolute path below a folder: $prefix" >&2; exit 2 ;;
esac
wine=${VURN_WINE:-/usr/lib/wine/wine64}
wineserver=$(dirname "$wine")/wineserver
export WINEDEBUG=-all
nobody=65534

# Wine starts without address randomisation where the host allows it: Debian's Wine
# has no preloader, and a randomised start now and then ends 1 before it runs anything
# (see cmake/mingw-w64-x86_64.cmake).
fixed=
if setarch x86_64 -R true 2>/dev/null; then fixed="setarch x86_64 -R"; fi

# as WHO PREFIX COMMAND...: COMMAND with WINEPREFIX=PREFIX, as root (me) or as nobody.
as() {
    who=$1 where=$2
    shift 2
    if [ "$who" = me ]; then
        WINEPREFIX="$where" $fixed "$@"
    else
        setpriv --reuid=$nobody --regid=$nobody --clear-groups env WINEPREFIX="$where" $fixed "$@"
    fi
}

with_nobody() {
    [ "${VURN_WINE_NOBODY:-1}" != 0 ] && [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null 2>&1 &&
        setpriv --reuid=$nobody --regid=$nobody --clear-groups test -x "$(dirname "$prefix")"
}

stop_one() {
    [ -d "$2" ] || return 0
    as "$1" "$2" "$wineserver" -k 2>/dev/null || true
    as "$1" "$2" "$wineserver" -w 2>/dev/null || true
}

stop() {
    stop_one me "$prefix"
    if with_nobody; then stop_one nobody "$prefix-nobody"; fi
}

start_one() {
    who=$1 where=$2
    if [ -d "$where" ]; then
        # Only an empty folder or a Wine prefix is ever removed.
        if [ -n "$(ls -A "$where")" ] && [ ! -f "$where/system.reg" ] && [ ! -f "$where/.update-timestamp" ]; then
            echo "$0: $where holds files and is not a Wine prefix: left alone" >&2
            exit 1
        fi
        rm -rf "$where"
    fi
    mkdir -p "$where"
    [ "$who" = me ] || chown $nobody:$nobody "$where"
    # The server and the services that the prefix's start leaves running outlive this
    # script: they must not hold its output open (ctest would wait for them). The prefix
    # is made under the persistent server, and no Mono or Gecko is fetched for it.
    as "$who" "$where" "$wineserver" -p </dev/null >/dev/null 2>&1
    as "$who" "$where" env WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" wineboot.exe -i </dev/null >/dev/null 2>&1
    # The null display driver, then a fresh start of the server so that the prefix's
    # desktop takes it; a window of notepad's keeps that desktop for the session.
    as "$who" "$where" "$wine" reg.exe add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f \
        </dev/null >/dev/null 2>&1
    stop_one "$who" "$where"
    as "$who" "$where" "$wineserver" -p </dev/null >/dev/null 2>&1
    # setsid -f: no shell of this script waits for it (and holds the caller's output open).
    as "$who" "$where" setsid -f "$wine" notepad.exe </dev/null >/dev/null 2>&1
    # Only once its desktop is up: a program started before would start that desktop's
    # process itself, which would hold the program's output open for the session.
    tries=0
    until desktop_up "$where"; do
        tries=$((tries + 1))
        if [ $tries -ge 300 ]; then
            echo "$0: no desktop in $where after 30 s: going on" >&2
            break
        fi
        sleep 0.1
    done
}

# desktop_up PREFIX: the desktop's process (explorer.exe /desktop) of PREFIX runs.
desktop_up() {
    for proc in /proc/[0-9]*; do
        words=$(tr '\0' ' ' 2>/dev/null <"$proc/cmdline") || continue
        case $words in *'\explorer.exe /desktop '*) ;; *) continue ;; esac
        tr '\0' '\n' 2>/dev/null <"$proc/environ" | grep -qxF "WINEPREFIX=$1" && return 0
    done
    return 1
}

start() {
    stop
    if with_nobody; then
        start_one nobody "$prefix-nobody" &
        other=$!
        start_one me "$prefix"
        wait $other
    else
        start_one me "$prefix"
    fi
}

case $action in
    start) [ $# -eq 0 ] || usage; start ;;
    stop) [ $# -eq 0 ] || usage; stop ;;
    run)
        [ $# -ge 1 ] || usage
        start
        trap stop EXIT
        trap 'exit 130' INT TERM
        code=0
        WINEPREFIX="$prefix" "$@" || code=$?
        exit $code
        ;;
    *) usage ;;
esac
