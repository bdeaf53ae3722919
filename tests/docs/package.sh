#!/usr/bin/env bash
# Build the Debian package in a configured build folder and check it: its fields, the
# files it holds, the packaged binary, the compressed manual page and lintian's verdict.
# Usage: tests/docs/package.sh BUILD
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package check: $*" >&2; exit 1; }

rm -f "$build"/vurn_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
version=$("$build/vurn" '/?' </dev/null | sed -n 's/^Switches for VURN \([^\r]*\)\r$/\1/p')
arch=$(dpkg --print-architecture)
deb="$build/vurn_${version}_${arch}.deb"
[ -f "$deb" ] || fail "no $deb"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = vurn ] || fail "package name $(field Package)"
[ "$(field Version)" = "$version" ] || fail "version $(field Version), the help screen says $version"
[ "$(field Architecture)" = "$arch" ] || fail "architecture $(field Architecture)"
field Depends | grep -q 'libc6 (>= ' || fail "dependencies not found by dpkg-shlibdeps: $(field Depends)"

dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort > "$work/files"
cat > "$work/want" <<'EOF'
./usr/bin/vurn
./usr/share/doc/vurn/README.md
./usr/share/doc/vurn/changelog.gz
./usr/share/doc/vurn/copyright
./usr/share/doc/vurn/examples/memo.txt
./usr/share/doc/vurn/examples/names.txt
./usr/share/doc/vurn/examples/padded.txt
./usr/share/doc/vurn/examples/parts.txt
./usr/share/man/man1/vurn.1.gz
EOF
diff -u "$work/want" "$work/files" || fail "the package holds other files"

dpkg-deb -x "$deb" "$work/root"
"$work/root/usr/bin/vurn" '/?' </dev/null | grep -q "^Switches for VURN $version" \
    || fail "the packaged binary does not show its help screen"
file "$work/root/usr/share/man/man1/vurn.1.gz" | grep -q 'max compression' \
    || fail "the manual page is not compressed with gzip -9"
mandoc -Tlint "$work/root/usr/share/man/man1/vurn.1.gz" || fail "mandoc finds fault with the manual page"
lintian --fail-on error,warning "$deb" || fail "lintian finds fault with the package"
echo "package check: $(basename "$deb") passed"
