#!/bin/sh
# Runs a command in a fresh network namespace with only loopback up, so that
# nothing the app starts can reach a public address.
set -e
if [ -z "$HALVANE_IN_NETNS" ]; then
  HALVANE_IN_NETNS=1 exec unshare -rn "$0" "$@"
fi
ip link set lo up
exec "$@"
