#!/usr/bin/env bash
# Builds the release files (tools/release), or takes those in DIRECTORY
# (made by tools/release or tools/reproducible --keep), and checks them the
# way users get them (root only, since it installs into the system):
#   - SHA256SUMS lists every release file, and each checks;
#   - the .deb for amd64, arm64, armhf and riscv64: named and labelled by
#     its architecture, Depends naming the C library only; lintian reports
#     no error or warning on them and on the source package;
#   - the amd64 .deb: dpkg -i installs it; the installed /usr/bin/Velmorix
#     converts a real image; `man Velmorix` shows the manual; dpkg -r
#     removes every file it installed;
#   - the other .debs, unpacked: their Velmorix converts a real image under
#     qemu-user;
#   - each .tar.gz: its bin/Velmorix is static (each .deb's is dynamic)
#     and converts a real image (qemu-user);
#   - each .tar.gz on an older system than any build machine's, Debian 11
#     (bullseye, C library 2.31; a .deb needs 2.36 or later): unpacked
#     there by its own tar, its bin/Velmorix converts a real image, natively
#     for amd64, under qemu-user for the others; the amd64 .deb's
#     executable does not start there (the check can tell);
#   - the Windows .zip: its Velmorix.exe converts a real image under Wine;
#     the .msi holds the zip's Velmorix.exe, manual and licence (installing
#     it under Wine is the windows.installer test of the windows preset).
# Expected images are assembled from slices of the source
# (tests/support/velmorix_images.py).
# Debian 11 is made by debootstrap (--variant=minbase) from the Debian
# archive apt uses here (as tools/fresh-machine takes it); its packages,
# about 46 MB, are downloaded once and kept in build/old-system/. Without
# debootstrap or the archive that part is skipped with the reason, but
# fails where CI=true.
#   tests/package/test_packages.sh [DIRECTORY]
set -euo pipefail
given=
if [ $# -gt 0 ]; then given=$(realpath -- "$1"); fi
cd "$(dirname "$0")/../.."
root=$PWD

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing a package needs root" >&2
  exit 0
fi

work=$(mktemp -d /tmp/velmorix-package-test.XXXXXX)
cleanup() {
  dpkg -r velmorix >/dev/null 2>&1 || true
  if [ -n "${WINEPREFIX:-}" ]; then wineserver -k 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo; echo "== $*"; }

# A random source image and its expected conversion.
PYTHONPATH="$root/tests/support" PYTHONDONTWRITEBYTECODE=1 python3 - "$work" <<'PYTHON'
import os, sys
from velmorix_images import SOURCE_SIZE, expected_target
work = sys.argv[1]
source = os.urandom(SOURCE_SIZE)
open(os.path.join(work, "source.bin"), "wb").write(source)
open(os.path.join(work, "expected.bin"), "wb").write(expected_target(source))
PYTHON

# Runs CONVERTER... on a fresh copy of the source in a fresh directory
# under $runs and checks status, stdout and the files left.
runs=$work
check_conversion() {
  local dir
  dir=$(mktemp -d "$runs/run.XXXXXX")
  cp "$work/source.bin" "$dir/dump.bin"
  local stdout status=0
  stdout=$(cd "$dir" && "$@" dump.bin) || status=$?
  [ "$status" -eq 0 ] || fail "$* exited with $status"
  [ -z "$stdout" ] || fail "$* printed: $stdout"
  cmp "$dir/dump_raw.bin" "$work/expected.bin" || fail "$*: wrong image"
  cmp "$dir/dump.bin" "$work/source.bin" || fail "$*: source changed"
  [ "$(ls -A "$dir" | tr '\n' ' ')" = "dump.bin dump_raw.bin " ] ||
    fail "$*: left $(ls -A "$dir")"
  echo "conversion by $*: ok"
}

step "release files"
if [ -n "$given" ]; then
  release=$given
  echo "those in $release"
else
  echo "tools/release ($(date +%T))"
  tools/release >/dev/null
  echo "done ($(date +%T))"
  release=$root/build/release-files
fi
(cd "$release" && sha256sum --check --strict SHA256SUMS) ||
  fail "SHA256SUMS does not check"
listed=$(cut -c67- "$release/SHA256SUMS" | LC_ALL=C sort | tr '\n' ' ')
present=$(find "$release" -maxdepth 1 -type f ! -name SHA256SUMS -printf '%f\n' |
          LC_ALL=C sort | tr '\n' ' ')
[ "$listed" = "$present" ] ||
  fail "SHA256SUMS lists '$listed', the directory holds '$present'"
echo "SHA256SUMS lists and checks: $present"
lintian --fail-on error,warning --info "$release"/*.dsc "$release"/*.deb ||
  fail "lintian reports an error or a warning"
echo "lintian: no error or warning ($(date +%T))"

# How each architecture's programs run here.
declare -A run_as=(
  [amd64]=""
  [arm64]="qemu-aarch64-static -L /usr/aarch64-linux-gnu"
  [armhf]="qemu-arm-static -L /usr/arm-linux-gnueabihf"
  [riscv64]="qemu-riscv64-static -L /usr/riscv64-linux-gnu"
)
libc_only='^libc6 \(>= 2\.[0-9]+\)$'
declare -A machine=([amd64]=x86-64 [arm64]="ARM aarch64" [armhf]="ARM, EABI5"
                    [riscv64]="RISC-V")

for arch in amd64 arm64 armhf riscv64; do
  step "Linux packages: $arch"
  deb=$(ls "$release"/velmorix_*_$arch.deb)
  tgz=$(ls "$release"/velmorix-*-Linux-$arch.tar.gz)
  ls -l "$deb" "$tgz"
  dpkg-deb --info "$deb"
  [ "$(dpkg-deb --field "$deb" Architecture)" = "$arch" ] ||
    fail "$deb is not labelled $arch"
  # The C++ runtime is linked in: the C library is the one dependency,
  # named as the target system names it (no :arch qualifier).
  depends=$(dpkg-deb --field "$deb" Depends)
  [[ "$depends" =~ $libc_only ]] ||
    fail "$deb: Depends is '$depends'"

  mkdir "$work/deb-$arch"
  dpkg-deb --extract "$deb" "$work/deb-$arch"
  program="$work/deb-$arch/usr/bin/Velmorix"
  file "$program" | grep -q "${machine[$arch]}" ||
    fail "$deb holds $(file "$program")"
  # Debian links the C library dynamically.
  file "$program" | grep -q "dynamically linked" ||
    fail "$deb holds $(file "$program")"
  if [ "$arch" != amd64 ]; then
    # shellcheck disable=SC2086 # the command is meant to split
    check_conversion ${run_as[$arch]} "$program"
  fi

  mkdir "$work/tgz-$arch"
  tar -xzf "$tgz" -C "$work/tgz-$arch"
  top=$(ls "$work/tgz-$arch")
  [ "$top" = "$(basename "$tgz" .tar.gz)" ] || fail "$tgz unpacks into $top"
  # For any Linux of the architecture, whatever its C library.
  file "$work/tgz-$arch/$top/bin/Velmorix" |
    grep -q "${machine[$arch]}.*, statically linked" ||
    fail "$tgz holds $(file "$work/tgz-$arch/$top/bin/Velmorix")"
  # shellcheck disable=SC2086 # the command is meant to split
  check_conversion ${run_as[$arch]} "$work/tgz-$arch/$top/bin/Velmorix"
done

step "the archives on Debian 11 (bullseye)"
# Any build machine is Debian 12 or later. The archives' executables must
# need nothing of the system but the kernel; a tree of Debian 11 holds its
# older C library (2.31) and no loader or library of another architecture,
# so a dynamically linked executable would not start in it. Each runs as it
# would on such a machine: chrooted into the tree, with a /proc of its own
# (the program reads its own descriptors there), in private mount and PID
# namespaces that end with it.
# The arm64, armhf and riscv64 executables run under qemu-user inside the
# same amd64 tree, rather than in a bullseye of their own architecture
# (debootstrap --foreign and its second stage under qemu): qemu-user hands
# every system call to this machine's kernel either way, so all such a tree
# could add is its own loader and libraries, which a static executable never
# opens; without them, a dynamic one could not start. That saves a second
# download and minutes of emulated package installation for each.
old_release=bullseye
old_system() {
  local cache=$root/build/old-system
  local tarball=$cache/$old_release-minbase-amd64.tgz
  local mirror reason
  if ! command -v debootstrap >/dev/null; then
    unavailable "debootstrap is not installed"
    return
  fi
  # The archive as tools/fresh-machine takes it: the first http one of
  # apt's sources, or Debian's own.
  mirror=$(PYTHONDONTWRITEBYTECODE=1 python3 - "$root/tools/fresh-machine" <<'PYTHON'
import importlib.machinery, importlib.util, sys
loader = importlib.machinery.SourceFileLoader("fresh_machine", sys.argv[1])
module = importlib.util.module_from_spec(
    importlib.util.spec_from_loader(loader.name, loader))
loader.exec_module(module)
print(module.archives(None)[0])
PYTHON
)
  if [ ! -f "$tarball" ]; then
    if ! reason=$(python3 - "$mirror/dists/$old_release/Release" <<'PYTHON' 2>&1
import sys, urllib.request
urllib.request.urlopen(sys.argv[1], timeout=30).read(1)
PYTHON
    ); then
      unavailable "no Debian archive at $mirror: ${reason##*$'\n'}"
      return
    fi
    echo "downloading $old_release's packages from $mirror ($(date +%T))"
    mkdir -p "$cache"
    debootstrap --make-tarball="$cache/incomplete.tgz" --variant=minbase \
      "$old_release" "$work/download" "$mirror" > "$work/download.log" 2>&1 ||
      { tail -20 "$work/download.log"; fail "debootstrap could not download $old_release"; }
    mv "$cache/incomplete.tgz" "$tarball"
  fi
  echo "installing $old_release from $tarball ($(date +%T))"
  # debootstrap mounts /proc and /sys in the tree while it installs: in a
  # mount namespace of its own, so that nothing stays mounted if it stops.
  unshare -m --propagation private -- debootstrap --unpack-tarball="$tarball" \
    --variant=minbase "$old_release" "$old" "$mirror" > "$work/install.log" 2>&1 ||
    { tail -20 "$work/install.log"; fail "debootstrap could not install $old_release"; }
  echo "installed ($(date +%T)): $(in_old_system cat /etc/debian_version)," \
       "$(in_old_system ldd --version | sed -n 1p)"
}

# What stops this part: a skip with the reason, but a failure in CI.
unavailable() {
  [ "${CI:-}" != true ] || fail "cannot make Debian 11: $1"
  echo "skipped: cannot make Debian 11: $1"
  old=
}

# Runs COMMAND... in the tree, in the directory that the current one is
# there (/ if it is outside the tree).
in_old_system() {
  local inside=/
  case $PWD/ in "$old"/*) inside=${PWD#"$old"}/ ;; esac
  # shellcheck disable=SC2016 # expanded by that shell
  unshare -m -p --fork --propagation private -- chroot "$old" /bin/sh -c \
    'mount -t proc proc /proc && cd "$0" && exec "$@"' "$inside" "$@"
}

old=$work/$old_release
old_system
if [ -n "$old" ]; then
  declare -A old_run_as=([amd64]="" [arm64]=qemu-aarch64-static
                         [armhf]=qemu-arm-static [riscv64]=qemu-riscv64-static)
  for arch in amd64 arm64 armhf riscv64; do
    tgz=$(ls "$release"/velmorix-*-Linux-$arch.tar.gz)
    cp "$tgz" "$old/root/"
    if [ -n "${old_run_as[$arch]}" ]; then
      # Static executables of this machine's own: they need nothing there.
      cp "$(command -v "${old_run_as[$arch]}")" "$old/usr/local/bin/"
    fi
    # Unpacked by the old system's own tar, as a user there would.
    in_old_system tar -xzf "/root/$(basename "$tgz")" -C /opt
    runs=$old/root
    # shellcheck disable=SC2086 # the command is meant to split
    check_conversion in_old_system ${old_run_as[$arch]} \
      "/opt/$(basename "$tgz" .tar.gz)/bin/Velmorix"
    runs=$work
  done
  # The check can tell: the .deb's executable, linked against a newer C
  # library, does not start there.
  cp "$work/deb-amd64/usr/bin/Velmorix" "$old/root/deb-Velmorix"
  status=0
  error=$(in_old_system /root/deb-Velmorix --version 2>&1 >/dev/null) ||
    status=$?
  if [ "$status" -eq 0 ] || [[ "$error" != *"GLIBC_2."*"not found"* ]]; then
    fail "the .deb's executable on $old_release: status $status, $error"
  fi
  echo "the .deb's executable does not start there: ${error%%$'\n'*}"
fi

deb=$(ls "$release"/velmorix_*_amd64.deb)

step "install"
dpkg -i "$deb"
dpkg -L velmorix > "$work/installed"
[ -x /usr/bin/Velmorix ] || fail "/usr/bin/Velmorix missing"
check_conversion /usr/bin/Velmorix
usage=$(Velmorix | od -c)
echo "$usage" | grep -q 'U   s   a   g   e' || fail "no usage text"
# The version the release files carry: the .deb's, without its Debian
# revision.
version=$(dpkg-deb -f "$deb" Version)
version=${version%-*}
manual=$(MANPAGER=cat MANWIDTH=80 man Velmorix 2>&1)
echo "$manual" | grep -q "Velmorix $version" ||
  fail "man Velmorix does not show the manual with its version: $manual"
echo "$manual" | grep -q '^EXIT STATUS' || fail "manual has no EXIT STATUS"
echo "man Velmorix: ok"
[ "$(Velmorix --version)" = "Velmorix $version"$'\r' ] ||
  fail "Velmorix --version does not say Velmorix $version"
# The README's links hold where it is installed.
for file in README.md CONTRIBUTING.md docs/windows.md docs/platforms.md \
            docs/testing.md docs/access.md; do
  [ -f "/usr/share/doc/velmorix/$file" ] || fail "no /usr/share/doc/velmorix/$file"
done
# The licence terms as Debian wants them, from debian/copyright.
cmp /usr/share/doc/velmorix/copyright debian/copyright ||
  fail "/usr/share/doc/velmorix/copyright is not debian/copyright"
echo "Velmorix --version, the documents and the copyright: ok"

step "remove"
dpkg -r velmorix
status=$(dpkg-query -W -f='${db:Status-Status}' velmorix 2>/dev/null || true)
[ -z "$status" ] || [ "$status" = "not-installed" ] ||
  fail "dpkg still lists velmorix as $status"
# A directory stays where another package still owns it (/usr/bin,
# /usr/share/lintian/overrides where lintian is installed); nothing else.
while read -r path; do
  if [ "$path" = /. ] ||
     { [ -d "$path" ] && [ ! -L "$path" ] && dpkg-query -S "$path" >/dev/null 2>&1; }; then
    continue
  fi
  [ ! -e "$path" ] || fail "left behind: $path"
done < "$work/installed"
echo "nothing left behind"

step "Windows zip and installer"
zip=$(ls "$release"/Velmorix-*-win64.zip)
msi=$(ls "$release"/Velmorix-*-win64.msi)
ls -l "$zip" "$msi"
# Every release file carries the one version, the .deb's.
for file in "$release"/velmorix_*.orig.tar.gz "$release"/velmorix_*.dsc \
            "$release"/velmorix-*-Linux-*.tar.gz "$zip" "$msi"; do
  case $(basename "$file") in
    *"$version"[-_.]*) ;;
    *) fail "$file does not carry the version $version" ;;
  esac
done
# msiinfo ends its lines as Windows does (CR LF).
[ "$(msiinfo export "$msi" Property | tr -d '\r' |
     sed -n 's/^ProductVersion\t//p')" = "$version" ] ||
  fail "the .msi's ProductVersion is not $version"
echo "every release file carries the version $version"
mkdir "$work/zip"
(cd "$work/zip" && cmake -E tar xf "$zip")
for file in Velmorix.exe README.md LICENSE.txt Velmorix-manual.txt \
            CONTRIBUTING.md docs/windows.md docs/platforms.md docs/testing.md \
            docs/access.md; do
  [ -f "$work/zip/$file" ] || fail "zip lacks $file"
done
mkdir "$work/msi"
(cd "$work/msi" && msiextract "$msi" >/dev/null)
[ "$(cd "$work/msi" && find . -type f | sort | tr '\n' ' ')" = \
  "./Velmorix/LICENSE.txt ./Velmorix/Velmorix-manual.txt ./Velmorix/Velmorix.exe " ] ||
  fail "the .msi holds $(cd "$work/msi" && find . -type f)"
for file in Velmorix.exe Velmorix-manual.txt LICENSE.txt; do
  cmp "$work/msi/Velmorix/$file" "$work/zip/$file" ||
    fail "the .msi's $file is not the zip's"
done
echo "the .msi holds the zip's Velmorix.exe, manual and licence"
export WINEPREFIX="$work/wineprefix" WINEDEBUG=-all LC_ALL=C.UTF-8
export WINEDLLOVERRIDES="winedbg.exe,mscoree,mshtml=d"
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1
wineboot -i </dev/null >/dev/null 2>&1
check_conversion wine "$work/zip/Velmorix.exe"

echo
echo "packages: all checks passed"
