# Peers of the private test network: how to start, stop and wait for each.
# Sourced by scripts/e2e-net and scripts/e2e-peer; needs E2E_RESULTS.
# Every peer listens on 127.0.0.1 only. Run it inside the namespace that
# scripts/netns-run makes, never on the host's network.
#
# Peers (name: what, where it listens, what it leaves in E2E_RESULTS):
#   provisioning  HTTPS stand-in, tcp 443          provisioning/requests.jsonl, .log
#   kamailio      registrar + proxy, udp/tcp 5060  kamailio/kamailio.log
#   callee        baresip "stream" callee, udp 5080 (RTP 10100-10199), control tcp 4444
#                                                  callee/baresip.log, callee/rec/dump-*-dec.wav
#   sipp          sipp registrar + callee on udp 5060 (instead of kamailio and
#                 callee), RTP to a GStreamer receiver on udp 5090
#                                                  sipp/*.log, sipp/received.wav
#   capture       tcpdump on lo                    lo.pcap
# Not a peer: tests/peers/fake-bin/xdg-open, first on PATH, records each call
# of the login page opener in xdg-open.log.

E2E_PEERS=${E2E_PEERS:-$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)}
E2E_TOP=${E2E_TOP:-$(cd "$E2E_PEERS/../.." && pwd)}
: "${E2E_RESULTS:?E2E_RESULTS must name the results directory}"
E2E_RUN=$E2E_RESULTS/run
export E2E_PEERS E2E_TOP E2E_RESULTS E2E_RUN
export E2E_CA_DIR=${E2E_CA_DIR:-$E2E_TOP/build/test-ca}
export E2E_CA=$E2E_CA_DIR/ca.pem
export E2E_CERTS=${E2E_CERTS:-$E2E_RESULTS/certs}
export E2E_SIP_USER=${E2E_SIP_USER:-tavona}
export E2E_SIP_PASSWORD=${E2E_SIP_PASSWORD:-s3cret-Pass}
export E2E_SIP_DOMAIN=${E2E_SIP_DOMAIN:-sip.vt.test}
# More accounts the registrar knows: "user:password user2:password2", and
# as JSON, for passwords of any characters and a digest user name other than
# the address's user: [["digest user", "password", "address user"], ...].
export E2E_SIP_EXTRA_USERS=${E2E_SIP_EXTRA_USERS:-}
export E2E_SIP_USERS_JSON=${E2E_SIP_USERS_JSON:-[]}
export E2E_PROV_PORT=${E2E_PROV_PORT:-443}
export E2E_PROV_LOG=$E2E_RESULTS/provisioning/requests.jsonl
export E2E_PROV_ANSWERS=${E2E_PROV_ANSWERS:-$E2E_RESULTS/provisioning/answers.json}
# Extra arguments for the stand-in, e.g. "--tls-max 1.1" or
# "--cert $E2E_CERTS/rogue.pem --key $E2E_CERTS/rogue.key".
export E2E_PROV_ARGS=${E2E_PROV_ARGS:-}
export E2E_CALLEE_PORT=5080 E2E_CALLEE_CTRL=127.0.0.1:4444
export E2E_CALLEE_REC=$E2E_RESULTS/callee/rec E2E_CALLEE_RTP_PORTS=10100-10199
export E2E_CALLEE_EVENTS=$E2E_RESULTS/callee/events.jsonl E2E_CALLEE_FIFO=$E2E_RESULTS/callee/ctl.fifo
# Media encryption the callee's account requires, e.g. dtls_srtp (empty: none).
export E2E_CALLEE_MEDIAENC=${E2E_CALLEE_MEDIAENC:-}
export E2E_SIPP_RTP_PORT=5090 E2E_SIPP_WAV=$E2E_RESULTS/sipp/received.wav
# Set to 1 to make the registrar ignore un-REGISTERs (stop-bound case).
export E2E_DROP_UNREGISTER=${E2E_DROP_UNREGISTER:-0}
# Seconds the sipp callee keeps the call before it hangs up itself (0: never).
export E2E_SIPP_HOLD=${E2E_SIPP_HOLD:-0}

