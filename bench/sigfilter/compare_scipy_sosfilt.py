#!/usr/bin/python3
"""One pass of 100 filters against scipy.signal.sosfilt over a 2-D array, in one run.

The filter program's heaviest chain (mode 4 on m/s^2: two DC blockers, two integrators, a
10 kHz low-pass of 10 poles, a 10 Hz high-pass of 2 poles and a 100 ms envelope) for 100
channels at 50 kHz, one 0.1 s block (5000 samples) of all of them. Our side is
BM_Cycle100Longest/1 of sigfilter_bench (the filter cycle, chains side by side in vector lanes)
and, for reference, BM_Cycle100Longest/0 (each filter through the one-channel chain). scipy's
side runs the same second-order sections on a (100, 5000) array with sosfilt, the delay lines
carried from block to block: the fixed rows and DC blockers as the setup reports them
(`lyrfilt setup`), the low-pass and high-pass as the two-pole sections of their design
(multiplied out, they are the chain's polynomial pair), the scale, the square and the square
root of the envelope between the calls. Both sides are measured several times, alternating, and
compared by their medians. The script also filters one block both ways and prints the largest
difference, so that the two sides are known to compute the same thing.

usage: compare_scipy_sosfilt.py [BUILD_DIR]   (default: build)
"""
import json
import math
import os
import subprocess
import sys
import time

import numpy as np
import scipy.signal as sg

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
BENCH = os.path.join(BUILD, "bench", "sigfilter_bench")
LYRFILT = os.path.join(BUILD, "bin", "lyrfilt")
FS, BLOCK, FILTERS = 50000, 5000, 100
LOWPASS, HIGHPASS, ENVELOPE_MS = 10000.0, 10.0, 100.0
REPETITIONS = 5
OPTIONS = ["--fs", str(FS), "--mode", "4", "--unit", "м/с^2", "--max", "10", "--min", "-10",
           "--reference", "0.0003", "--lowpass", str(LOWPASS), "--highpass", str(HIGHPASS),
           "--envelope", str(ENVELOPE_MS)]


def setup():
    out = subprocess.run([LYRFILT, "setup"] + OPTIONS, check=True, capture_output=True, text=True).stdout
    keys = dict(line.split(": ", 1) for line in out.splitlines() if ": " in line)
    taps = {}
    for k, v in keys.items():
        if k.startswith("taps_"):
            t = np.array([float(x) for x in v.split()])
            n = len(t) // 2
            taps[k[5:]] = (t[:n], t[n:])
    return keys, taps


