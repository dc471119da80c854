# Shared by the scripts that need a clean Debian root (source it, as root):
#   debian_root_make ROOT BASE_TAR [SUITE]
#                                    a fresh minimal root of SUITE (bookworm or trixie; default
#                                    this machine's own) from debootstrap, its base kept in
#                                    BASE_TAR and unpacked from there on later runs
#   debian_root_run [--no-net] ROOT COMMAND...
#                                    COMMAND as root of that machine; --no-net: with only loopback
# Both reach the Debian mirror this machine's own apt sources name, and no other.

# This machine's Debian release, by the code name its apt sources give the main
# archive: packages come from there, so their names follow it. Where the sources
# name no release this project knows (a "stable" alias, say), the installed one.
debian_root_host_suite() {
  local suites
  suites=$(apt-get indextargets --no-release-info --format '$(RELEASE) $(COMPONENT)' 2>/dev/null |
    awk '$2 == "main" { sub("-(updates|security|backports)$", "", $1); print $1 }' |
    grep -xE 'bookworm|trixie' | sort -u) || true
  case "$(printf '%s\n' "$suites" | grep -c .)" in
    0) (. /etc/os-release && echo "${VERSION_CODENAME:-}") ;;
    1) echo "$suites" ;;
    *) echo "this machine's apt sources name more than one Debian release: $(echo $suites)" >&2; return 1 ;;
  esac
}

# The repositories of this machine's apt sources, "URI SUITE COMPONENT" each,
# with its own release's name changed to SUITE: the same mirror serves both.
debian_root_repos() {
  local suite=$1 host
  host=$(debian_root_host_suite)
  case "$suite" in
    bookworm | trixie) ;;
    *) echo "not a Debian release this project builds on: '$suite' (bookworm or trixie)" >&2; return 1 ;;
  esac
  mapfile -t debian_repos < <(apt-get indextargets --no-release-info --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' |
    awk -v host="$host" -v suite="$suite" '$3 == "main" && ($2 == host || $2 == host "-updates" || $2 == host "-security") {
      sub("^" host, suite, $2); print }' | sort -u)
  debian_archive=$(printf '%s\n' "${debian_repos[@]}" | awk -v suite="$suite" '$2 == suite { print $1; exit }')
  [ -n "$debian_archive" ] || { echo "this machine's apt sources name no $host main archive" >&2; return 1; }
}

debian_root_make() {
  local root=$1 base=$2 suite=${3:-$(debian_root_host_suite)}
  # A crashed earlier run leaves nothing mounted here (every mount lives in the
  # run's own namespace), but never let rm cross into a mount all the same.
  if [ -d "$root" ] && findmnt -rno TARGET | grep -q "^$root\(/\|$\)"; then
    echo "something is mounted under $root; unmount it first" >&2
    return 1
  fi
  command -v debootstrap >/dev/null || { apt-get update -q && apt-get install -y -q debootstrap; }
  debian_root_repos "$suite"
  rm -rf --one-file-system "$root"
  if [ ! -f "$base" ]; then
    debootstrap --variant=minbase "$suite" "$root" "$debian_archive"
    mkdir -p "$(dirname "$base")"
    tar -C "$root" -cf "$base.part" . && mv "$base.part" "$base"
  else
    mkdir -p "$root"
    tar -C "$root" -xf "$base"
  fi
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  printf 'deb %s\n' "${debian_repos[@]}" > "$root/etc/apt/sources.list"
  # This workplace reaches the mirrors through a TLS-inspecting gateway whose
  # CA the host trusts; the fresh machine trusts the same CA the same way (a
  # machine on the open internet needs neither step).
  if ls /usr/local/share/ca-certificates/*.crt >/dev/null 2>&1; then
    mkdir -p "$root/usr/local/share/ca-certificates"
    cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
    echo "cafile=/etc/ssl/certs/ca-certificates.crt" > "$root/etc/npmrc"
  fi
}

# In private mount and pid namespaces whose root really is ROOT (pivot_root, not
# chroot, so that tests there can make their own user and network namespaces),
# with a clean environment. Without --no-net the host network is shared: apt needs it.
debian_root_run() {
  local net=()
  if [ "$1" = "--no-net" ]; then net=(--net); shift; fi
  local root=$1; shift
  unshare --mount --pid --fork --propagation private "${net[@]}" /bin/bash -c '
    set -e
    own_net=$1 root=$2; shift 2
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    if [ "$own_net" = 1 ]; then
      ip link set lo up
      mount -t sysfs sysfs "$root/sys"  # the interfaces of this namespace, not the host'"'"'s
    else
      mount --rbind /sys "$root/sys"
    fi
    mount --rbind /dev "$root/dev"
    cd "$root"
    mkdir -p .host
    pivot_root . .host
    cd /
    umount -l /.host
    rmdir /.host
    exec /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      HOME=/root LANG=C.UTF-8 TERM=dumb ${HALVANE_JOBS:+HALVANE_JOBS=$HALVANE_JOBS} "$@"' machine "${#net[@]}" "$root" "$@"
}
