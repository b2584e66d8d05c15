#!/usr/bin/env python3
"""Runs the Google Benchmark programs of two build folders in turn and
prints each benchmark's median real time side by side.

    bench/compare_builds.py BEFORE_BUILD AFTER_BUILD [--rounds N]
        [--min-time SECONDS] [--filter REGEX] [--only NAME,NAME]
        [--timeout SECONDS]

Every bench/<name>_bench program found in both folders runs ROUNDS times
from each build, the two builds taking turns (before, after, then after,
before, ...), so a machine whose speed drifts during the call moves both
columns alike. A program's benchmarks run with the arguments it runs with
by default (the data they need are made by the program or named by the
environment variables its own script reads; a program that cannot run
without them is reported and left out). The ratio column is after/before;
a spread column gives the largest and smallest ratio of a single round, so
the noise of the machine shows beside each figure.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys


def programs(build):
    folder = os.path.join(build, "bench")
    if not os.path.isdir(folder):
        return set()
    return {
        name
        for name in os.listdir(folder)
        if name.endswith("_bench") and os.access(os.path.join(folder, name), os.X_OK)
    }


def run_once(build, name, args, timeout):
    cmd = [os.path.join(build, "bench", name), "--benchmark_format=json", *args]
    try:
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, f"no answer within {timeout} s"
    if done.returncode != 0:
        tail = (done.stderr or done.stdout).strip().splitlines()[-1:] or [""]
        return None, f"exit {done.returncode}: {tail[0][:160]}"
    # Some programs print a line of their own (a size, a count) before the
    # report; the report is the object that starts a line.
    start = done.stdout.find("{\n")
    try:
        report = json.loads(done.stdout[max(start, 0):])
    except json.JSONDecodeError:
        return None, "output is not a benchmark report"
    times = {}
    for bench in report.get("benchmarks", []):
        if bench.get("run_type", "iteration") != "iteration" or "error_occurred" in bench:
            continue
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[bench.get("time_unit", "ns")]
        times[bench["name"]] = bench["real_time"] * scale
    return times, None


def show(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--min-time", type=float, default=0.2)
    parser.add_argument("--filter", default="")
    parser.add_argument("--only", default="")
    parser.add_argument("--timeout", type=float, default=600)
    opts = parser.parse_args()

    names = sorted(programs(opts.before) & programs(opts.after))
    if opts.only:
        wanted = set(opts.only.split(","))
        names = [n for n in names if n in wanted]
    if not names:
        sys.exit("no benchmark program is in both build folders")
    args = [f"--benchmark_min_time={opts.min_time}"]
    if opts.filter:
        args.append(f"--benchmark_filter={opts.filter}")

    left_out = []
    rows = []
    for name in names:
        runs = {"before": [], "after": []}
        failure = None
        for round_no in range(opts.rounds):
            order = ("before", "after") if round_no % 2 == 0 else ("after", "before")
            for side in order:
                times, failure = run_once(getattr(opts, side), name, args, opts.timeout)
                if failure:
                    break
                runs[side].append(times)
            if failure:
                break
        if failure:
            left_out.append((name, failure))
            print(f"{name}: left out ({failure})", file=sys.stderr, flush=True)
            continue
        for bench in runs["before"][0]:
            if not all(bench in r for r in runs["before"] + runs["after"]):
                continue
            before = [r[bench] for r in runs["before"]]
            after = [r[bench] for r in runs["after"]]
            ratios = [a / b for a, b in zip(after, before) if b > 0]
            rows.append((bench, statistics.median(before), statistics.median(after), ratios))
        print(f"{name}: done", file=sys.stderr, flush=True)

    width = max((len(r[0]) for r in rows), default=10)
    print(f"{'benchmark':<{width}}  {'before':>10}  {'after':>10}  {'after/before':>12}  {'round spread':>13}")
    for bench, before, after, ratios in rows:
        spread = f"{min(ratios):.2f}..{max(ratios):.2f}" if ratios else "-"
        ratio = after / before if before > 0 else float("nan")
        print(f"{bench:<{width}}  {show(before):>10}  {show(after):>10}  {ratio:>12.2f}  {spread:>13}")
    for name, why in left_out:
        print(f"left out: {name}: {why}")


if __name__ == "__main__":
    main()
