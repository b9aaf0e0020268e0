#!/usr/bin/env python3
"""Follows a run of the test network and prints one line per stage as it is
reached, read from the peers' own records:

  engine ready    --engine-log FILE holds "vtplugin: varnatel is ready."
  provisioned     the provisioning stand-in recorded a request
  registered      the registrar accepted a REGISTER with credentials
  call answered   the callee answered "stream"
  audio           seconds of audio in the callee's recording, once a second

Returns 0 once --audio-seconds of audio have arrived, 1 on --timeout.
Works with either SIP set-up (kamailio and the baresip callee, or sipp).
Needs the E2E_* environment of scripts/e2e-net.
"""
import argparse
import glob
import json
import os
import sys
import time

ENV = os.environ
RES = ENV.get("E2E_RESULTS", ".")


def contains(path, text):
    try:
        with open(path, "rb") as f:
            return text.encode() in f.read()
    except OSError:
        return False


def first_request():
    try:
        with open(ENV.get("E2E_PROV_LOG", ""), encoding="utf-8") as f:
            for line in f:
                r = json.loads(line)
                if r.get("event") == "request":
                    return r
    except (OSError, ValueError):
        pass
    return None


def answered():
    try:
        with open(ENV.get("E2E_CALLEE_EVENTS", ""), encoding="utf-8") as f:
            if any(json.loads(line).get("type") == "CALL_ESTABLISHED" for line in f):
                return True
    except (OSError, ValueError):
        pass
    return contains(os.path.join(RES, "sipp", "scenario.log"), "vtpeer: call answered")


def audio_seconds():
    """Seconds of 48 kHz 16-bit stereo in the newest recording, from its size:
    the header is finished only when the recording ends."""
    files = glob.glob(os.path.join(ENV.get("E2E_CALLEE_REC", ""), "dump-*-dec.wav"))
    files += [ENV.get("E2E_SIPP_WAV", "")]
    sizes = [os.path.getsize(f) for f in files if f and os.path.exists(f)]
    return max(0, max(sizes, default=0) - 44) / (48000 * 4)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--engine-log")
    p.add_argument("--audio-seconds", type=float, default=5)
    p.add_argument("--timeout", type=float, default=60)
    a = p.parse_args()
    t0 = time.monotonic()
    stages = []
    if a.engine_log:
        stages.append(("engine ready", lambda: contains(a.engine_log, "vtplugin: varnatel is ready.")))
    stages += [
        ("provisioned", lambda: first_request() is not None),
        ("registered", lambda: contains(os.path.join(RES, "kamailio", "kamailio.log"), "vtpeer: REGISTER ok")
         or contains(os.path.join(RES, "sipp", "scenario.log"), "vtpeer: REGISTER ok")),
        ("call answered", answered),
    ]
    done, shown = set(), 0
    while time.monotonic() - t0 < a.timeout:
        for name, reached in stages:
            if name not in done and reached():
                done.add(name)
                extra = ""
                if name == "provisioned":
                    r = first_request()
                    extra = " (GET %s)" % r.get("target")
                print("progress: %-14s after %5.1f s%s" % (name, time.monotonic() - t0, extra), flush=True)
        secs = audio_seconds()
        if int(secs) > shown:
            shown = int(secs)
            print("progress: audio received   %3d s" % shown, flush=True)
        if secs >= a.audio_seconds:
            missing = [n for n, _ in stages if n not in done]
            if missing:
                print("progress: audio arrived but not seen: %s" % ", ".join(missing), flush=True)
            return 0
        time.sleep(0.2)
    missing = [n for n, _ in stages if n not in done]
    print("progress: timed out after %.0f s; not reached: %s" % (a.timeout, ", ".join(missing) or "audio"),
          flush=True)
    return 1


if __name__ == "__main__":
    sys.exit(main())
