#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the two commands, scripts/demo.sh and scripts/test.sh, on another
# Debian release: makes a fresh chroot of it with mmdebstrap from this
# machine's own Debian mirror, clones this checkout's HEAD into it, runs both
# there as a user who installs through sudo (or as root), and removes the
# chroot again, unmounting what it mounted, whether the run passes or not.
# Usage: scripts/release.sh --release RELEASE [--root] [-j JOBS] [--skip PRESET,...]
#   (also reached as scripts/test.sh --release ...; -j and --skip go to the
#   test command in the chroot). Needs root, or sudo.
# Environment: PTFORK_RELEASE_DIR, where the chroot is made (default
# ${TMPDIR:-/var/tmp}); PTFORK_RELEASE_KEEP=1 keeps it for a look afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
usage() {
  echo "usage: $0 --release RELEASE [--root] [-j JOBS] [--skip PRESET,...]" >&2
  exit 2
}
release='' as_root=no inner=()
while [ $# -gt 0 ]; do
  case $1 in
    --release) [ $# -ge 2 ] || usage; release=$2; shift 2 ;;
    --root) as_root=yes; shift ;;
    -j | --skip) [ $# -ge 2 ] || usage; inner+=("$1" "$2"); shift 2 ;;
    -j*) inner+=("$1"); shift ;;
    *) usage ;;
  esac
done
[ -n "$release" ] || usage
[[ $release =~ ^[a-z]+$ ]] || { echo "a release is named by its codename, e.g. trixie" >&2; exit 2; }
if [ "$(id -u)" -ne 0 ]; then
  again=(--release "$release" "${inner[@]}")
  [ $as_root = no ] || again+=(--root)
  exec sudo -- "$0" "${again[@]}"
fi
command -v mmdebstrap >/dev/null || {
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends mmdebstrap
}
rev=$(git rev-parse HEAD)
git diff --quiet HEAD -- || echo "note: uncommitted changes stay behind; the chroot runs commit ${rev:0:12}"

source scripts/mirror.sh
url=$(mirror | head -1)
[ -n "$url" ] || { echo "no Debian mirror in /etc/apt/sources.list*" >&2; exit 1; }

base=${PTFORK_RELEASE_DIR:-${TMPDIR:-/var/tmp}}
root=$(mktemp -d "$base/ptfork-$release.XXXXXX")
mounted=()
cleanup() {
  local status=$? i pid
  # Anything still running in the chroot was started by this run.
  for pid in $(ls /proc | grep -x '[0-9]*'); do
    [ "$(readlink "/proc/$pid/root" 2>/dev/null)" = "$root" ] && kill -KILL "$pid" 2>/dev/null
  done
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -R "${mounted[i]}" 2>/dev/null || umount -R -l "${mounted[i]}"
  done
  if [ "${PTFORK_RELEASE_KEEP:-0}" = 1 ]; then
    echo "kept the chroot: $root"
  elif ! findmnt -rn -o TARGET | grep -q "^$root"; then
    rm -rf --one-file-system "$root"
  else
    echo "still mounted under $root: not removed" >&2
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start=$SECONDS
stamp() { printf '=== %s: %dm%02ds\n' "$1" $(((SECONDS - start) / 60)) $(((SECONDS - start) % 60)); }
options=()
case $release in
  sid | unstable)
    # sid's mirror may serve a Release file past its Valid-Until date, which
    # apt refuses; accepted for sid only, whose snapshots are never final.
    echo "note: accepting an expired Release file, as sid's mirror may serve one"
    options+=(--aptopt='Acquire::Check-Valid-Until "false"') ;;
esac
echo "=== a fresh $release from $url in $root"
mmdebstrap --quiet --variant=apt --include=ca-certificates,sudo,passwd "${options[@]}" \
  "$release" "$root" "deb $url $release main"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# sudo looks the machine's own name up.
echo "127.0.1.1 $(hostname)" >>"$root/etc/hosts"
mount -t proc proc "$root/proc" && mounted+=("$root/proc")
mount --rbind /sys "$root/sys" && mount --make-rslave "$root/sys" && mounted+=("$root/sys")
mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev" && mounted+=("$root/dev")
# A /dev/shm of its own, so that nothing is shared with the host's programs.
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm" && mounted+=("$root/dev/shm")
stamp "chroot made"

if [ $as_root = yes ]; then
  home=/root user=root
else
  chroot "$root" useradd --create-home --shell /bin/bash builder
  echo 'builder ALL=(ALL) NOPASSWD: ALL' >"$root/etc/sudoers.d/builder"
  chmod 440 "$root/etc/sudoers.d/builder"
  home=/home/builder user=builder
fi
git clone -q --no-hardlinks . "$root$home/ptfork"
git -C "$root$home/ptfork" checkout -q --detach "$rev"
chroot "$root" chown -R "$user:" "$home/ptfork"
run() {
  chroot --userspec="$user:$user" "$root" env -i HOME="$home" USER="$user" LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    bash -c 'cd ~/ptfork && "$@"' bash "$@"
}
echo "=== scripts/demo.sh on $release, as $user"
run scripts/demo.sh
stamp "demo passed"
echo "=== scripts/test.sh ${inner[*]} on $release, as $user"
run scripts/test.sh "${inner[@]}"
stamp "test passed on $release"
