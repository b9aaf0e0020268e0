#!/usr/bin/env python3
"""Measures what the test peers recorded. Standard library only (and, for the
pause command, the system's libopus through ctypes).

  analyse.py tone OUT.wav [--seconds S] [--left HZ] [--right HZ]
      writes a 48 kHz 16-bit stereo test tone (default 1000 Hz left,
      1500 Hz right, -6 dBFS)
  analyse.py tones WAV [--left HZ] [--right HZ] [--skip S] [--length S]
      per-channel Goertzel over LENGTH seconds after SKIP seconds (counted
      from the first sound unless --from-start); exit 0 only when the left
      channel holds the left tone and not the right one, and the other way
      round
  analyse.py mix WAV --tone L,R [--tone L,R ...] --amplitude A [--skip S] [--length S]
      every 20 ms window of the steady part (LENGTH seconds, by default up
      to 1 s before the end, from SKIP seconds after the first sound): each
      channel must hold each tone at amplitude A and nothing else; exit 0
      only when no window is disturbed
  analyse.py rtp PCAP [--to-ports LO[-HI]] [--from T] [--until T]
      RTP streams seen on loopback: packets, rate, payload type, time-stamp
      step; with --to-ports only streams to those UDP ports, with --from and
      --until only packets captured between those wall clocks
  analyse.py dns PCAP
      the DNS questions asked and their answer codes
  analyse.py sip PCAP
      the SIP messages in order of capture: start line, CSeq, and the SDP's
      media lines (m=, c=, rtpmap, fmtp, direction)
  analyse.py stray PCAP
      packets from or to an address outside loopback; exit 1 if any
  analyse.py dtls PCAP --ports LO[-HI]
      the media to and from those UDP ports, split as RFC 7983 does: the
      DTLS handshake messages each side sent, the certificates in them (key
      type, SHA-256 fingerprint) beside the SDP's fingerprints, and per RTP
      stream how many values the first payload byte took (an Opus payload
      starts with its nearly constant TOC byte, an SRTP one with cipher text)
  analyse.py delay PCAP WAV --host-onset T --to-ports LO[-HI]
      the delay from a tone onset that the host fed at wall clock T (after
      silence) to the packet on the wire that carried it, found two ways in
      the earliest RTP stream to those ports (see cmd_delay)
  analyse.py pause PCAP WAV --paused T0 --resumed T1 --to-ports LO[-HI]
      a host that stopped processing a playing tone from wall clock T0 and
      went on at T1: the earliest stream's packets during the pause, whether
      the wire and the recording stayed silent, and how long after T1 the
      tone was back on each (see cmd_pause)

Every command prints one JSON object on standard output.
"""
import argparse
import hashlib
import json
import math
import struct
import sys
import wave

# Share of a channel's energy its tone must hold, and at most the other
# tone may hold. A mixed-down or swapped stereo image fails both.
TONE_MIN_SHARE = 0.5
OTHER_MAX_SHARE = 0.05
MIN_RMS = 100.0  # of 32768: anything quieter counts as silence


def cmd_tone(a):
    rate, frames = 48000, int(a.seconds * 48000)
    amp = 16384
    out = bytearray()
    wl, wr = 2 * math.pi * a.left / rate, 2 * math.pi * a.right / rate
    for i in range(frames):
        out += struct.pack("<hh", int(amp * math.sin(wl * i)), int(amp * math.sin(wr * i)))
    with wave.open(a.out, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(out))
    return {"file": a.out, "seconds": a.seconds, "left_hz": a.left, "right_hz": a.right}, 0


def read_wav(path):
    with wave.open(path, "rb") as w:
        ch, width, rate, n = w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes()
        data = w.readframes(n)
    if width != 2:
        raise ValueError("%s: %d-byte samples, expected 2" % (path, width))
    n = len(data) // (2 * ch)
    samples = struct.unpack("<%dh" % (n * ch), data[: n * ch * 2])
    return rate, ch, [samples[c::ch] for c in range(ch)]


def goertzel_share(x, rate, hz):
    """Share of the energy of x that lies at hz."""
    n = len(x)
    k = 2 * math.cos(2 * math.pi * hz / rate)
    s1 = s2 = 0.0
    for v in x:
        s0 = v + k * s1 - s2
        s2, s1 = s1, s0
    power = s1 * s1 + s2 * s2 - k * s1 * s2
    amplitude = 2 * math.sqrt(max(power, 0.0)) / n
    energy = sum(v * v for v in x) / n
    return (amplitude * amplitude / 2) / energy if energy else 0.0


