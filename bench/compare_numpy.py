#!/usr/bin/python3
"""Times the formula engine's memory-fed trees against numpy and single-threaded numexpr.

The same element-wise expressions on 5000 float32 samples:
    a*b+c          <U1>*<U2>+<U3>
    sin(a)*2+abs(b) sin(<U1>)*2+|<U2>
    a/b            <U1>/<U2>   (the engine limits |b| to at least 0.11627197265625)
The engine's figures come from bench_formula_core (Memory/* benchmarks), run here in the
same session. Prints ns per sample, million samples per second and the engine's speed-up.

usage: bench/compare_numpy.py [path/to/bench_formula_core]   (default: build/bench/...)
"""

import json
import os
import subprocess
import sys
import timeit

# Some machines set these for old OpenBLAS builds; they only slow numpy down. Drop them for
# this script's own process (re-executed once with a cleaned environment).
if any(k in os.environ for k in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")):
    env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    os.execve(sys.executable, [sys.executable] + sys.argv, env)

import numpy as np  # noqa: E402
import numexpr as ne  # noqa: E402

N = 5000
HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_BENCH = os.path.join(HERE, "..", "build", "bench", "bench_formula_core")


def best_ns_per_sample(fn, repeat=7):
    loops, _ = timeit.Timer(fn).autorange()
    loops = max(loops, 1000)
    best = min(timeit.Timer(fn).repeat(repeat=repeat, number=loops)) / loops
    return best * 1e9 / N


def engine_figures(bench):
    out = subprocess.run([bench, "--benchmark_filter=^Memory/", "--benchmark_format=json",
                          "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"],
                         check=True, capture_output=True, text=True).stdout
    figures = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        name = b["run_name"].split("/")[1]
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6}[b["time_unit"]]
        figures[name] = b["real_time"] * scale / N
    return figures


def main():
    bench = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_BENCH
    rng = np.random.default_rng(1)
    a, b, c = (rng.uniform(-3, 3, N).astype(np.float32) for _ in range(3))
    ne.set_num_threads(1)
    two = np.float32(2)

    cases = [
        ("MulAdd", "a*b+c", lambda: a * b + c, "a*b+c"),
        ("SinAbs", "sin(a)*2+abs(b)", lambda: np.sin(a) * two + np.abs(b), "sin(a)*2+abs(b)"),
        ("Div", "a/b", lambda: a / b, "a/b"),
    ]
    engine = engine_figures(bench)
    print(f"{N} float32 samples; numpy {np.__version__}, numexpr {ne.__version__} (1 thread)")
    print(f"{'expression':18} {'engine':>16} {'numpy':>16} {'numexpr':>16} {'vs numpy':>9} {'vs numexpr':>10}")
    for key, label, np_fn, ne_expr in cases:
        t_np = best_ns_per_sample(np_fn)
        t_ne = best_ns_per_sample(lambda: ne.evaluate(ne_expr, local_dict={"a": a, "b": b, "c": c}))
        t_en = engine[key]

        def cell(t):
            return f"{t:6.3f} ns {1e3 / t:5.0f} M/s"

        print(f"{label:18} {cell(t_en):>16} {cell(t_np):>16} {cell(t_ne):>16} {t_np / t_en:8.2f}x {t_ne / t_en:9.2f}x")


if __name__ == "__main__":
    main()
