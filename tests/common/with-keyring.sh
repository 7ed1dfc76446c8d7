#!/bin/sh
# Runs a command in the current D-Bus session with a fresh, unlocked keyring of its own
# (gnome-keyring's Secret Service), so the real libsecret path can be tested.
set -eu
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export HOME="$dir" XDG_RUNTIME_DIR="$dir" VG_REAL_KEYCHAIN=1
unset VELLUMGRID_KEYRING_AVAILABLE
printf 'test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
"$@"