def first_sound(chans, threshold=500):
    for i in range(len(chans[0])):
        if any(abs(c[i]) >= threshold for c in chans):
            return i
    return None


def cmd_tones(a):
    rate, ch, chans = read_wav(a.wav)
    res = {"file": a.wav, "rate": rate, "channels": ch,
           "seconds": round(len(chans[0]) / rate, 3) if rate else 0}
    onset = first_sound(chans)
    res["onset_s"] = None if onset is None else round(onset / rate, 4)
    if ch != 2:
        res["verdict"] = "not stereo"
        return res, 1
    start = int(a.skip * rate) + (0 if a.from_start or onset is None else onset)
    end = start + int(a.length * rate)
    if end > len(chans[0]):
        res["verdict"] = "too short: %.2f s after the start of analysis needed" % (a.skip + a.length)
        return res, 1
    ok = True
    for name, x, want, other in (("left", chans[0][start:end], a.left, a.right),
                                 ("right", chans[1][start:end], a.right, a.left)):
        rms = math.sqrt(sum(v * v for v in x) / len(x))
        sw, so = goertzel_share(x, rate, want), goertzel_share(x, rate, other)
        good = rms >= MIN_RMS and sw >= TONE_MIN_SHARE and so <= OTHER_MAX_SHARE
        ok = ok and good
        res[name] = {"rms": round(rms, 1), "share_%d" % want: round(sw, 4),
                     "share_%d" % other: round(so, 4), "ok": good}
    res["window_s"] = [round(start / rate, 3), round(end / rate, 3)]
    res["verdict"] = "tones found" if ok else "tones not found"
    return res, 0 if ok else 1


def pcap_packets(path):
    """Yields (time, proto, src, sport, dst, dport, payload) for IPv4/IPv6."""
    with open(path, "rb") as f:
        head = f.read(24)
        if len(head) < 24:
            return
        magic = struct.unpack("<I", head[:4])[0]
        if magic in (0xA1B2C3D4, 0xA1B23C4D):
            e = "<"
        elif magic in (0xD4C3B2A1, 0x4D3CB2A1):
            e = ">"
        else:
            raise ValueError("%s: not a pcap file" % path)
        nano = magic in (0xA1B23C4D, 0x4D3CB2A1)
        link = struct.unpack(e + "I", head[20:24])[0]
        while True:
            rec = f.read(16)
            if len(rec) < 16:
                return
            sec, frac, incl, _ = struct.unpack(e + "IIII", rec)
            pkt = f.read(incl)
            if len(pkt) < incl:
                return
            t = sec + frac / (1e9 if nano else 1e6)
            if link == 1:          # Ethernet (what tcpdump gives on lo)
                etype, off = struct.unpack(">H", pkt[12:14])[0], 14
            elif link == 113:      # Linux cooked
                etype, off = struct.unpack(">H", pkt[14:16])[0], 16
            elif link == 0:        # BSD loopback
                etype, off = (0x0800 if pkt[0] == 2 else 0x86DD), 4
            else:
                continue
            if etype == 0x0800:
                ihl = (pkt[off] & 15) * 4
                proto = pkt[off + 9]
                src = ".".join(str(b) for b in pkt[off + 12:off + 16])
                dst = ".".join(str(b) for b in pkt[off + 16:off + 20])
                off += ihl
            elif etype == 0x86DD:
                proto = pkt[off + 6]
                src, dst = pkt[off + 8:off + 24].hex(), pkt[off + 24:off + 40].hex()
                off += 40
            else:
                continue
            if proto == 17:
                sport, dport = struct.unpack(">HH", pkt[off:off + 4])
                yield t, "udp", src, sport, dst, dport, pkt[off + 8:]
            elif proto == 6:
                sport, dport = struct.unpack(">HH", pkt[off:off + 4])
                doff = (pkt[off + 12] >> 4) * 4
                yield t, "tcp", src, sport, dst, dport, pkt[off + doff:]


SIGNALLING_PORTS = {53, 443, 5060, 5061, 4444}


