#!/usr/bin/env python3
"""Measures how lookups grow with the number of records that share one offset.

A data file of n key lines waiting for one data line (`:k` n times, then
`data`) gives an index of n records at one offset: an exact lookup of `k`
and `tarvek-look -f` of a key file that holds `k` confirm every one of them
and print n entries. With the keys distinct (`:k0` .. `:k<n-1>`), `-p k`
does the same. Each lookup is timed at every n (median of the rounds), and
the growth from one n to the next, twice as large, is printed: about 2 for
time linear in the group, about 4 for quadratic.

    python3 bench/groups.py [--build DIR] [--rounds N] [--sizes N,N,...]
                            [--scratch DIR] [--max-growth G]

With --build the programs are taken from DIR (already built); otherwise they
are built in Release in a scratch folder. With --max-growth the script ends
with status 1 when any growth from one size to the next exceeds G, a check
of the shape of the curve rather than of any one time.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def run(cmd, **kw):
    subprocess.run(cmd, check=True, **kw)


def build(build_dir):
    run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
         "-DTARVEK_TESTS=OFF"], stdout=subprocess.DEVNULL)
    run(["cmake", "--build", build_dir, "-j", "4", "--target", "tarvek", "tarvek-look"],
        stdout=subprocess.DEVNULL)


def write_inputs(tarvek, scratch, n):
    """The two data files of n records at one offset, and their indexes."""
    same = os.path.join(scratch, f"SAME{n}")
    with open(same + ".DAT", "w") as f:
        f.write(":k\n" * n + "data\n")
    distinct = os.path.join(scratch, f"DIST{n}")
    with open(distinct + ".DAT", "w") as f:
        f.write("".join(f":k{i}\n" for i in range(n)) + "data\n")
    with open(os.path.join(scratch, "KEYS"), "w") as f:
        f.write("k\n")
    for stem in (same, distinct):
        run([tarvek, stem], stdout=subprocess.DEVNULL)
    return same, distinct


def timed(cmd, cwd, lines):
    """Seconds `cmd` takes; its output must be `lines` lines, status 0."""
    start = time.perf_counter()
    out = subprocess.run(cmd, cwd=cwd, check=True, capture_output=True).stdout
    seconds = time.perf_counter() - start
    got = out.count(b"\n")
    if got != lines:
        sys.exit(f"{' '.join(cmd)}: {got} lines, not {lines}")
    return seconds


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", help="a build folder that holds tarvek and tarvek-look")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--sizes", default="10000,20000,40000")
    ap.add_argument("--scratch", help="where the inputs go (a temporary folder by default)")
    ap.add_argument("--max-growth", type=float)
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]

    with tempfile.TemporaryDirectory() as temporary:
        scratch = args.scratch or temporary
        os.makedirs(scratch, exist_ok=True)
        build_dir = os.path.abspath(args.build) if args.build else None
        if build_dir is None:
            build_dir = os.path.join(temporary, "build")
            build(build_dir)
        tarvek = os.path.join(build_dir, "tarvek")
        look = os.path.join(build_dir, "tarvek-look")
        lookups = [
            ("exact k", lambda same, dist: [look, same, "k"], 1),
            ("-f (k)", lambda same, dist: [look, "-f", "KEYS", same], 2),
            ("-p k, distinct", lambda same, dist: [look, "-p", dist, "k"], 1),
        ]
        times = {name: [] for name, _, _ in lookups}
        for n in sizes:
            same, dist = write_inputs(tarvek, scratch, n)
            for name, command, lines in lookups:
                cmd = command(same, dist)
                times[name].append(statistics.median(
                    timed(cmd, scratch, lines * n) for _ in range(args.rounds)))

    print("| lookup | " + " | ".join(f"n = {n:,}" for n in sizes) + " | growth |")
    print("|---|" + "---|" * (len(sizes) + 1))
    worst = 0.0
    for name, _, _ in lookups:
        row = times[name]
        growth = [b / a if a > 0 else float("inf") for a, b in zip(row, row[1:])]
        worst = max([worst] + growth)
        print(f"| {name} | " + " | ".join(f"{t:.3f} s" for t in row) + " | " +
              ", ".join(f"{g:.2f}" for g in growth) + " |")
    if args.max_growth is not None and worst > args.max_growth:
        sys.exit(f"growth {worst:.2f} exceeds {args.max_growth}")


if __name__ == "__main__":
    main()
