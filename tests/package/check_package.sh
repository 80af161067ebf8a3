#!/usr/bin/env bash
# Checks the Debian package that scripts/package built: lintian finds no error, the desktop
# entry, the AppStream metainfo and the polkit action are valid and point at the installed
# programs (the action at the card writer), and the package installs, runs and removes cleanly in
# a root of its own, whether or not this machine has it installed.
#
# usage: tests/package/check_package.sh build/package/varnok-flasher_VERSION_ARCH.deb
set -euo pipefail
deb=$(realpath "$1")
package=varnok-flasher
app_id=com.morvane.varnokflasher
version=$(dpkg-deb --field "$deb" Version)

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

echo "-- lintian"
lintian --fail-on error --info "$deb" || fail "lintian reports errors"

echo "-- the package's files"
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb --extract "$deb" "$unpacked"
for file in \
  usr/bin/varnok-flasher usr/bin/varnok-flasher-cli usr/libexec/varnok-flasher/varnok-flasher-writer \
  usr/share/applications/$app_id.desktop usr/share/metainfo/$app_id.metainfo.xml \
  usr/share/polkit-1/actions/$app_id.policy \
  usr/share/icons/hicolor/scalable/apps/$app_id.svg \
  usr/share/icons/hicolor/{16x16,24x24,32x32,48x48,64x64,128x128,256x256}/apps/$app_id.png \
  usr/share/man/man1/varnok-flasher.1.gz usr/share/man/man1/varnok-flasher-cli.1.gz \
  usr/share/bash-completion/completions/varnok-flasher-cli \
  usr/share/doc/$package/copyright; do
  [ -f "$unpacked/$file" ] || fail "the package has no /$file"
done
depends=$(dpkg-deb --field "$deb" Depends)
for needed in libwebkit2gtk-4.1 libcurl mtools pkexec; do
  [[ $depends == *"$needed"* ]] || fail "Depends lacks $needed: $depends"
done

echo "-- desktop entry, metainfo and polkit action"
desktop-file-validate "$unpacked/usr/share/applications/$app_id.desktop" ||
  fail "desktop-file-validate"
appstreamcli validate --no-net "$unpacked/usr/share/metainfo/$app_id.metainfo.xml" ||
  fail "appstreamcli validate"
policy=$unpacked/usr/share/polkit-1/actions/$app_id.policy
xmllint --noout --dtdvalid /usr/share/polkit-1/policyconfig-1.dtd "$policy" ||
  fail "the polkit action does not follow polkit's DTD"
# pkexec picks the action by the exact path it runs: the card writer, never the window.
writer=/usr/libexec/varnok-flasher/varnok-flasher-writer
grep -q "<annotate key=\"org.freedesktop.policykit.exec.path\">$writer</annotate>" "$policy" ||
  fail "the polkit action does not name $writer"
if grep -q 'exec.path">/usr/bin/' "$policy"; then
  fail "the polkit action lets a program on the PATH run as root"
fi
grep -q '<message>.*Varnok Flasher.*</message>' "$policy" || fail "the dialog text does not name the program"

echo "-- install, run, remove"
# Into a root of its own with its own package database, so that the check neither needs nor
# touches an installation of this machine (the package has no maintainer scripts to run there).
# The programs run from there on this machine's libraries.
private=$(mktemp -d)
trap 'rm -rf "$unpacked" "$private" "$private.log"' EXIT
mkdir -p "$private/var/lib/dpkg/info" "$private/var/lib/dpkg/updates"
touch "$private/var/lib/dpkg/status" "$private/var/lib/dpkg/available"
# What it depends on is this machine's to satisfy: a simulated install here says so.
dpkg --dry-run -i "$deb" >"$private.log" 2>&1 ||
  fail "the package would not install on this machine: $(tail -n 5 "$private.log")"
in_private() {
  dpkg --root="$private" --force-depends "$@" >"$private.log" 2>&1 || {
    cat "$private.log" >&2
    return 1
  }
}
in_private -i "$deb" || fail "dpkg cannot install the package"
installed=$(dpkg-query --admindir="$private/var/lib/dpkg" -L "$package")
answer=$("$private/usr/bin/varnok-flasher-cli" --version)
[ "$answer" = "varnok-flasher-cli $version" ] || fail "varnok-flasher-cli --version said: $answer"
answer=$(env -u DISPLAY -u WAYLAND_DISPLAY "$private/usr/bin/varnok-flasher" --version)
[ "$answer" = "varnok-flasher $version" ] || fail "varnok-flasher --version said: $answer"
desktop-file-validate "$private/usr/share/applications/$app_id.desktop" ||
  fail "installed desktop entry"
appstreamcli validate --no-net "$private/usr/share/metainfo/$app_id.metainfo.xml" ||
  fail "installed metainfo"
in_private --purge "$package" || fail "dpkg cannot remove the package"
if dpkg-query --admindir="$private/var/lib/dpkg" -W -f='${Status}' "$package" 2>/dev/null |
  grep -q "installed"; then
  fail "$package is still installed after dpkg --purge"
fi
left=()
while IFS= read -r path; do
  # Folders such as /usr/bin stay; every file of the package must be gone.
  if [ -e "$private$path" ] && [ ! -d "$private$path" ]; then left+=("$path"); fi
done <<<"$installed"
((${#left[@]} == 0)) || fail "left behind after removal: ${left[*]}"
echo "package checks passed: $(basename "$deb")"