def cmd_rtp(a):
    streams = {}
    for t, proto, src, sport, dst, dport, p in pcap_packets(a.pcap):
        if proto != "udp" or len(p) < 12 or (p[0] >> 6) != 2:
            continue
        if sport in SIGNALLING_PORTS or dport in SIGNALLING_PORTS:
            continue
        if a.to_ports and not a.to_ports[0] <= dport <= a.to_ports[1]:
            continue
        if (a.since is not None and t < a.since) or (a.until is not None and t > a.until):
            continue
        pt = p[1] & 0x7F
        if 72 <= pt <= 79:   # RTCP sent on the RTP port
            continue
        seq, ts, ssrc = struct.unpack(">HII", p[2:12])
        key = (ssrc, sport, dport)
        s = streams.setdefault(key, {"ssrc": "%08x" % ssrc, "from": "%s:%d" % (src, sport),
                                     "to": "%s:%d" % (dst, dport), "pt": pt, "packets": 0,
                                     "first": t, "last": t, "ts_first": ts, "ts_last": ts,
                                     "steps": {}})
        if s["packets"]:
            step = (ts - s["ts_last"]) & 0xFFFFFFFF
            s["steps"][step] = s["steps"].get(step, 0) + 1
        s["packets"] += 1
        s["last"], s["ts_last"] = t, ts
    out = []
    for s in streams.values():
        dur = s["last"] - s["first"]
        step = max(s["steps"], key=s["steps"].get) if s["steps"] else None
        out.append({"ssrc": s["ssrc"], "from": s["from"], "to": s["to"], "pt": s["pt"],
                    "packets": s["packets"], "seconds": round(dur, 3),
                    "packets_per_s": round((s["packets"] - 1) / dur, 2) if dur > 0 else None,
                    "ts_step": step})
    out.sort(key=lambda s: -s["packets"])
    return {"streams": out}, 0 if out else 1


def dns_name(p, off):
    labels, jumps = [], 0
    while off < len(p) and jumps < 20:
        n = p[off]
        if n == 0:
            return ".".join(labels), off + 1
        if n & 0xC0 == 0xC0:
            name, _ = dns_name(p, ((n & 0x3F) << 8) | p[off + 1])
            labels.append(name)
            return ".".join(labels), off + 2
        labels.append(p[off + 1:off + 1 + n].decode("ascii", "replace"))
        off += 1 + n
        jumps += 1
    return ".".join(labels), off


QTYPES = {1: "A", 28: "AAAA", 33: "SRV", 35: "NAPTR", 5: "CNAME", 12: "PTR", 16: "TXT"}
RCODES = {0: "NOERROR", 2: "SERVFAIL", 3: "NXDOMAIN", 5: "REFUSED"}


def cmd_dns(a):
    asked = {}
    for t, proto, src, sport, dst, dport, p in pcap_packets(a.pcap):
        if proto != "udp" or 53 not in (sport, dport) or len(p) < 12:
            continue
        flags, qd, an = struct.unpack(">HHH", p[2:8])
        if qd < 1:
            continue
        name, off = dns_name(p, 12)
        qtype = struct.unpack(">H", p[off:off + 2])[0]
        key = "%s %s" % (name, QTYPES.get(qtype, qtype))
        q = asked.setdefault(key, {"question": key, "asked": 0, "answers": []})
        if flags & 0x8000:
            q["answers"].append("%s/%d" % (RCODES.get(flags & 15, flags & 15), an))
        else:
            q["asked"] += 1
    return {"queries": list(asked.values())}, 0


def cmd_sip(a):
    lines = []
    for t, proto, src, sport, dst, dport, p in pcap_packets(a.pcap):
        if 5060 not in (sport, dport) and 5080 not in (sport, dport):
            continue
        text = p.decode("utf-8", "replace")
        head, _, body = text.partition("\r\n\r\n")
        first = head.lstrip("\r\n").split("\r\n", 1)[0]
        if not (first.startswith("SIP/2.0 ") or first.endswith(" SIP/2.0")):
            continue
        cseq = ""
        for h in head.split("\r\n"):
            if h.lower().startswith("cseq:"):
                cseq = h.split(":", 1)[1].strip()
        media = [l.strip() for l in body.splitlines()
                 if l.startswith(("m=", "c=", "a=rtpmap:", "a=fmtp:", "a=sendrecv", "a=sendonly",
                                  "a=recvonly", "a=inactive"))]
        lines.append({"t": round(t, 3), "from": "%s:%d" % (src, sport),
                      "to": "%s:%d" % (dst, dport), "proto": proto,
                      "line": first, "cseq": cseq, "sdp": media})
    return {"messages": lines}, 0