# The login page opener: a recording stand-in comes first on PATH, so no
# real browser is started from inside the private network.
export E2E_OPENER_LOG=${E2E_OPENER_LOG:-$E2E_RESULTS/xdg-open.log}
case ":$PATH:" in *":$E2E_PEERS/fake-bin:"*) ;; *) export PATH=$E2E_PEERS/fake-bin:$PATH ;; esac

mkdir -p "$E2E_RUN"

peer_log() { echo "e2e: $*" >&2; }

# Waits until something listens on 127.0.0.1:PORT (proto tcp or udp), or
# the peer NAME, when given, has ended.
peer_wait_port() { # proto port seconds [name]
  local flag=-Hltn; [ "$1" = udp ] && flag=-Hlun
  local n=$(( ${3:-10} * 10 ))
  while [ $n -gt 0 ]; do
    ss $flag "sport = :$2" 2>/dev/null | grep -q . && return 0
    if [ -n "${4:-}" ] && ! peer_alive "$4"; then
      peer_log "$4 ended before it listened on $1 port $2"
      return 1
    fi
    sleep 0.1; n=$((n - 1))
  done
  peer_log "nothing listens on $1 port $2 after ${3:-10} s"
  return 1
}

# A peer that ended but is not yet reaped (its parent may be init, which
# reaps when it likes) counts as ended.
pid_running() {
  local st
  st=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
  [ -n "$st" ] && [ "$st" != Z ] && [ "$st" != X ]
}
peer_alive() { [ -f "$E2E_RUN/$1.pid" ] && pid_running "$(cat "$E2E_RUN/$1.pid")"; }

# Runs a peer in the background under setsid, so it and its children can be
# stopped as a group. Its output goes to LOG.
peer_spawn() { # name log command...
  local name=$1 log=$2; shift 2
  setsid "$@" >>"$log" 2>&1 </dev/null &
  echo $! >"$E2E_RUN/$name.pid"
}

# SIGTERM (or SIG) to the peer's process group, then SIGKILL after 5 s;
# returns 1 when it had to kill.
peer_stop() { # name [signal]
  local name=$1 sig=${2:-TERM} pid n rc=0
  [ -f "$E2E_RUN/$name.pid" ] || return 0
  pid=$(cat "$E2E_RUN/$name.pid")
  if pid_running "$pid"; then
    kill -"$sig" -- -"$pid" 2>/dev/null || kill -"$sig" "$pid" 2>/dev/null
    for n in $(seq 50); do pid_running "$pid" || break; sleep 0.1; done
    if pid_running "$pid"; then
      peer_log "$name did not stop on SIG$sig; killing it"
      kill -KILL -- -"$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null
      rc=1
    fi
  fi
  wait "$pid" 2>/dev/null
  rm -f "$E2E_RUN/$name.pid"
  [ "$name" = sipp ] && peer_stop gst INT
  [ -f "$E2E_RUN/$name-ctl.pid" ] && peer_stop "$name-ctl"
  return $rc
}

peer_start_provisioning() {
  local dir=$E2E_RESULTS/provisioning
  mkdir -p "$dir"; touch "$E2E_PROV_LOG"
  "$E2E_TOP/scripts/make-test-ca" "$E2E_CA_DIR" >/dev/null
  "$E2E_PEERS/make-certs" "$E2E_CA_DIR" "$E2E_CERTS"
  # shellcheck disable=SC2086
  peer_spawn provisioning "$dir/provisioning.log" python3 "$E2E_PEERS/provisioning.py" \
    --port "$E2E_PROV_PORT" --cert "$E2E_CA_DIR/server.pem" --key "$E2E_CA_DIR/server.key" \
    --log "$E2E_PROV_LOG" --answers "$E2E_PROV_ANSWERS" $E2E_PROV_ARGS
  peer_wait_port tcp "$E2E_PROV_PORT" 10 provisioning
}