def sections(F, high_pass, poles):
    """The two-pole sections of the chain's Butterworth design, in double precision."""
    out = []
    for p in range(poles // 2):
        theta = math.pi / (2 * poles) + p * math.pi / poles
        rp, ip = -math.cos(theta), math.sin(theta)
        T = 2 * math.tan(0.5)
        W = 2 * math.pi * F
        M = rp * rp + ip * ip
        D = 4 - 4 * rp * T + M * T * T
        x0, x1, x2 = T * T / D, 2 * T * T / D, T * T / D
        y1, y2 = (8 - 2 * M * T * T) / D, (-4 - 4 * rp * T - M * T * T) / D
        if high_pass:
            K = -math.cos(W / 2 + 0.5) / math.cos(W / 2 - 0.5)
        else:
            K = math.sin(0.5 - W / 2) / math.sin(0.5 + W / 2)
        E = 1 + y1 * K - y2 * K * K
        a0 = (x0 - x1 * K + x2 * K * K) / E
        a1 = (-2 * x0 * K + x1 + x1 * K * K - 2 * x2 * K) / E
        a2 = (x0 * K * K - x1 * K + x2) / E
        b1 = (2 * K + y1 + y1 * K * K - 2 * y2 * K) / E
        b2 = (-K * K - y1 * K + y2) / E
        if high_pass:
            a1, b1 = -a1, -b1
        out.append([a0, a1, a2, 1.0, -b1, -b2])
    return out


class ScipyBank:
    """The chain's stages for all channels at once with sosfilt; float32 between the calls."""

    def __init__(self, keys, taps):
        row = lambda name: list(taps[name][0]) + list(taps[name][1])
        self.scale = np.float32(float(keys["scale"]))
        self.front = np.array([row("dc_blocker_1"), row("dc_blocker_2"), row("mode")])
        lp = sections(LOWPASS / FS, False, int(keys["lowpass_poles"]))
        hp = sections(float(keys["highpass_hz"]) / FS, True, int(keys["highpass_poles"]))
        self.middle = np.array([row("second_integrator")] + lp + hp)
        self.envelope = np.array([row("envelope_1"), row("envelope_2")])
        # The multiplied-out sections are the chain's polynomial pair.
        b, a = sg.sos2tf(np.array(lp))
        assert np.allclose(b, taps["lowpass"][0], rtol=1e-6, atol=1e-12), "low-pass sections differ"
        self.zi = [np.zeros((len(s), FILTERS, 2)) for s in (self.front, self.middle, self.envelope)]

    def block(self, x):
        y, self.zi[0] = sg.sosfilt(self.front, x, axis=-1, zi=self.zi[0])
        y = y.astype(np.float32) * self.scale
        y, self.zi[1] = sg.sosfilt(self.middle, y, axis=-1, zi=self.zi[1])
        y = y.astype(np.float32)
        y, self.zi[2] = sg.sosfilt(self.envelope, y * y, axis=-1, zi=self.zi[2])
        return np.sqrt(np.maximum(y.astype(np.float32), np.float32(0)))


def signal():
    k = np.arange(BLOCK)
    x = 0.2 + np.sin(0.01 * k) + 0.1 * np.random.default_rng(1).standard_normal(BLOCK)
    return np.tile(x.astype(np.float32), (FILTERS, 1))


def scipy_rate(bank, x, seconds=0.5):
    blocks = 0
    start = time.perf_counter()
    while time.perf_counter() - start < seconds:
        bank.block(x)
        blocks += 1
    return blocks * FILTERS * BLOCK / (time.perf_counter() - start)


def ours(arg):
    out = subprocess.run([BENCH, "--benchmark_filter=BM_Cycle100Longest/%d$" % arg, "--benchmark_format=json",
                          "--benchmark_min_time=0.5"], check=True, capture_output=True, text=True).stdout
    runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
    return runs[0]["items_per_second"], runs[0].get("label", "")


def largest_difference(keys, taps):
    import tempfile
    rng = np.random.default_rng(2)
    x = (rng.standard_normal(4 * BLOCK) + 0.5).astype(np.float32)
    with tempfile.TemporaryDirectory() as d:
        src, dst = os.path.join(d, "in.raw"), os.path.join(d, "out.raw")
        x.astype("<f4").tofile(src)
        subprocess.run([LYRFILT, "run"] + OPTIONS + ["--in", src, "--out", dst, "--block", str(BLOCK)], check=True)
        mine = np.fromfile(dst, "<f4")
    bank = ScipyBank(keys, taps)
    theirs = np.concatenate([bank.block(np.tile(x[i:i + BLOCK], (FILTERS, 1)))[0] for i in range(0, len(x), BLOCK)])
    return float(np.max(np.abs(mine - theirs)) / np.max(np.abs(theirs)))


def main():
    keys, taps = setup()
    print("chain: mode 4, low-pass %g Hz (%s poles), high-pass %s Hz (%s poles), envelope %s ms; %d filters, "
          "blocks of %d at %d Hz" % (LOWPASS, keys["lowpass_poles"], keys["highpass_hz"], keys["highpass_poles"],
                                     keys["envelope_ms"], FILTERS, BLOCK, FS))
    print("largest difference of the outputs (relative to the peak): %.3g" % largest_difference(keys, taps))
    x = signal()
    bank = ScipyBank(keys, taps)
    lanes, alone, theirs = [], [], []
    label = ""
    for _ in range(REPETITIONS):
        rate, label = ours(1)
        lanes.append(rate)
        alone.append(ours(0)[0])
        theirs.append(scipy_rate(bank, x))
    med = lambda v: float(np.median(v))
    ns = lambda rate: 1e9 / rate
    print("filter cycle, %-18s %7.2f M channel-samples/s  %5.2f ns each  (median of %d)"
          % (label + ":", med(lanes) / 1e6, ns(med(lanes)), len(lanes)))
    print("one-channel chains:              %7.2f M channel-samples/s  %5.2f ns each" % (med(alone) / 1e6, ns(med(alone))))
    print("scipy sosfilt, 2-D array:        %7.2f M channel-samples/s  %5.2f ns each" % (med(theirs) / 1e6, ns(med(theirs))))
    print("ratio, lanes / sosfilt:          %7.2f" % (med(lanes) / med(theirs)))
    print("ratio, one-channel / sosfilt:    %7.2f" % (med(alone) / med(theirs)))


if __name__ == "__main__":
    main()