HANDSHAKE_TYPES = {1: "ClientHello", 2: "ServerHello", 3: "HelloVerifyRequest", 4: "NewSessionTicket",
                   11: "Certificate",
                   12: "ServerKeyExchange", 13: "CertificateRequest", 14: "ServerHelloDone",
                   15: "CertificateVerify", 16: "ClientKeyExchange", 20: "Finished"}
# DER object identifiers, as they appear in a certificate's public key info
OID_EC_PUBLIC_KEY = bytes.fromhex("06072a8648ce3d0201")
OID_P256 = bytes.fromhex("06082a8648ce3d030107")
OID_RSA = bytes.fromhex("06092a864886f70d010101")


def cert_key(der):
    if OID_EC_PUBLIC_KEY in der:
        return "P-256" if OID_P256 in der else "EC"
    return "RSA" if OID_RSA in der else "other"


def dtls_handshakes(p):
    """Yields (type, body) of the unencrypted handshake messages in one
    datagram; only whole, unfragmented messages carry a body."""
    off = 0
    while off + 13 <= len(p):
        ctype, epoch, length = p[off], struct.unpack(">H", p[off + 3:off + 5])[0], \
            struct.unpack(">H", p[off + 11:off + 13])[0]
        rec = p[off + 13:off + 13 + length]
        off += 13 + length
        if ctype != 22 or epoch != 0:
            continue
        h = 0
        while h + 12 <= len(rec):
            mlen = int.from_bytes(rec[h + 1:h + 4], "big")
            foff, flen = int.from_bytes(rec[h + 6:h + 9], "big"), int.from_bytes(rec[h + 9:h + 12], "big")
            body = rec[h + 12:h + 12 + flen]
            yield rec[h], body if foff == 0 and flen == mlen else None
            h += 12 + flen


def sdp_fingerprints(a):
    out = []
    for t, proto, src, sport, dst, dport, p in pcap_packets(a.pcap):
        if 5060 not in (sport, dport) and 5080 not in (sport, dport):
            continue
        lines = p.decode("utf-8", "replace").split("\r\n")
        for l in lines:
            if l.lower().startswith("a=fingerprint:"):
                hash_, _, fp = l.split(":", 1)[1].partition(" ")
                out.append({"from": "%s:%d" % (src, sport), "in": lines[0].split(" ")[0],
                            "hash": hash_, "fingerprint": fp.upper()})
    return out


def cmd_dtls(a):
    lo, hi = a.ports
    flights, certs, streams = {}, [], {}
    for t, proto, src, sport, dst, dport, p in pcap_packets(a.pcap):
        if proto != "udp" or not p or not (lo <= sport <= hi or lo <= dport <= hi):
            continue
        side = "%s:%d -> %s:%d" % (src, sport, dst, dport)
        if 20 <= p[0] <= 63:
            for htype, body in dtls_handshakes(p):
                flights.setdefault(side, []).append(HANDSHAKE_TYPES.get(htype, htype))
                if htype == 11 and body and len(body) > 6:
                    der = body[6:6 + int.from_bytes(body[3:6], "big")]
                    fp = ":".join("%02X" % b for b in hashlib.sha256(der).digest())
                    certs.append({"from": "%s:%d" % (src, sport), "key": cert_key(der),
                                  "sha256": fp})
        elif 128 <= p[0] <= 191 and len(p) >= 12 and not 72 <= (p[1] & 0x7F) <= 79:
            head = 12 + 4 * (p[0] & 15)
            if p[0] & 0x10 and len(p) >= head + 4:
                head += 4 + 4 * struct.unpack(">H", p[head + 2:head + 4])[0]
            if len(p) <= head:
                continue
            s = streams.setdefault(side, {"stream": side, "packets": 0, "first_bytes": set()})
            s["packets"] += 1
            s["first_bytes"].add(p[head])
    out = [{"stream": s["stream"], "packets": s["packets"],
            "first_byte_values": len(s["first_bytes"])} for s in streams.values()]
    return {"handshake": flights, "certificates": certs, "sdp_fingerprints": sdp_fingerprints(a),
            "rtp": out}, 0 if certs else 1


def port_range(text):
    lo, _, hi = text.partition("-")
    return int(lo), int(hi or lo)


