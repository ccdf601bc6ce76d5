#!/usr/bin/python3
"""Throughput of the filter chain against scipy.signal.lfilter with the same taps.

Runs the chain's benchmarks of the longest chain (BM_ChainLongest with a 10 kHz low-pass of 10
poles, BM_ChainLongestTypical with a 1 kHz low-pass of 4 poles; Fs = 50 kHz, blocks of 5000) and, in the same run,
the same stages with the same coefficients (taken from `lyrfilt setup`) through lfilter block
by block with the delay lines carried from block to block, then prints both throughputs and
their ratio. It also filters one signal both ways and prints the largest difference, so that
the two sides are known to compute the same thing.

usage: compare_scipy_iir.py [BUILD_DIR]   (default: build)
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import scipy.signal as sg

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
BENCH = os.path.join(BUILD, "bench", "sigfilter_bench")
LYRFILT = os.path.join(BUILD, "bin", "lyrfilt")
FS, BLOCK = 50000, 5000
# The machine is shared: both sides are measured several times, alternating, and compared by
# their medians.
REPETITIONS = 5
# The longest chains, as in the benchmark: mode 4 on m/s^2, low-pass, 10 Hz high-pass, 100 ms envelope.
CHAINS = [("BM_ChainLongest", "10000"), ("BM_ChainLongestTypical", "1000")]


def options(lowpass):
    return ["--fs", str(FS), "--mode", "4", "--unit", "м/с^2", "--max", "10", "--min", "-10",
            "--reference", "0.0003", "--lowpass", lowpass, "--highpass", "10", "--envelope", "100"]


def setup(opts):
    out = subprocess.run([LYRFILT, "setup"] + opts, check=True, capture_output=True, text=True).stdout
    keys = dict(line.split(": ", 1) for line in out.splitlines())
    taps = {}
    for k, v in keys.items():
        if k.startswith("taps_"):
            t = np.array([float(x) for x in v.split()])
            n = len(t) // 2
            taps[k[5:]] = (t[:n], t[n:])
    return float(keys["scale"]), taps


class ScipyChain:
    """The chain's stage order with lfilter; float32 between stages as in the chain's buffers."""

    def __init__(self, scale, taps):
        self.scale = np.float32(scale)
        self.order = ["dc_blocker_1", "dc_blocker_2", "mode", "scale", "second_integrator",
                      "lowpass", "highpass", "envelope"]
        self.taps = taps
        self.zi = {k: np.zeros(len(b) - 1) for k, (b, a) in taps.items()}

    def stage(self, name, x):
        b, a = self.taps[name]
        y, self.zi[name] = sg.lfilter(b, a, x, zi=self.zi[name])
        return y.astype(np.float32)

    def block(self, x):
        for name in self.order:
            if name == "scale":
                x = x * self.scale
            elif name == "envelope":
                x = self.stage("envelope_2", self.stage("envelope_1", x * x))
                x = np.sqrt(np.maximum(x, np.float32(0)))
            elif name in self.taps:
                x = self.stage(name, x)
        return x


def scipy_rate(scale, taps, seconds=0.5):
    x = (0.2 + np.sin(0.01 * np.arange(BLOCK)) + 0.1 * np.random.default_rng(1).standard_normal(BLOCK)).astype(np.float32)
    chain = ScipyChain(scale, taps)
    blocks = 0
    start = time.perf_counter()
    while time.perf_counter() - start < seconds:
        chain.block(x)
        blocks += 1
    return blocks * BLOCK / (time.perf_counter() - start)


def chain_rate(name):
    out = subprocess.run([BENCH, "--benchmark_filter=%s$" % name, "--benchmark_format=json",
                          "--benchmark_min_time=0.5"],
                         check=True, capture_output=True, text=True).stdout
    return [b["items_per_second"] for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]


def largest_difference(opts, scale, taps):
    rng = np.random.default_rng(2)
    x = (rng.standard_normal(FS) + 0.5).astype(np.float32)
    with tempfile.TemporaryDirectory() as d:
        src, dst = os.path.join(d, "in.raw"), os.path.join(d, "out.raw")
        x.astype("<f4").tofile(src)
        subprocess.run([LYRFILT, "run"] + opts + ["--in", src, "--out", dst, "--block", str(BLOCK)], check=True)
        ours = np.fromfile(dst, "<f4")
    chain = ScipyChain(scale, taps)
    theirs = np.concatenate([chain.block(x[i:i + BLOCK]) for i in range(0, len(x), BLOCK)])
    return float(np.max(np.abs(ours - theirs)) / np.max(np.abs(theirs)))


def main():
    for name, lowpass in CHAINS:
        opts = options(lowpass)
        scale, taps = setup(opts)
        diff = largest_difference(opts, scale, taps)
        ours, theirs = [], []
        for _ in range(REPETITIONS):
            ours += chain_rate(name)[:1]
            theirs.append(scipy_rate(scale, taps))
        ours_m, theirs_m = float(np.median(ours)), float(np.median(theirs))
        poles = len(taps["lowpass"][0]) - 1
        print("%s: low-pass %s Hz (%d poles); stages: %s" % (name, lowpass, poles, ", ".join(taps)))
        print("  largest difference of the outputs (relative to the peak): %.3g" % diff)
        print("  chain:           %8.2f M samples/s (median of %d)" % (ours_m / 1e6, len(ours)))
        print("  scipy (blocked): %8.2f M samples/s (median of %d)" % (theirs_m / 1e6, len(theirs)))
        print("  ratio:           %8.2f" % (ours_m / theirs_m))


if __name__ == "__main__":
    main()
