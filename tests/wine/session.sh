#!/bin/sh
# One Wine session for the tests of a Windows build: a fresh prefix and one persistent
# wineserver, so that each start of a test program under Wine costs tens of
# milliseconds instead of most of a second, and the end of both.
#
#   session.sh start PREFIX          make PREFIX afresh, keep a wineserver running on it
#   session.sh stop PREFIX           end that wineserver and every Wine process it serves
#   session.sh run PREFIX CMD...     start, run CMD with WINEPREFIX=PREFIX, stop; CMD's code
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
export WINEPREFIX="$prefix" WINEDEBUG=-all

stop() {
    [ -d "$prefix" ] || return 0
    "$wineserver" -k 2>/dev/null || true
    "$wineserver" -w 2>/dev/null || true
}

start() {
    stop
    if [ -d "$prefix" ]; then
        # Only an empty folder or a Wine prefix is ever removed.
        if [ -n "$(ls -A "$prefix")" ] && [ ! -f "$prefix/system.reg" ] && [ ! -f "$prefix/.update-timestamp" ]; then
            echo "$0: $prefix holds files and is not a Wine prefix: left alone" >&2
            exit 1
        fi
        rm -rf "$prefix"
    fi
    mkdir -p "$prefix"
    # The server and the services that the prefix's start leaves running outlive this
    # script: they must not hold its output open (ctest would wait for them). The prefix
    # is made under the persistent server, and no Mono or Gecko is fetched for it.
    "$wineserver" -p </dev/null >/dev/null 2>&1
    WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" wineboot.exe -i </dev/null >/dev/null 2>&1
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
        "$@" || code=$?
        exit $code
        ;;
    *) usage ;;
esac