def is_loopback(addr):
    return addr.startswith("127.") or addr == "0" * 31 + "1"


def cmd_stray(a):
    stray, total = {}, 0
    for t, proto, src, sport, dst, dport, p in pcap_packets(a.pcap):
        total += 1
        if not (is_loopback(src) and is_loopback(dst)):
            key = "%s %s:%d -> %s:%d" % (proto, src, sport, dst, dport)
            stray[key] = stray.get(key, 0) + 1
    return {"packets": total, "stray": stray}, 1 if stray else 0


def first_stream(pcap, to_ports):
    """(arrival, payload) of each packet of the earliest RTP stream to those
    ports."""
    first, packets = None, []
    for t, proto, src, sport, dst, dport, p in pcap_packets(pcap):
        if proto != "udp" or len(p) < 12 or (p[0] >> 6) != 2 or 72 <= (p[1] & 0x7F) <= 79:
            continue
        if to_ports and not to_ports[0] <= dport <= to_ports[1]:
            continue
        ssrc = p[8:12]
        if first is None:
            first = ssrc
        if ssrc == first:
            packets.append((t, p[12:]))
    return packets


def cmd_delay(a):
    """Host block to packet on the wire, two ways. By recording: the callee's
    recording is the decoded stream in order, so its first sample belongs to
    the stream's first packet; the onset's position in it, added to that
    packet's arrival, is when the onset's packet arrived. Laid on the packets
    so, the recording leaves out the callee's jitter buffer and playout: it
    says nothing of when the callee wrote the tone. By size: Opus sends
    digital silence as packets of a few bytes and the tone as hundreds, so
    the first big packet after T is the one that carried the onset."""
    packets = [(t, len(p)) for t, p in first_stream(a.pcap, a.to_ports)]
    res = {"host_onset": a.host_onset}
    if not packets:
        res["error"] = "no RTP stream to those ports"
        return res, 1
    anchor = packets[0][0]
    res["stream_start"] = round(anchor, 6)
    if anchor >= a.host_onset:
        res["error"] = "the tone began before the stream: no onset to measure"
        return res, 1
    rate, _, chans = read_wav(a.wav)
    onset = first_sound(chans)
    if onset is None:
        res["error"] = "no sound in the recording"
        return res, 1
    res["onset_in_recording_s"] = round(onset / rate, 4)
    res["wire_delay_by_recording_ms"] = round((anchor + onset / rate - a.host_onset) * 1000, 1)
    quiet = sorted(n for t, n in packets if t < a.host_onset)
    silence = quiet[len(quiet) // 2]
    loud = [t for t, n in packets if t >= a.host_onset - 0.05 and n > 2 * silence + 10]
    if loud:
        res["silence_payload"] = silence
        res["wire_delay_by_size_ms"] = round((loud[0] - a.host_onset) * 1000, 1)
    return res, 0


PAUSE_TAIL_S = 0.2  # the tone fed before a pause may take this long to leave


def opus_decoded(payloads):
    """Each Opus packet decoded in order, as a receiver would (48 kHz
    stereo): a [left, right] pair of sample lists per packet."""
    import ctypes
    import ctypes.util
    lib = ctypes.CDLL(ctypes.util.find_library("opus") or "libopus.so.0")
    lib.opus_decoder_create.restype = ctypes.c_void_p
    lib.opus_decoder_create.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
    lib.opus_decode.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32,
                                ctypes.POINTER(ctypes.c_int16), ctypes.c_int, ctypes.c_int]
    lib.opus_decoder_destroy.argtypes = [ctypes.c_void_p]
    err = ctypes.c_int()
    dec = lib.opus_decoder_create(48000, 2, ctypes.byref(err))
    if not dec:
        raise ValueError("libopus: no decoder (%d)" % err.value)
    pcm = (ctypes.c_int16 * (2 * 5760))()
    out = []
    for p in payloads:
        n = lib.opus_decode(dec, p, len(p), pcm, 5760, 0)
        n = max(n, 0)
        out.append([pcm[0:2 * n:2], pcm[1:2 * n:2]])
    lib.opus_decoder_destroy(dec)
    return out


def rms(x):
    return math.sqrt(sum(v * v for v in x) / len(x)) if len(x) else 0.0


