#!/usr/bin/env bash
# The log module through the built plug-in in our test host: a hand-edited
# configuration of the current version that names it gets the rotating files,
# one rotation for each engine run.
# Usage: vthost_log_test.sh NETNS_RUN VTHOST PLUGIN
set -uo pipefail
netns=$1 vthost=$2 plugin=$3
home=$(mktemp -d /tmp/vtlog.XXXXXX)
trap 'rm -rf "$home"' EXIT
dir=$home/.varnatel-tavona
mkdir -m 700 "$dir"
printf 'vt_version\t\tv26.11.1-stable\nnet_interface\t\t127.0.0.1\nmodule\t\t\tg711.so\nmodule\t\t\teffecttavona.so\nmodule_app\t\tvtlogging.so\n' \
  >"$dir/config"
fail() { echo "FAIL: $*"; exit 1; }

for run in 1 2; do
  out=$("$netns" --timeout 60 "$vthost" --home "$home" --seconds 0.2 "$plugin" 2>&1)
  rc=$?
  echo "$out"
  [ $rc -eq 0 ] || fail "vthost run $run exited with $rc"
done

logs=$dir/logs
stamp='[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
grep -q '^module_app[[:space:]]*vtlogging.so$' "$dir/config" || fail "the configuration was replaced"
[ "$(stat -c %a "$logs")" = 700 ] || fail "logs is not 0700"
for n in 0 1; do
  f=$logs/varnatel.$n.log
  [ -f "$f" ] || fail "no $f"
  [ "$(stat -c %a "$f")" = 600 ] || fail "$f is not 0600"
  head -n 1 "$f" | grep -Eq "^$stamp INFO  vtlogging: started \(.*/\.varnatel-tavona/logs\)$" ||
    fail "$f does not open with the banner: $(head -n 1 "$f")"
  grep -Eq "^$stamp INFO  vtlogging: Version v26\.11\.1-stable \(baresip " "$f" || fail "$f has no version line"
  grep -Eq "^$stamp INFO  vtplugin: varnatel is ready\.$" "$f" || fail "$f lacks the engine's later lines"
done
[ ! -e "$logs/varnatel.2.log" ] || fail "two runs made more than two files"
echo "two runs, two rotating log files"
