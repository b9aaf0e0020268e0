#!/usr/bin/env bash
# vthost's counting and pause against a probe plug-in whose process makes
# each counted heap call and lock operation once (11 heap calls, 15 lock
# operations): the calls made from inside the dlopen'ed library are counted,
# only inside process calls on the audio thread and only from --count-from
# on; a pause leaves out the process calls of its length.
# Usage: vthost_count_selftest.sh VTHOST PROBE
set -uo pipefail
vthost=$1 probe=$2
fails=0
expect() { # output line-pattern what
  if grep -qx -- "$2" <<<"$1"; then echo "ok   $3"; else echo "FAIL $3 (want: $2)"; fails=$((fails + 1)); fi
}

# 100 blocks of 480 frames, the second half counted
out=$("$vthost" --seconds 1 --block 480 --count-rt --count-from 0.5 "$probe" 2>&1)
echo "$out"
expect "$out" "vthost: audio thread inside process: 550 heap calls, 750 lock operations in 50 process calls" \
  "every call from inside the plug-in's process counted, from the given second on"
for c in malloc calloc realloc posix_memalign aligned_alloc memalign pthread_mutex_trylock \
         pthread_mutex_timedlock pthread_rwlock_rdlock pthread_rwlock_wrlock pthread_rwlock_tryrdlock \
         pthread_rwlock_trywrlock pthread_rwlock_timedrdlock pthread_rwlock_timedwrlock \
         pthread_spin_lock pthread_spin_trylock pthread_cond_timedwait sem_wait sem_timedwait; do
  grep -q "by call: .*\b$c 50\b" <<<"$out" || { echo "FAIL $c not counted 50 times"; fails=$((fails + 1)); }
done
expect "$out" "vthost: audio thread inside process, by call: .*free 250, .*pthread_mutex_lock 100, .*" \
  "free and pthread_mutex_lock counted at each call"

# two instances, 0.25 s played, 0.5 s paused, 0.25 s played
out=$("$vthost" --seconds 1 --block 480 --instances 2 --pause-at 0.25 --pause-for 0.5 --count-rt "$probe" 2>&1)
echo "$out"
expect "$out" "vthost: audio thread inside process: 1100 heap calls, 1500 lock operations in 100 process calls" \
  "a pause leaves out its process calls; each instance's calls counted"
expect "$out" "vthost: 24000 frames at 48000.0 Hz in blocks of 480, output bit-exact" "frames processed around the pause"
python3 - "$out" <<'PY' || fails=$((fails + 1))
import re, sys
m = re.search(r"^vthost: paused 0.5 s from wall clock ([0-9.]+), the first block after in at wall clock ([0-9.]+)$",
              sys.argv[1], re.M)
ok = m and float(m.group(2)) - float(m.group(1)) >= 0.5
print("%s the pause lasted its length on the wall clock" % ("ok  " if ok else "FAIL"))
sys.exit(0 if ok else 1)
PY
echo "vthost_count_selftest: $fails failed"
[ $fails -eq 0 ]