def cmd_pause(a):
    """A host stopped processing a playing tone at T0 and went on at T1.
    Wire: the packets of the earliest stream captured from T0 to T1, their
    rate and longest gap; each decoded (Opus spends bits on the fading tail
    for a while, so packet sizes do not tell): from T0 + PAUSE_TAIL_S to T1
    all must be silent, and the first packet after T1 that is not brought
    the tone back. Recording: the callee's recording is the stream decoded
    in order, a packet's samples after the previous packets' (a gap in the
    stream is no gap in it), so the same packets' stretch of it must be
    silent, and its first sound after them is back at the arrival of the
    packet holding it plus its place in that packet (the callee's jitter
    buffer and playout are in neither figure)."""
    packets = first_stream(a.pcap, a.to_ports)
    t0, t1 = a.paused, a.resumed
    res = {"paused": t0, "resumed": t1, "pause_s": round(t1 - t0, 3)}
    if not packets or t1 <= t0:
        res["error"] = "no RTP stream to those ports" if not packets else "the pause has no length"
        return res, 1
    arrivals = [t for t, p in packets]
    during = [t for t in arrivals if t0 <= t < t1]
    res["packets_during_pause"] = len(during)
    res["packets_per_s_during_pause"] = round(len(during) / (t1 - t0), 2)
    near = [t for t in arrivals if t0 - 0.1 <= t < t1 + 0.1]
    res["longest_gap_ms"] = round(max((b - a_ for a_, b in zip(near, near[1:])), default=t1 - t0) * 1000, 1)
    # the packets of the pause: from the first after the tail to the last before T1
    first = next((k for k, t in enumerate(arrivals) if t >= t0 + PAUSE_TAIL_S), len(arrivals))
    after = next((k for k, t in enumerate(arrivals) if t >= t1), len(arrivals))
    if after <= first:
        res["error"] = "no packets during the pause"
        return res, 1
    decoded = opus_decoded([p for t, p in packets])
    loudness = [max(rms(c) for c in d) for d in decoded]
    res["wire_pause_rms"] = round(max(loudness[first:after]), 1)
    res["wire_pause_silent"] = res["wire_pause_rms"] < MIN_RMS
    back = next((k for k in range(after, len(decoded)) if loudness[k] >= MIN_RMS), None)
    if back is not None:
        res["wire_return_ms"] = round((arrivals[back] - t1) * 1000, 1)
    rate, _, chans = read_wav(a.wav)
    per = len(decoded[0][0]) or 960
    i0, i1 = first * per, after * per
    if i1 > len(chans[0]):
        res["error"] = "the recording does not cover the pause (%.2f s recorded, %.2f s needed)" % (
            len(chans[0]) / rate, i1 / rate)
        return res, 1
    res["recording_pause_rms"] = round(max(rms(c[i0:i1]) for c in chans), 1)
    res["recording_pause_silent"] = res["recording_pause_rms"] < MIN_RMS
    sound = first_sound([c[i1:] for c in chans])
    if sound is not None and after + sound // per < len(arrivals):
        k = after + sound // per
        res["recording_return_ms"] = round((arrivals[k] + (sound % per) / rate - t1) * 1000, 1)
    return res, 0


def tone_pair(text):
    left, _, right = text.partition(",")
    return float(left), float(right)


MIX_WINDOW_S = 0.02
MIX_LEVEL_TOLERANCE = 0.1   # each tone within 10 % of its amplitude
MIX_RESIDUE_MAX = 0.01      # at most 1 % of a window's energy outside the tones


def tone_amplitude(x, rate, hz):
    """Peak amplitude of the sinusoid at hz in x (exact when x holds whole
    periods of it)."""
    k = 2 * math.cos(2 * math.pi * hz / rate)
    s1 = s2 = 0.0
    for v in x:
        s0 = v + k * s1 - s2
        s2, s1 = s1, s0
    return 2 * math.sqrt(max(s1 * s1 + s2 * s2 - k * s1 * s2, 0.0)) / len(x)


