#!/usr/bin/env bash
# Makes this machine run 32-bit Windows programs, the updater's real target:
# Debian's 32-bit Wine, and on a kernel that cannot run 32-bit code (no IA-32
# emulation), qemu-i386 from bookworm-backports registered with binfmt_misc.
# (Bookworm's own QEMU 7.2 cannot run Wine: it lacks MAP_FIXED_NOREPLACE.)
#
# Installs only what is missing (as root), so it may run again and again.
# Prints the route on its last line: "direct" or "qemu". Fails loudly when
# 32-bit Wine still does not run.
set -euo pipefail

WINE32=/usr/lib/wine/wine
BINFMT=/proc/sys/fs/binfmt_misc
ENTRY=$BINFMT/qemu-i386
INTERPRETER=/usr/libexec/qemu-binfmt/i386-binfmt-P

fail() {
  echo "setup_wine32: $*" >&2
  exit 1
}

need_root() {
  [ "$(id -u)" = 0 ] || fail "$1 (run as root to do it)"
}

apt_install() {
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null ||
    fail "apt-get install $* failed"
}

# The mirror that the machine's own Debian sources name, for the backports
# suite: the URI of the entry that serves "bookworm" itself.
debian_mirror() {
  local file
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
         /(^|\n)Suites:[^\n]*[ \t]bookworm([ \t]|\n|$)/ || /(^|\n)Suites:[ \t]*bookworm([ \t]|\n|$)/ {
           for (i = 1; i <= NF; i++)
             if ($i ~ /^URIs:/) { split(substr($i, 6), u, " "); print u[1]; exit }
         }' "$file"
  done
  local list
  for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$list" ] || continue
    awk '$1 == "deb" { for (i = 2; i < NF; i++) if ($i !~ /^\[/ && $(i+1) == "bookworm") { print $i; exit } }' "$list"
  done
}

add_backports() {
  local mirror
  grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/ && return 0
  mirror=$(debian_mirror | head -n 1)
  [ -n "$mirror" ] || fail "no Debian source for bookworm found, so no mirror for bookworm-backports"
  echo "== adding bookworm-backports from $mirror" >&2
  cat >/etc/apt/sources.list.d/bookworm-backports.sources <<EOF
Types: deb
URIs: $mirror
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  apt-get update -qq || fail "apt-get update failed after adding bookworm-backports"
}

# 32-bit Wine, of the same version as the wine64 installed beside it.
if [ ! -x "$WINE32" ]; then
  need_root "32-bit Wine (wine32:i386) is missing"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "== adding the i386 architecture" >&2
    dpkg --add-architecture i386
  fi
  apt-get update -qq || fail "apt-get update failed"
  echo "== installing wine32:i386" >&2
  apt_install wine32:i386
  [ -x "$WINE32" ] || fail "wine32:i386 installed, yet $WINE32 is missing"
fi

runs_wine32() { "$WINE32" --version >/dev/null 2>&1; }

route=direct
if [ -e "$ENTRY" ] && grep -qx enabled "$ENTRY"; then
  route=qemu
elif ! runs_wine32; then
  # This kernel does not run 32-bit programs itself.
  route=qemu
  if [ ! -x "$INTERPRETER" ] || ! qemu-i386 --version 2>/dev/null | grep -Eq 'version ([89]|[1-9][0-9])\.'; then
    need_root "qemu-i386 from bookworm-backports is missing"
    add_backports
    echo "== installing qemu-user from bookworm-backports" >&2
    apt_install -t bookworm-backports qemu-user
    [ -x "$INTERPRETER" ] || fail "qemu-user installed, yet $INTERPRETER is missing"
  fi
  need_root "qemu-i386 is not registered with binfmt_misc"
  if [ ! -e "$BINFMT/register" ]; then
    mount -t binfmt_misc binfmt_misc "$BINFMT" || fail "cannot mount binfmt_misc on $BINFMT"
  fi
  if [ -e "$ENTRY" ]; then
    echo 1 >"$ENTRY" || fail "cannot enable $ENTRY"
  else
    # Debian's packages do not register i386 on an amd64 host. O: qemu gets
    # the program open, P: its argv[0] kept, F: the interpreter opened now,
    # so that it works in any mount namespace.
    echo "== registering qemu-i386 with binfmt_misc" >&2
    printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:'"$INTERPRETER"':OPF' \
      >"$BINFMT/register" || fail "cannot register qemu-i386 with binfmt_misc"
  fi
fi

runs_wine32 || fail "32-bit Wine does not run here (route: $route): $("$WINE32" --version 2>&1 | head -n 3)"
echo "$route"
