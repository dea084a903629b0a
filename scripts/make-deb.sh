#!/usr/bin/env bash
# Builds the Debian package skyvane_<version>_<arch>.deb from built binaries and the files in
# packaging/ and resources/.
#
#   scripts/make-deb.sh --skv PATH --zetoxd PATH --tarnbind PATH --exporter PATH --out DIR
#                       [--fast] [--no-lintian] [--version VERSION]
#
# --fast compresses lightly (for tests); without --no-lintian, lintian checks the package when
# it is installed and any error it reports fails the build. --version replaces the project's
# version (tests build an upgrade of the same files with it).
set -euo pipefail
umask 022

src="$(cd "$(dirname "$0")/.." && pwd)"
skv="" zetoxd="" tarnbind="" exporter="" out="" fast=0 lint=1 version=""
while [ $# -gt 0 ]; do
  case "$1" in
    --skv) skv="$2"; shift 2 ;;
    --zetoxd) zetoxd="$2"; shift 2 ;;
    --tarnbind) tarnbind="$2"; shift 2 ;;
    --exporter) exporter="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --fast) fast=1; shift ;;
    --no-lintian) lint=0; shift ;;
    --version) version="$2"; shift 2 ;;
    *) echo "make-deb: unknown argument $1" >&2; exit 2 ;;
  esac
done
for f in "$skv" "$zetoxd" "$tarnbind" "$exporter"; do
  if [ -z "$f" ] || [ ! -x "$f" ]; then
    echo "make-deb: give --skv, --zetoxd, --tarnbind and --exporter as built executables (missing: '$f')" >&2
    exit 2
  fi
done
[ -n "$out" ] || { echo "make-deb: give --out DIR" >&2; exit 2; }
mkdir -p "$out"

project_version="$(sed -n 's/^project(Skyvane VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")"
# The project's version is the one number of the program, the package and its changelog.
changelog_version="$(sed -n '1s/^skyvane (\([^)]*\)).*/\1/p' "$src/packaging/changelog")"
if [ "$changelog_version" != "$project_version" ]; then
  echo "make-deb: packaging/changelog starts with '$changelog_version', the project is '$project_version'" >&2
  exit 2
fi
[ -n "$version" ] || version="$project_version"
case "$version" in
  "" | *[!0-9A-Za-z.+~-]*) echo "make-deb: '$version' is not a package version" >&2; exit 2 ;;
esac
arch="$(dpkg --print-architecture)"
deb="$out/skyvane_${version}_${arch}.deb"
stage="$(mktemp -d "$out/.deb-stage.XXXXXX")"
trap 'rm -rf "$stage"' EXIT
pkg="$stage/skyvane"

# The program folder holds the program, its sample diagram list and its language files (the
# program finds them beside its own binary); their data lives in /usr/share.
install -d -m 0755 "$pkg"/DEBIAN "$pkg"/usr/bin "$pkg"/usr/sbin "$pkg"/usr/lib/skyvane \
  "$pkg"/usr/share/skyvane "$pkg"/lib/systemd/system "$pkg"/usr/share/applications \
  "$pkg"/usr/share/icons/hicolor/scalable/apps "$pkg"/usr/share/doc/skyvane \
  "$pkg"/usr/share/man/man1 "$pkg"/usr/share/man/man8 "$pkg"/usr/lib/tmpfiles.d
strip_into() {
  install -m 0755 "$1" "$2"
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$2"
}
strip_into "$skv" "$pkg/usr/lib/skyvane/skv"
strip_into "$zetoxd" "$pkg/usr/sbin/zetoxd"
strip_into "$tarnbind" "$pkg/usr/sbin/tarnbind"
strip_into "$exporter" "$pkg/usr/bin/skv-exporter"
ln -s ../lib/skyvane/skv "$pkg/usr/bin/skv"
for data in "$src"/resources/skv.dat "$src"/resources/skv2_*.int; do
  [ -f "$data" ] || continue
  name="$(basename "$data")"
  install -m 0644 "$data" "$pkg/usr/share/skyvane/$name"
  ln -s "../../share/skyvane/$name" "$pkg/usr/lib/skyvane/$name"