def cmd_mix(a):
    """Each instance of a mix plays its own tone pair at the same amplitude:
    in every 20 ms window, each channel must hold each of its tones within
    MIX_LEVEL_TOLERANCE of that amplitude, and at most MIX_RESIDUE_MAX of
    the window's energy elsewhere. A window holds whole periods of tones at
    multiples of 50 Hz, so those do not leak into each other."""
    rate, ch, chans = read_wav(a.wav)
    res = {"file": a.wav, "seconds": round(len(chans[0]) / rate, 3) if rate else 0,
           "tones": a.tone, "amplitude": a.amplitude}
    onset = first_sound(chans)
    if ch != 2 or onset is None:
        res["verdict"] = "not stereo" if ch != 2 else "no sound"
        return res, 1
    start = onset + int(a.skip * rate)
    end = start + int(a.length * rate) if a.length else len(chans[0]) - int(1.0 * rate)
    n = int(MIX_WINDOW_S * rate)
    if end > len(chans[0]) or end - start < n:
        res["verdict"] = "too short for the steady part asked for"
        return res, 1
    want = a.amplitude * 32768
    worst_level, worst_residue, disturbed, windows = 0.0, 0.0, [], 0
    for w in range(start, end - n + 1, n):
        windows += 1
        level = residue = 0.0
        for c in (0, 1):
            x = chans[c][w:w + n]
            amps = [tone_amplitude(x, rate, t[c]) for t in a.tone]
            energy = sum(v * v for v in x) / n
            level = max([level] + [abs(v / want - 1) for v in amps])
            residue = max(residue, 1 - sum(v * v / 2 for v in amps) / energy if energy else 1.0)
        worst_level, worst_residue = max(worst_level, level), max(worst_residue, residue)
        if level > MIX_LEVEL_TOLERANCE or residue > MIX_RESIDUE_MAX:
            disturbed.append({"at_s": round(w / rate, 3), "level_error": round(level, 3),
                              "residue": round(residue, 4)})
    res.update({"window_s": [round(start / rate, 3), round(end / rate, 3)], "windows": windows,
                "disturbed": len(disturbed), "first_disturbed": disturbed[:5],
                "worst_level_error": round(worst_level, 4), "worst_residue": round(worst_residue, 5)})
    res["verdict"] = "mix found" if not disturbed else "disturbed windows"
    return res, 0 if not disturbed else 1


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = p.add_subparsers(dest="cmd", required=True)
    t = sub.add_parser("tone")
    t.add_argument("out")
    t.add_argument("--seconds", type=float, default=10)
    t.add_argument("--left", type=float, default=1000)
    t.add_argument("--right", type=float, default=1500)
    t = sub.add_parser("tones")
    t.add_argument("wav")
    t.add_argument("--left", type=float, default=1000)
    t.add_argument("--right", type=float, default=1500)
    t.add_argument("--skip", type=float, default=0.5)
    t.add_argument("--length", type=float, default=1.0)
    t.add_argument("--from-start", action="store_true")
    for name in ("rtp", "dns", "sip", "stray"):
        t = sub.add_parser(name)
        t.add_argument("pcap")
        if name == "rtp":
            t.add_argument("--to-ports", type=port_range)
            t.add_argument("--from", dest="since", type=float)
            t.add_argument("--until", type=float)
    t = sub.add_parser("mix")
    t.add_argument("wav")
    t.add_argument("--tone", type=tone_pair, action="append", required=True)
    t.add_argument("--amplitude", type=float, required=True)
    t.add_argument("--skip", type=float, default=1.0)
    t.add_argument("--length", type=float)
    t = sub.add_parser("pause")
    t.add_argument("pcap")
    t.add_argument("wav")
    t.add_argument("--paused", type=float, required=True)
    t.add_argument("--resumed", type=float, required=True)
    t.add_argument("--to-ports", type=port_range)
    t = sub.add_parser("dtls")
    t.add_argument("pcap")
    t.add_argument("--ports", type=port_range, required=True)
    t = sub.add_parser("delay")
    t.add_argument("pcap")
    t.add_argument("wav")
    t.add_argument("--host-onset", type=float, required=True)
    t.add_argument("--to-ports", type=port_range)
    a = p.parse_args()
    try:
        res, rc = {"tone": cmd_tone, "tones": cmd_tones, "rtp": cmd_rtp, "dns": cmd_dns,
                   "sip": cmd_sip, "stray": cmd_stray, "dtls": cmd_dtls, "delay": cmd_delay, "mix": cmd_mix,
                   "pause": cmd_pause}[a.cmd](a)
    except (OSError, ValueError, EOFError, wave.Error) as e:
        res, rc = {"error": str(e)}, 2
    print(json.dumps(res, indent=1))
    return rc


if __name__ == "__main__":
    sys.exit(main())
