#!/usr/bin/python3
"""Times `lyrcalc run` end to end against a numpy script that does the same work.

Both read the same 600 s recording of a 50 kHz channel (raw little-endian float32, 120 MB),
compute <A>*2+1 and write the result as raw float32; the outputs are compared byte for byte.
lyrcalc goes through everything a run does: the simulated server's file source, its 0.1 s
blocks, the slot cycle, the tree, the server's output channel and the output file. numpy
reads the file, computes in float32 and writes it. Each side runs `--repeat` times (default 3);
the best wall time of each is printed, with the ratio.

usage: bench/formula_run/compare_numpy_run.py [--lyrcalc PATH] [--seconds S] [--repeat K] [--dir DIR]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

if any(k in os.environ for k in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")):
    env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    os.execve(sys.executable, [sys.executable] + sys.argv, env)

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
RATE = 50000

NUMPY_SCRIPT = """
import sys
import numpy as np
a = np.fromfile(sys.argv[1], dtype='<f4')
(a * np.float32(2) + np.float32(1)).astype('<f4').tofile(sys.argv[2])
"""


def best_of(repeat, run):
    best = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        run()
        elapsed = time.perf_counter() - t0
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lyrcalc", default=os.path.join(HERE, "..", "..", "build", "bin", "lyrcalc"))
    parser.add_argument("--seconds", type=float, default=600.0)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--dir", default=None, help="folder for the files (default: a temporary one)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        source = os.path.join(tmp, "in.f32")
        n = int(round(args.seconds * RATE))
        rng = np.random.default_rng(1)
        t = np.arange(n, dtype=np.float64) / RATE
        signal = (np.sin(2 * np.pi * 50.0 * t) + 0.1 * rng.standard_normal(n)).astype("<f4")
        signal.tofile(source)
        del t, signal

        out_calc = os.path.join(tmp, "calc.f32")  # lyrcalc writes calc1.f32
        out_np = os.path.join(tmp, "numpy.f32")
        calc = [args.lyrcalc, "run", "-c", "A=%d:file(%s)" % (RATE, source), "-f", "<A>*2+1",
                "--seconds", "%g" % args.seconds, "-o", out_calc]
        numpy_cmd = [sys.executable, "-c", NUMPY_SCRIPT, source, out_np]

        def run_calc():
            subprocess.run(calc, check=True, stdout=subprocess.DEVNULL)

        def run_numpy():
            subprocess.run(numpy_cmd, check=True)

        run_calc()  # warm the page cache for both
        t_calc = best_of(args.repeat, run_calc)
        t_np = best_of(args.repeat, run_numpy)
        with open(os.path.join(tmp, "calc1.f32"), "rb") as f1, open(out_np, "rb") as f2:
            same = f1.read() == f2.read()

    print("%g s of a %d Hz float32 recording, <A>*2+1, best of %d" % (args.seconds, RATE, args.repeat))
    print("  lyrcalc run   %.3f s" % t_calc)
    print("  numpy         %.3f s" % t_np)
    print("  ratio         %.2f (lyrcalc / numpy)" % (t_calc / t_np))
    print("  outputs       %s" % ("identical" if same else "DIFFER"))
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
