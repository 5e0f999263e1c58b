#!/bin/sh
# Entry of the plugin image: copies the plugin's executable into the
# directory given as the only argument, which the backup server shares with
# this container and loads its plugins from. The copy is written beside its
# final name and renamed into place, so the server never sees half a file.
set -eu

name=cluster-backup-plugin
source=${CBP_PLUGIN_SOURCE:-/plugins/$name}

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: install-plugin.sh TARGET-DIRECTORY" >&2
  exit 2
fi
target=$1
if [ ! -d "$target" ]; then
  echo "install-plugin: $target is not a directory" >&2
  exit 1
fi
if [ ! -f "$source" ]; then
  echo "install-plugin: $source is missing from the image" >&2
  exit 1
fi

tmp="$target/.$name.$$"
trap 'rm -f "$tmp"' EXIT INT TERM
cp "$source" "$tmp"
chmod 0755 "$tmp"
mv -f "$tmp" "$target/$name"
trap - EXIT INT TERM
echo "install-plugin: installed $name into $target"
