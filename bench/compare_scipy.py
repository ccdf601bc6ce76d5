#!/usr/bin/python3
"""Compares the project's FIR state with scipy on the same data and taps, in one run.

Filters float32 noise with Hann-windowed-sinc low-pass taps (float32) three ways:
  ours        bench_formula_fir's FirStateFile: blocks of 5000 samples, state carried;
  lfilter     scipy.signal.lfilter block by block with its state carried (zi);
  oaconvolve  scipy.signal.oaconvolve on the whole array at once (a stream cannot do this).
and prints samples per second and the ratios, plus the largest difference between our
output and lfilter's.

usage: /usr/bin/python3 bench/compare_scipy.py [path/to/bench_formula_fir] [taps ...]
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy import signal

BLOCK = 5000
RATE = 50000.0  # Hz: n = 5000


def lowpass(taps):
    # The same design as the benchmark: cut-off 2 / taps, Hann window, no normalisation.
    fc = 2.0 / taps
    k = np.arange(taps) - (taps - 1) / 2.0
    h = 2.0 * fc * np.sinc(2.0 * fc * k)
    w = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(taps) / (taps - 1))
    return (h * w).astype(np.float32)


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def lfilter_blocked(b, x):
    zi = np.zeros(len(b) - 1, dtype=np.float32)
    y = np.empty_like(x)
    for i in range(0, len(x), BLOCK):
        y[i:i + BLOCK], zi = signal.lfilter(b, np.float32([1.0]), x[i:i + BLOCK], zi=zi)
    return y


def ours(bench, b, x, tmp):
    taps_path = os.path.join(tmp, "taps.f32")
    data_path = os.path.join(tmp, "data.f32")
    out_path = os.path.join(tmp, "out.f32")
    b.tofile(taps_path)
    x.tofile(data_path)
    env = dict(os.environ, LYR_FIR_TAPS=taps_path, LYR_FIR_DATA=data_path, LYR_FIR_OUT=out_path,
               LYR_FIR_BLOCK=str(BLOCK))
    res = subprocess.run([bench, "--benchmark_filter=^FirStateFile$", "--benchmark_format=json",
                          "--benchmark_min_time=0.5", "--benchmark_repetitions=3",
                          "--benchmark_report_aggregates_only=true"],
                         env=env, check=True, capture_output=True, text=True)
    runs = json.loads(res.stdout)["benchmarks"]
    rate = max(r["items_per_second"] for r in runs if r.get("aggregate_name") in ("mean", "median", None))
    partition = runs[0].get("partition", 0)
    return rate, np.fromfile(out_path, dtype=np.float32), partition


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    args = sys.argv[1:]
    bench = os.path.join(here, "..", "build", "bench", "bench_formula_fir")
    if args and not args[0].isdigit():
        bench = args.pop(0)
    tap_counts = [int(a) for a in args] or [720, 2000, 5120, 20000]
    rng = np.random.default_rng(1)
    x_all = rng.standard_normal(BLOCK * 100).astype(np.float32)  # 10 s at 50 kHz

    print(f"{'taps':>6} {'ours':>10} {'lfilter':>10} {'oaconv':>10} {'x lfilter':>10} {'x oaconv':>9}"
          f" {'max |diff|':>11} {'cpu @50kHz':>10}")
    print(f"{'':>6} {'MS/s':>10} {'MS/s':>10} {'MS/s':>10}")
    with tempfile.TemporaryDirectory() as tmp:
        for L in tap_counts:
            b = lowpass(L)
            rate_ours, y_ours, partition = ours(bench, b, x_all, tmp)
            # lfilter is slow for long filters: time it on fewer blocks.
            n_lf = BLOCK * max(4, min(100, int(2e6 / (L * BLOCK) * 10)))
            t_lf, y_lf = best_of(lambda: lfilter_blocked(b, x_all[:n_lf]), 2)
            t_oa, _ = best_of(lambda: signal.oaconvolve(x_all, b)[:len(x_all)], 3)
            rate_lf = n_lf / t_lf
            rate_oa = len(x_all) / t_oa
            diff = float(np.max(np.abs(y_ours[:n_lf] - y_lf)))
            print(f"{L:>6} {rate_ours / 1e6:>10.2f} {rate_lf / 1e6:>10.3f} {rate_oa / 1e6:>10.2f}"
                  f" {rate_ours / rate_lf:>10.0f} {rate_ours / rate_oa:>9.2f} {diff:>11.2e}"
                  f" {100.0 * RATE / rate_ours:>9.3f}%   (partition {int(partition)})")


if __name__ == "__main__":
    main()
