#!/usr/bin/env python3
"""The analysis that judges the end-to-end runs: it must find the tones only
where they really are, and read RTP rates and strays off a loopback capture.
No network: synthetic WAV and pcap files in a temp directory."""
import hashlib
import json
import math
import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest
import wave

ANALYSE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers", "analyse.py")
RATE = 48000


def run(*args):
    p = subprocess.run([sys.executable, ANALYSE] + list(args), capture_output=True, text=True, timeout=60)
    return p.returncode, json.loads(p.stdout)


def write_wav(path, left, right, seconds=2.0, lead=0.0, noise=0.0, channels=2):
    rnd = random.Random(7)
    frames = []
    for i in range(int((lead + seconds) * RATE)):
        t = i / RATE - lead
        vals = []
        for f in (left, right):
            v = 0.0
            if t >= 0:
                for hz in f:
                    v += 0.5 * math.sin(2 * math.pi * hz * t) / max(1, len(f))
            v += noise * rnd.uniform(-1, 1)
            vals.append(int(max(-1, min(1, v)) * 32767))
        frames.append(vals[:channels])
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<%dh" % channels, *f) for f in frames))


def write_channels(path, left, right):
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<hh", int(l), int(r)) for l, r in zip(left, right)))


def two_instances(seconds, amplitude=0.25, alternate=0, gap=None, second_level=1.0):
    """The mix of two instances (1000/1500 Hz and 700/1100 Hz) as 16-bit
    channels; with `alternate`, blocks of that many frames taken from each
    instance in turn instead, as a bridge that forwards every block would;
    with `gap` (first, frames), silence there."""
    chans = []
    for hz1, hz2 in ((1000, 700), (1500, 1100)):
        x = []
        for i in range(int(seconds * RATE)):
            a = math.sin(2 * math.pi * hz1 * i / RATE)
            b = second_level * math.sin(2 * math.pi * hz2 * i / RATE)
            v = (a if (i // alternate) % 2 == 0 else b) * 2 if alternate else a + b
            if gap and gap[0] <= i < gap[0] + gap[1]:
                v = 0
            x.append(amplitude * v * 32767)
        chans.append(x)
    return chans


class Mix(unittest.TestCase):
    def test_every_window_must_hold_both_instances_at_their_level(self):
        cases = [
            # name, two_instances arguments, expected exit, disturbed windows
            ("the mix of both", {}, 0, 0),
            ("blocks of each in turn", {"alternate": 256}, 1, None),
            ("one block of 64 frames lost", {"gap": (int(1.5 * RATE) + 300, 64)}, 1, 1),
            ("the second instance at half its level", {"second_level": 0.5}, 1, None),
        ]
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "m.wav")
            for name, extra, want, disturbed in cases:
                with self.subTest(name):
                    write_channels(path, *two_instances(3.0, **extra))
                    rc, res = run("mix", path, "--tone", "1000,1500", "--tone", "700,1100",
                                  "--amplitude", "0.25", "--skip", "0.5")
                    self.assertEqual(rc, want, res)
                    if disturbed is not None:
                        self.assertEqual(res["disturbed"], disturbed, res)
                    if want:
                        self.assertGreater(res["disturbed"], 0, res)


class Tones(unittest.TestCase):
    def test_verdicts(self):
        cases = [
            # name, left tones, right tones, extra, expected exit
            ("right tones on the right sides", [1000], [1500], {}, 0),
            ("quiet noise does not hide them", [1000], [1500], {"noise": 0.003}, 0),
            ("tones after 2 s of silence", [1000], [1500], {"lead": 2.0}, 0),
            ("sides swapped", [1500], [1000], {}, 1),
            ("mixed down to mono", [1000, 1500], [1000, 1500], {}, 1),
            ("right side silent", [1000], [], {}, 1),
            ("silence", [], [], {}, 1),
            ("other frequencies", [440], [660], {}, 1),
            ("too short to analyse", [1000], [1500], {"seconds": 1.2}, 1),
            ("a mono file", [1000], [1500], {"channels": 1}, 1),
        ]
        with tempfile.TemporaryDirectory() as d:
            for name, left, right, extra, want in cases:
                with self.subTest(name):
                    path = os.path.join(d, "t.wav")
                    write_wav(path, left, right, **extra)
                    rc, res = run("tones", path)
                    self.assertEqual(rc, want, res)

    def test_generated_tone_passes_and_names_its_frequencies(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "tone.wav")
            self.assertEqual(run("tone", path, "--seconds", "2")[0], 0)
            rc, res = run("tones", path, "--from-start")
            self.assertEqual((rc, res["rate"], res["channels"]), (0, RATE, 2), res)
            self.assertGreater(res["left"]["share_1000"], 0.99)


def pcap(path, packets):
    """Ethernet-framed IPv4/UDP packets, as tcpdump writes them on lo."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for t, src, sport, dst, dport, payload in packets:
            udp = struct.pack(">HHHH", sport, dport, 8 + len(payload), 0) + payload
            ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                             bytes(map(int, src.split("."))), bytes(map(int, dst.split("."))))
            frame = b"\0" * 12 + b"\x08\x00" + ip + udp
            f.write(struct.pack("<IIII", int(t), int((t % 1) * 1e6), len(frame), len(frame)))
            f.write(frame)


def rtp(seq, ts, ssrc=0x1234, pt=96):
    return struct.pack(">BBHII", 0x80, pt, seq, ts, ssrc) + b"\xfc" * 80


class Capture(unittest.TestCase):
    def test_rtp_rate_step_and_port_filter(self):
        pkts = [(100 + i * 0.02, "127.0.0.1", 40000, "127.0.0.1", 10100, rtp(i, i * 960))
                for i in range(251)]
        pkts += [(100 + i * 0.02, "127.0.0.1", 10100, "127.0.0.1", 40000, rtp(i, i * 960, 0x99))
                 for i in range(10)]
        pkts += [(101, "127.0.0.1", 5060, "127.0.0.1", 5080, b"\x80" * 40)]   # SIP port: not RTP
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "c.pcap")
            pcap(path, pkts)
            rc, res = run("rtp", path, "--to-ports", "10100-10199")
            self.assertEqual(rc, 0, res)
            self.assertEqual(len(res["streams"]), 1, res)
            s = res["streams"][0]
            self.assertEqual((s["packets"], s["pt"], s["ts_step"], s["packets_per_s"]), (251, 96, 960, 50.0))
            rc, res = run("rtp", path, "--to-ports", "10100-10199", "--from", "101.0", "--until", "102.0")
            self.assertEqual(res["streams"][0]["packets"], 51, res)
            self.assertEqual(run("stray", path)[0], 0)
            pcap(path, pkts + [(102, "127.0.0.1", 40000, "1.1.1.1", 53, b"x")])
            rc, res = run("stray", path)
            self.assertEqual((rc, list(res["stray"])), (1, ["udp 127.0.0.1:40000 -> 1.1.1.1:53"]))


def dtls_certificate(der):
    """One DTLS 1.2 record holding a whole Certificate message."""
    body = len(der).to_bytes(3, "big") + der
    body = len(body).to_bytes(3, "big") + body
    msg = bytes([11]) + len(body).to_bytes(3, "big") + b"\0\1" + b"\0\0\0" + len(body).to_bytes(3, "big") + body
    return bytes([22]) + b"\xfe\xfd" + b"\0\0" + b"\0" * 6 + struct.pack(">H", len(msg)) + msg


class Dtls(unittest.TestCase):
    def test_certificates_and_cipher_text_told_apart(self):
        rnd = random.Random(3)
        with tempfile.TemporaryDirectory() as d:
            ders = {}
            for name, key in (("ec", ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"]),
                              ("rsa", ["-newkey", "rsa:1024"])):
                subprocess.run(["openssl", "req", "-x509", "-nodes", "-subj", "/CN=dtls", "-days", "1",
                                "-keyout", os.path.join(d, name + ".key"), "-outform", "DER",
                                "-out", os.path.join(d, name + ".der")] + key,
                               check=True, capture_output=True, timeout=60)
                ders[name] = open(os.path.join(d, name + ".der"), "rb").read()
            ours, theirs = ("127.0.0.1", 40000), ("127.0.0.1", 10100)
            pkts = [(100, *theirs, *ours, dtls_certificate(ders["rsa"])),
                    (100.01, *ours, *theirs, dtls_certificate(ders["ec"]))]
            # plain Opus: the TOC byte first; cipher text: anything
            pkts += [(101 + i * 0.02, *ours, *theirs, rtp(i, i * 960)) for i in range(200)]
            pkts += [(101 + i * 0.02, *theirs, *ours, rtp(i, i * 960, 0x99)[:12]
                      + bytes(rnd.randrange(256) for _ in range(90))) for i in range(200)]
            path = os.path.join(d, "c.pcap")
            pcap(path, pkts)
            rc, res = run("dtls", path, "--ports", "10100-10199")
            self.assertEqual(rc, 0, res)
            certs = {c["from"]: (c["key"], c["sha256"].replace(":", "").lower()) for c in res["certificates"]}
            self.assertEqual(certs, {"127.0.0.1:40000": ("P-256", hashlib.sha256(ders["ec"]).hexdigest()),
                                     "127.0.0.1:10100": ("RSA", hashlib.sha256(ders["rsa"]).hexdigest())})
            values = {s["stream"]: s["first_byte_values"] for s in res["rtp"]}
            self.assertEqual(values["127.0.0.1:40000 -> 127.0.0.1:10100"], 1, res)
            self.assertGreaterEqual(values["127.0.0.1:10100 -> 127.0.0.1:40000"], 64, res)


def pkt(t, i, n, ssrc=0x1234):
    return (t, "127.0.0.1", 40000, "127.0.0.1", 10100,
            struct.pack(">BBHII", 0x80, 96, i, i * 960, ssrc) + b"\xfc" * n)


class Delay(unittest.TestCase):
    def test_onset_read_from_recording_and_wire(self):
        # Silence packets of 3 bytes until 102.04 s, then the tone; a later
        # call's stream must not count.
        pkts = [pkt(100 + i * 0.02, i, 3 if i < 102 else 200) for i in range(200)]
        pkts += [pkt(110 + i * 0.02, i, 200, 0x99) for i in range(50)]
        with tempfile.TemporaryDirectory() as d:
            cap, wav = os.path.join(d, "c.pcap"), os.path.join(d, "r.wav")
            pcap(cap, pkts)
            write_wav(wav, [1000], [1500], seconds=1.0, lead=2.03)
            rc, res = run("delay", cap, wav, "--host-onset", "102.0", "--to-ports", "10100")
            self.assertEqual(rc, 0, res)
            self.assertAlmostEqual(res["wire_delay_by_recording_ms"], 30.0, delta=0.2)
            self.assertAlmostEqual(res["wire_delay_by_size_ms"], 40.0, delta=0.2)
            rc, res = run("delay", cap, wav, "--host-onset", "99.0", "--to-ports", "10100")
            self.assertEqual(rc, 1, res)


def opus_stream(frames):
    """Opus packets (and the stereo recording a receiver makes of them) for
    a list of 20 ms frames, each "tone" (1000/1500 Hz) or "silence"."""
    import ctypes
    import ctypes.util
    lib = ctypes.CDLL(ctypes.util.find_library("opus") or "libopus.so.0")
    lib.opus_encoder_create.restype = ctypes.c_void_p
    lib.opus_encoder_create.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
    lib.opus_encode.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int16), ctypes.c_int,
                                ctypes.c_char_p, ctypes.c_int32]
    err = ctypes.c_int()
    enc = lib.opus_encoder_create(RATE, 2, 2049, ctypes.byref(err))  # OPUS_APPLICATION_AUDIO
    out = ctypes.create_string_buffer(4000)
    payloads = []
    for k, kind in enumerate(frames):
        pcm = (ctypes.c_int16 * 1920)()
        for i in range(960 if kind == "tone" else 0):
            t = (k * 960 + i) / RATE
            pcm[2 * i] = int(16384 * math.sin(2 * math.pi * 1000 * t))
            pcm[2 * i + 1] = int(16384 * math.sin(2 * math.pi * 1500 * t))
        n = lib.opus_encode(enc, pcm, 960, out, 4000)
        payloads.append(out.raw[:n])
    sys.path.insert(0, os.path.dirname(ANALYSE))
    import analyse
    decoded = analyse.opus_decoded(payloads)
    return payloads, [sum((d[c] for d in decoded), []) for c in (0, 1)]


class Pause(unittest.TestCase):
    def test_stream_through_a_pause_and_without_one(self):
        # The host pauses from 101.0 s to 103.0 s. Flowing on: the tone until
        # 101.0 s, 120 ms without packets, silence from 101.12 s, the tone
        # again from 103.02 s. Stopped: no packets in the pause.
        times = [100 + i * 0.02 for i in range(50)] + [101.12 + i * 0.02 for i in range(150)]
        frames = ["silence" if 101.0 < t < 103.01 else "tone" for t in times]
        payloads, recording = opus_stream(frames)
        flowing = [(t, "127.0.0.1", 40000, "127.0.0.1", 10100,
                    struct.pack(">BBHII", 0x80, 96, i, i * 960, 0x1234) + p)
                   for i, (t, p) in enumerate(zip(times, payloads))]
        stopped = [p for p, t in zip(flowing, times) if not 101.0 <= t < 103.0]
        args = ["--paused", "101.0", "--resumed", "103.0", "--to-ports", "10100"]
        with tempfile.TemporaryDirectory() as d:
            cap, wav = os.path.join(d, "c.pcap"), os.path.join(d, "r.wav")
            write_channels(wav, *recording)
            pcap(cap, flowing)
            rc, res = run("pause", cap, wav, *args)
            self.assertEqual(rc, 0, res)
            self.assertEqual(res["packets_during_pause"], 94, res)
            self.assertAlmostEqual(res["longest_gap_ms"], 140.0, delta=0.5)
            self.assertTrue(res["wire_pause_silent"] and res["recording_pause_silent"], res)
            # the tone's first packet arrives 20 ms after T1; in it the
            # decoded tone sounds after the codec's delay (about 4 ms)
            self.assertAlmostEqual(res["wire_return_ms"], 20.0, delta=0.2)
            self.assertAlmostEqual(res["recording_return_ms"], 24.3, delta=1.0)
            frames[120] = "tone"      # one packet of tone within the pause
            payloads, recording = opus_stream(frames)
            write_channels(wav, *recording)
            pcap(cap, [f[:5] + (f[5][:12] + p,) for f, p in zip(flowing, payloads)])
            rc, res = run("pause", cap, wav, *args)
            self.assertFalse(res["wire_pause_silent"] or res["recording_pause_silent"], res)
            pcap(cap, stopped)
            rc, res = run("pause", cap, wav, *args)
            self.assertEqual((rc, res["packets_during_pause"]), (1, 0), res)


if __name__ == "__main__":
    unittest.main(verbosity=2)
