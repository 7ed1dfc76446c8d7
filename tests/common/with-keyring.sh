#!/bin/sh
# Runs a command in the current D-Bus session with a fresh, unlocked keyring of its own
# (gnome-keyring's Secret Service), so the real libsecret path can be tested.
set -eu
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export HOME="$dir" XDG_RUNTIME_DIR="$dir" VG_REAL_KEYCHAIN=1
unset VELLUMGRID_KEYRING_AVAILABLE
printf 'test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
# The daemon takes its name on the bus after it has gone to the background. A request
# made before that would have the bus start another daemon, with the bus's own home and
# a locked keyring, so wait (a loaded machine takes a while) until ours holds the name.
tries=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do
  tries=$((tries + 1))
  if [ "$tries" -ge 200 ]; then
    echo "with-keyring: the keyring daemon did not take its name on the bus" >&2
    exit 1
  fi
  sleep 0.05
done
"$@"
