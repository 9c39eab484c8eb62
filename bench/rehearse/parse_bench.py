#!/usr/bin/env python3
"""Scenario-file reading at 12,500 ... 100,000 scenarios: the time per
doubling (target: at most 1.3 times the half size's per scenario, i.e. linear)
and against a floor, the same file read and split into words without parsing.
Interleaved rounds; minimum and median of each.

  bench/rehearse/parse_bench.py [rounds]
"""
import os
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
from rehearse.description import Hotfix  # noqa: E402
from rehearse.scenarios import parse_scenarios  # noqa: E402

SIZES = [12500, 25000, 50000, 100000]
HOTFIXES = [Hotfix("HF-ONE", "1.3.6.1.4.1.7193.40.1", ""),
            Hotfix("HF-TWO", "1.3.6.1.4.1.7193.40.1", "")]


def write(path, n):
    with open(path, "w", encoding="utf-8") as f:
        for i in range(n):
            f.write(f"scenario machine-{i}\n  product 1.3.6.1.4.1.7193.40.1 1.{i % 10}\n"
                    f"  installed 1.3.6.1.4.1.7193.40.1 HF-OTHER\n  launcher HF-ONE fail 1603\n"
                    f"  expect HF-ONE failed 1603\n  expect HF-TWO restart-asked\n  expect result kExitOk\nend\n")


def floor(path):
    with open(path, "rb") as f:
        return sum(len(l.split()) for l in f.read().decode("utf-8").split("\n"))


def timed(fn, *args):
    start = time.perf_counter()
    fn(*args)
    return time.perf_counter() - start


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    with tempfile.TemporaryDirectory() as tmp:
        files = {}
        for n in SIZES:
            files[n] = os.path.join(tmp, f"s{n}.txt")
            write(files[n], n)
        parse = {n: [] for n in SIZES}
        bare = {n: [] for n in SIZES}
        for r in range(rounds):
            for n in (SIZES if r % 2 == 0 else reversed(SIZES)):
                bare[n].append(timed(floor, files[n]))
                parse[n].append(timed(parse_scenarios, files[n], HOTFIXES))
    print(f"scenario file reading, {rounds} interleaved rounds")
    for i, n in enumerate(SIZES):
        line = (f"  {n:>7} scenarios: parse min {min(parse[n]):.3f} s median {statistics.median(parse[n]):.3f} s; "
                f"against reading and splitting: min {min(parse[n]) / min(bare[n]):.1f}x")
        if i:
            half = SIZES[i - 1]
            ratios = sorted(p / q for p, q in zip(parse[n], parse[half]))
            line += (f"; per doubling: min {ratios[0] / 2:.2f} median {statistics.median(ratios) / 2:.2f}"
                     " (target: at most 1.30)")
        print(line)


if __name__ == "__main__":
    main()
