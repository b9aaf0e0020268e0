#!/usr/bin/env bash
# Runs vthost against the plug-in in the private test network, with a temp
# home holding a configuration of the current version (so it is kept).
# Usage: vthost_selftest.sh NETNS_RUN VTHOST PLUGIN
set -uo pipefail
netns=$1 vthost=$2 plugin=$3
home=$(mktemp -d /tmp/vthost.XXXXXX)
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/.varnatel-tavona"
printf 'vt_version\t\tv26.11.1-stable\nnet_interface\t\t127.0.0.1\nmodule\t\t\tg711.so\nmodule\t\t\teffecttavona.so\n' \
  >"$home/.varnatel-tavona/config"
out=$("$netns" --timeout 60 "$vthost" --home "$home" --seconds 2 --block 1000 --instances 2 "$plugin" 2>&1)
rc=$?
echo "$out"
[ $rc -eq 0 ] || { echo "vthost failed ($rc)"; exit 1; }
grep -q "2 of 2 instances initialised" <<<"$out" || exit 1
grep -q "96000 frames at 48000.0 Hz in blocks of 1000, output bit-exact" <<<"$out" || exit 1
grep -q "vtplugin: varnatel is ready." <<<"$out" || exit 1