done
# The help pages: data in /usr/share, found through the program folder like the files above.
install -d -m 0755 "$pkg/usr/share/skyvane/help"
install -m 0644 "$src"/resources/help/*.html "$src"/resources/help/*.css "$pkg/usr/share/skyvane/help/"
ln -s ../../share/skyvane/help "$pkg/usr/lib/skyvane/help"
install -m 0644 "$src/packaging/zetox.service" "$pkg/lib/systemd/system/zetox.service"
# Installed, not enabled: an administrator who wants the metrics enables it (docs/fleet.md).
install -m 0644 "$src/packaging/skv-exporter.service" "$pkg/lib/systemd/system/skv-exporter.service"
install -m 0644 "$src/packaging/skyvane.tmpfiles" "$pkg/usr/lib/tmpfiles.d/skyvane.conf"
install -m 0644 "$src/packaging/skyvane.desktop" "$pkg/usr/share/applications/skyvane.desktop"
install -m 0644 "$src/resources/skyvane.svg" "$pkg/usr/share/icons/hicolor/scalable/apps/skyvane.svg"
install -m 0644 "$src/packaging/copyright" "$pkg/usr/share/doc/skyvane/copyright"
install -m 0644 "$src/docs/service.md" "$pkg/usr/share/doc/skyvane/service.md"
install -m 0644 "$src/docs/fleet.md" "$pkg/usr/share/doc/skyvane/fleet.md"
gzip -9n < "$src/packaging/changelog" > "$pkg/usr/share/doc/skyvane/changelog.gz"
for page in skv skv-exporter; do
  sed "1s/\"Skyvane [^\"]*\"/\"Skyvane $version\"/" "$src/packaging/man/$page.1" |
    gzip -9n > "$pkg/usr/share/man/man1/$page.1.gz"
done
for page in zetoxd tarnbind; do
  sed "1s/\"Skyvane [^\"]*\"/\"Skyvane $version\"/" "$src/packaging/man/$page.8" |
    gzip -9n > "$pkg/usr/share/man/man8/$page.8.gz"
done
chmod 0644 "$pkg"/usr/share/doc/skyvane/changelog.gz "$pkg"/usr/share/man/man*/*.gz
for script in postinst prerm postrm; do
  install -m 0755 "$src/packaging/$script" "$pkg/DEBIAN/$script"
done

# The libraries the binaries need, as dpkg-shlibdeps reads them.
mkdir -p "$stage/debian"
printf 'Source: skyvane\n\nPackage: skyvane\nArchitecture: any\n' > "$stage/debian/control"
depends="$(cd "$stage" && dpkg-shlibdeps -O -eskyvane/usr/lib/skyvane/skv \
  -eskyvane/usr/sbin/zetoxd -eskyvane/usr/sbin/tarnbind -eskyvane/usr/bin/skv-exporter 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')"
[ -n "$depends" ] || { echo "make-deb: dpkg-shlibdeps found no libraries" >&2; exit 1; }
size="$(du -k -s --apparent-size --exclude=DEBIAN "$pkg" | cut -f1)"
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" \
  -e "s/@DEPENDS@/$depends/" "$src/packaging/control.in" > "$pkg/DEBIAN/control"
(cd "$pkg" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | sort -z | xargs -0 md5sum) \
  > "$pkg/DEBIAN/md5sums"
chmod 0644 "$pkg/DEBIAN/control" "$pkg/DEBIAN/md5sums"

compress=(-Zxz -z9)
[ "$fast" = 1 ] && compress=(-Zgzip -z1)
dpkg-deb --root-owner-group "${compress[@]}" --build "$pkg" "$deb" > /dev/null
echo "make-deb: built $deb"

if [ "$lint" = 1 ]; then
  if command -v lintian > /dev/null; then
    lintian --fail-on error "$deb"
    echo "make-deb: lintian reports no error"
  else
    echo "make-deb: lintian is not installed; the package was not checked" >&2
  fi
fi
