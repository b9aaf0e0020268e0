#!/usr/bin/env python3
"""The three live-call figures of one bench_call run, with the capture.

  bench_call.py RESULT.json PCAP --to-ports LO-HI

RESULT.json is what bench_call wrote; PCAP the loopback capture of the run;
the ports are the callee's RTP ports. Prints the figures, writes them as
JSON to RESULT.json's directory (figures.json); exit 0 when all three were
measured (none is judged), 1 otherwise.
"""
import argparse
import json
import os
import statistics
import sys

sys.path.insert(0, os.environ.get("E2E_PEERS", os.path.join(os.path.dirname(__file__), "..", "tests", "peers")))
import analyse  # noqa: E402


def rtp_to(pcap, ports):
    """(time, payload bytes) of the RTP packets to those ports, in capture order."""
    out = []
    for t, proto, src, sport, dst, dport, p in analyse.pcap_packets(pcap):
        if proto != "udp" or len(p) < 12 or (p[0] >> 6) != 2 or 72 <= (p[1] & 0x7F) <= 79:
            continue
        if ports[0] <= dport <= ports[1]:
            out.append((t, len(p) - 12))
    return out


def onset_delays(packets, onsets):
    """Per onset at wall clock T: Opus sends digital silence as packets of a
    few bytes and the tone as a hundred or more, so when the last packet
    before T is small, the first big one after T is the one that carried the
    onset (as analyse.py's delay decides). None where the stream was not
    quiet at T or no big packet follows within 0.3 s."""
    out = []
    for t0 in onsets:
        before = [n for t, n in packets if t0 - 0.1 <= t < t0]
        if not before:
            out.append(None)
            continue
        loud = 2 * min(before) + 10
        after = [t for t, n in packets if t0 <= t < t0 + 0.3 and n > loud]
        out.append(round((after[0] - t0) * 1000, 2) if before[-1] <= loud and after else None)
    return out


def quartiles(v):
    v = sorted(v)
    q = statistics.quantiles(v, n=4) if len(v) >= 2 else [v[0]] * 3
    return v[0], q[0], q[1], q[2], v[-1]


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("result")
    p.add_argument("pcap")
    p.add_argument("--to-ports", type=analyse.port_range, required=True)
    a = p.parse_args()
    r = json.load(open(a.result))
    packets = rtp_to(a.pcap, a.to_ports)
    ok = True
    fig = {}

    def say(line=""):
        print("bench-call: " + line if line else "")

    nc, ca = r["process"]["no_call"], r["process"]["call"]
    sent_no_call = sum(1 for t, _ in packets if r["no_call_wall"][0] <= t <= r["no_call_wall"][1])
    call_s = r["call_wall"][1] - r["call_wall"][0]
    sent_call = sum(1 for t, _ in packets if r["call_wall"][0] <= t <= r["call_wall"][1])
    say("1. process() duration, %d-frame blocks on a %s thread at real-time pace, the plug-in "
        "loaded from its .clap:" % (r["block"], r["sched"]))
    for name, s in (("no call up", nc), ("call up", ca)):
        say("     %-10s %5d blocks: p50 %7.2f us  p99 %7.2f us  p99.9 %7.2f us  max %8.2f us"
            % (name, s["blocks"], s["p50_us"], s["p99_us"], s["p999_us"], s["max_us"]))
    if sent_no_call or not sent_call or not nc["blocks"] or not ca["blocks"] or nc["p999_us"] <= 0:
        say("     not measured: %d RTP packets in the call phase, %d in the no-call phase (want 0)"
            % (sent_call, sent_no_call))
        ok = False
    else:
        fig["process_p999_ratio"] = round(ca["p999_us"] / nc["p999_us"], 2)
        say("     p99.9 call up / no call up: %.2fx  (goal <= 2x; %.0f RTP packets/s in the call phase, "
            "none in the other)" % (fig["process_p999_ratio"], sent_call / call_s))

    onsets = r["onsets_wall"]
    silence_s = r["onset_cycle_blocks"][0] * r["block"] / 48000.0
    delays = onset_delays(packets, onsets)
    got = [d for d in delays if d is not None]
    say("2. host block to the wire: from the wall clock at which a tone onset's block went into "
        "process() to the first RTP packet carrying it in the capture, %d onsets after %.0f ms of silence:"
        % (len(onsets), silence_s * 1000))
    if not got or len(got) < len(onsets):
        say("     not measured: %d of %d onsets found on the wire" % (len(got), len(onsets)))
        ok = False
    if got:
        lo, q1, med, q3, hi = quartiles(got)
        fig["wire_delay_ms"] = {"median": round(med, 1), "min": round(lo, 1), "q1": round(q1, 1),
                                "q3": round(q3, 1), "max": round(hi, 1), "each": delays}
        say("     median %.1f ms (goal <= 15 ms); min %.1f, quartiles %.1f-%.1f, max %.1f ms"
            % (med, lo, q1, q3, hi))

    c = r["cpu"]
    say("3. CPU over %.1f s of call: every thread the plug-in started, against a bare libopus encode "
        "of the same tone paced alongside (48 kHz stereo, 20 ms frames, 64 kbit/s VBR, complexity 10, "
        "application audio, 10 %% loss, no FEC, no DTX):" % c["window_s"])
    threads = sorted(c["threads"], key=lambda t: -t["cpu_s"])
    listed = sum(t["cpu_s"] for t in threads)
    say("     engine %.3f s: %s%s"
        % (c["engine_s"], ", ".join("%s[%d] %.3f s (%d wake-ups)" % (t["name"], t["tid"], t["cpu_s"], t["wakeups"])
                                    for t in threads if t["cpu_s"] >= 0.0005),
           ", threads that ended %.3f s" % (c["engine_s"] - listed) if c["engine_s"] - listed >= 0.0005 else ""))
    say("     reference encode %.3f s (%d frames, %d wake-ups); not counted: the host's audio thread %.3f s"
        % (c["reference_s"], c["reference_frames"], c["reference_wakeups"], c["audio_thread_s"]))
    say("     on this machine a thread that only wakes every 4 ms takes %.3f s (%d wake-ups, %.1f us each)"
        % (c["ticker_s"], c["ticker_wakeups"], 1e6 * c["ticker_s"] / max(1, c["ticker_wakeups"])))
    if c["reference_s"] > 0 and c["reference_error"] == 0:
        fig["cpu_ratio"] = round(c["engine_s"] / c["reference_s"], 2)
        say("     engine / reference: %.2fx  (goal <= 1.5x)" % fig["cpu_ratio"])
    else:
        say("     not measured: the reference encode failed (%d)" % c["reference_error"])
        ok = False

    json.dump(fig, open(os.path.join(os.path.dirname(a.result) or ".", "figures.json"), "w"), indent=1)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
