#!/usr/bin/env bash
# Build the Debian package in a build folder configured with -DVURN_DEB_BUILDFLAGS=ON
# and check it: its fields, the files it holds, the packaged binary, the compressed
# manual page and lintian's verdict at every level.
# Usage: tests/docs/package.sh BUILD
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package check: $*" >&2; exit 1; }

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
[ "$(cache VURN_DEB_BUILDFLAGS)" = ON ] \
    || fail "$build is not configured with -DVURN_DEB_BUILDFLAGS=ON (the distribution's flags)"

rm -f "$build"/vurn_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
version=$("$build/vurn" '/?' </dev/null | sed -n 's/^Switches for VURN \([^\r]*\)\r$/\1/p')
revision=$(cache VURN_DEB_REVISION)
arch=$(dpkg --print-architecture)
deb="$build/vurn_${version}-${revision}_${arch}.deb"
[ -f "$deb" ] || fail "no $deb"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = vurn ] || fail "package name $(field Package)"
[ "$(field Version)" = "$version-$revision" ] \
    || fail "version $(field Version), the help screen says $version, the revision is $revision"
[ "$(field Architecture)" = "$arch" ] || fail "architecture $(field Architecture)"
field Depends | grep -q 'libc6 (>= ' || fail "dependencies not found by dpkg-shlibdeps: $(field Depends)"

dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort > "$work/files"
cat > "$work/want" <<'EOF'
./usr/bin/vurn
./usr/share/doc/vurn/README.md
./usr/share/doc/vurn/changelog.Debian.gz
./usr/share/doc/vurn/copyright
./usr/share/doc/vurn/examples/data/towns.txt
./usr/share/doc/vurn/examples/fruit.txt
./usr/share/doc/vurn/examples/memo.txt
./usr/share/doc/vurn/examples/names.txt
./usr/share/doc/vurn/examples/padded.txt
./usr/share/doc/vurn/examples/parts.txt
./usr/share/man/man1/vurn.1.gz
EOF
diff -u "$work/want" "$work/files" || fail "the package holds other files"

dpkg-deb -x "$deb" "$work/root"
"$work/root/usr/bin/vurn" '/?' </dev/null > "$work/help"
grep -q "^Switches for VURN $version" "$work/help" || fail "the packaged binary does not show its help screen"
file "$work/root/usr/share/man/man1/vurn.1.gz" | grep -q 'max compression' \
    || fail "the manual page is not compressed with gzip -9"
mandoc -Tlint -Wstyle "$work/root/usr/share/man/man1/vurn.1.gz" || fail "mandoc finds fault with the manual page"
zcat "$work/root/usr/share/doc/vurn/changelog.Debian.gz" | sed -n 1p | grep -qF "vurn ($version-$revision) " \
    || fail "the changelog's first entry is not $version-$revision"

# Lintian at every level, pedantic and informational tags included. A tag that stays is
# named here with the reason it stays; any other fails the check.
allowed=(
    # The package is built by the project itself, not uploaded to Debian: there is no
    # "intent to package" bug for its first changelog entry to close.
    initial-upload-closes-no-bugs
)
lintian --pedantic -I --fail-on none "$deb" > "$work/lintian" 2> >(grep -v 'with root privileges' >&2) \
    || fail "lintian could not check the package"
cat "$work/lintian"
unexpected=$(awk '$2 == "vurn:" || $2 == "vurn" { print $3 }' "$work/lintian" | sort -u \
    | grep -vxF -f <(printf '%s\n' "${allowed[@]}") || true)
[ -z "$unexpected" ] || fail "lintian reports tags no reason is given for: $unexpected"
echo "package check: $(basename "$deb") passed"