# The password table and aliases go into the config as kamailio strings.
peer_render_kamailio() { # out
  python3 - "$E2E_PEERS/kamailio.cfg.in" "$1" <<'PY'
import json, os, sys
def q(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'
users = [(os.environ["E2E_SIP_USER"], os.environ["E2E_SIP_PASSWORD"], os.environ["E2E_SIP_USER"])]
for pair in os.environ.get("E2E_SIP_EXTRA_USERS", "").split():
    u, _, p = pair.partition(":")
    users.append((u, p, u))
users += [tuple(u) for u in json.loads(os.environ.get("E2E_SIP_USERS_JSON") or "[]")]
text = open(sys.argv[1]).read()
text = text.replace("@ALIASES@", "\n".join("alias=" + q(d) for d in
                    sorted({os.environ["E2E_SIP_DOMAIN"], "sip.vt.test", "sip2.vt.test"})))
text = text.replace("@CALLEE@", "sip:127.0.0.1:%s" % os.environ["E2E_CALLEE_PORT"])
text = text.replace("@PASSWORDS@", "\n".join(
    "\tif ($au == %s) { $var(pw) = %s; $var(aor) = %s; }" % (q(u), q(p), q(a)) for u, p, a in users))
open(sys.argv[2], "w").write(text)
PY
}

peer_start_kamailio() {
  local dir=$E2E_RESULTS/kamailio defs=()
  mkdir -p "$dir"
  peer_render_kamailio "$dir/kamailio.cfg"
  [ "$E2E_DROP_UNREGISTER" = 1 ] && defs=(-A DROP_UNREGISTER)
  peer_spawn kamailio "$dir/kamailio.log" kamailio -f "$dir/kamailio.cfg" -DD -E \
    -m 32 -M 8 -Y "$dir" -P "$dir/kamailio.pid" "${defs[@]}"
  peer_wait_port udp 5060 15 kamailio && peer_wait_port tcp 5060 5 kamailio
}

# A baresip 1.0.0 config: SIP on LISTEN, control on CTRL, AUDIO_SOURCE as
# its source; received audio is dumped by sndfile into REC.
peer_baresip_config() { # dir listen ctrl audio_source rec rtp_ports
  mkdir -p "$1" "$5"
  cat >"$1/config" <<EOF
poll_method		epoll
sip_listen		$2
net_interface		127.0.0.1
dns_server		127.0.0.1:53
call_local_timeout	120
call_max_calls		4
audio_player		alsa,null
audio_source		$4
audio_alert		alsa,null
ausrc_srate		48000
auplay_srate		48000
ausrc_channels		2
auplay_channels		2
rtp_ports		$6
module_path		/usr/lib/baresip/modules
module			opus.so
module			sndfile.so
module			ausine.so
module			aufile.so
module			alsa.so
module_app		account.so
module_app		menu.so
module_app		ctrl_tcp.so
ctrl_tcp_listen		$3
snd_path		$5
opus_stereo		yes
opus_sprop_stereo	yes
opus_bitrate		64000
EOF
  : >"$1/contacts"
}

# Starts baresip from DIR (config and accounts in place) as peer NAME, with a
# control bridge: events in DIR/events.jsonl, commands to DIR/ctl.fifo.
peer_baresip_run() { # name dir sip_port ctrl
  peer_spawn "$1" "$2/baresip.log" baresip -f "$2"
  peer_wait_port udp "$3" 10 "$1" && peer_wait_port tcp "${4##*:}" 5 "$1" || return 1
  peer_spawn "$1-ctl" "$2/ctl.log" python3 "$E2E_PEERS/ctl.py" bridge "$4" \
    --events "$2/events.jsonl" --fifo "$2/ctl.fifo"
  local n=50
  while [ $n -gt 0 ] && ! [ -p "$2/ctl.fifo" ]; do sleep 0.1; n=$((n - 1)); done
  [ -p "$2/ctl.fifo" ]
}

peer_start_callee() {
  local dir=$E2E_RESULTS/callee enc=
  peer_baresip_config "$dir" "127.0.0.1:$E2E_CALLEE_PORT" "$E2E_CALLEE_CTRL" ausine,440 "$E2E_CALLEE_REC" "$E2E_CALLEE_RTP_PORTS"
  if [ -n "$E2E_CALLEE_MEDIAENC" ]; then
    printf 'module\t\t\t%s.so\n' "$E2E_CALLEE_MEDIAENC" >>"$dir/config"
    enc=";mediaenc=$E2E_CALLEE_MEDIAENC"
  fi
  echo "<sip:stream@$E2E_SIP_DOMAIN>;regint=0;answermode=auto;audio_codecs=opus/48000/2$enc" >"$dir/accounts"
  peer_baresip_run callee "$dir" "$E2E_CALLEE_PORT" "$E2E_CALLEE_CTRL"
}

# sipp takes the registrar's and the callee's place; the audio goes to a
# GStreamer pipeline that decodes Opus into a WAV file (finished on SIGINT).
peer_start_sipp() {
  local dir=$E2E_RESULTS/sipp
  mkdir -p "$dir"
  peer_spawn gst "$dir/gst.log" gst-launch-1.0 -e \
    udpsrc address=127.0.0.1 port="$E2E_SIPP_RTP_PORT" \
      caps="application/x-rtp,media=audio,clock-rate=48000,encoding-name=OPUS" \
    ! rtpjitterbuffer latency=100 ! rtpopusdepay ! opusdec \
    ! audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=48000,channels=2 \
    ! wavenc ! filesink location="$E2E_SIPP_WAV"
  peer_wait_port udp "$E2E_SIPP_RTP_PORT" 10 gst || return 1
  peer_spawn sipp "$dir/sipp.log" sipp -sf "$E2E_PEERS/sipp-uas.xml" \
    -i 127.0.0.1 -p 5060 -t u1 -m 1000 -timeout 900 -deadcall_wait 0 -nostdin \
    -key user "$E2E_SIP_USER" -key password "$E2E_SIP_PASSWORD" \
    -key domain "$E2E_SIP_DOMAIN" -key rtp_port "$E2E_SIPP_RTP_PORT" -key hold_ms "$((E2E_SIPP_HOLD * 1000))" \
    -trace_msg -message_file "$dir/messages.log" -trace_err -error_file "$dir/errors.log" \
    -trace_logs -log_file "$dir/scenario.log"
  peer_wait_port udp 5060 10 sipp
}

peer_start_capture() {
  peer_spawn capture "$E2E_RESULTS/capture.log" tcpdump -i lo -U -n -Z root -w "$E2E_RESULTS/lo.pcap" udp or tcp
  local n=50
  while [ $n -gt 0 ] && ! grep -q "listening on" "$E2E_RESULTS/capture.log" 2>/dev/null; do sleep 0.1; n=$((n-1)); done
}

peer_start() { # name
  peer_alive "$1" && return 0
  case $1 in
    provisioning|kamailio|callee|sipp|capture) "peer_start_$1" ;;
    *) peer_log "unknown peer $1"; return 2 ;;
  esac || { peer_log "$1 did not come up; see $E2E_RESULTS/$1"; return 1; }
}

# Stops every peer still running: the callers and callees first, so their
# recordings are finished while the rest of the network is still there.
peer_stop_all() {
  local f name
  for f in "$E2E_RUN"/*.pid; do
    [ -e "$f" ] || continue
    name=$(basename "$f" .pid)
    case $name in sipp|gst|kamailio|provisioning|capture|*-ctl) ;; *) peer_stop "$name" ;; esac
  done
  for name in sipp kamailio provisioning capture; do peer_stop "$name"; done
  for f in "$E2E_RUN"/*.pid; do [ -e "$f" ] && peer_stop "$(basename "$f" .pid)"; done
  return 0
}
