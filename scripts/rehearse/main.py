"""The rehearsal's command line: read the inputs, play the scenarios several at
once, report."""

import argparse
import concurrent.futures
import os
import signal
import sys
import time

from .common import PROGRAMS, STOPPING, InputError
from .description import read_description
from .machine import read_machine
from .prefixes import Prefixes, remove_tree
from .report import Progress, differences, merge, results, table, write_outputs
from .runner import ScenarioRun
from .scenarios import describe, parse_scenarios, shard_of


def longest_first(scenarios):
    """The order in which scenarios start: those that play more update-agent
    runs first, so that a long one does not start last and keep the others'
    cores idle at the end. The table keeps the file's order."""
    def runs(s):
        expected = int(s.expect_runs) if s.expect_runs and s.expect_runs.isdigit() else s.runs
        return min(expected, s.runs) + len(s.restarts)
    return sorted(range(len(scenarios)), key=lambda i: -runs(scenarios[i]))


def main():
    p = argparse.ArgumentParser(description="Rehearse a packed multi-fix against machine states.")
    p.add_argument("--build", default="build")
    p.add_argument("--multifix", default=None)
    p.add_argument("--scenarios", default=None)
    p.add_argument("--junit", default=None, help="JUnit file (default: <work>/rehearse.junit.xml)")
    p.add_argument("--jobs", type=int, default=0, help="scenarios at once (default: the number of cores)")
    p.add_argument("--work", default=None, help="work folder (default: <build>/rehearse/work)")
    p.add_argument("--keep", action="store_true", help="keep each scenario's Wine prefix")
    p.add_argument("--check", action="store_true", help="only read the multi-fix and the scenarios")
    p.add_argument("--list", action="store_true", help="with --check: a line per scenario, matrices expanded")
    p.add_argument("--from-log", default=None, metavar="LOG",
                   help="instead of rehearsing: the per-hotfix table of a machine from its patchwarden.log")
    p.add_argument("--session", default=None, metavar="REG",
                   help="with --from-log: the machine's exported session values (reg export of the session key)")
    p.add_argument("--machine", default="this-machine", help="with --from-log: the name of the table's row")
    p.add_argument("--shard", default=None, metavar="K/N",
                   help="play only the K-th of N slices of the scenarios (chosen by their names)")
    p.add_argument("--merge", nargs="+", default=None, metavar="FILE",
                   help="instead of rehearsing: join shards' results (their JUnit or JSON files, after the first "
                        "FILE, the merged JUnit file to write)")
    args = p.parse_args()
    if args.merge:
        return merge_shards(p, args.merge)
    if not args.multifix:
        p.error("--multifix is required")
    shard = parse_shard(p, args.shard)
    if args.from_log:
        try:
            args.multifix = os.path.abspath(args.multifix)
            return read_machine(args)
        except InputError as e:
            print(f"rehearse: {e}", file=sys.stderr)
            return 2
    if not args.scenarios:
        p.error("--scenarios is required")
    args.build = os.path.abspath(args.build)
    args.multifix = os.path.abspath(args.multifix)
    args.work = os.path.abspath(args.work or os.path.join(args.build, "rehearse", "work"))
    args.junit = args.junit or os.path.join(args.work, "rehearse.junit.xml")

    try:
        hotfixes = read_description(args.multifix)
        scenarios = parse_scenarios(args.scenarios, hotfixes)
    except InputError as e:
        print(f"rehearse: {e}", file=sys.stderr)
        return 2
    orders = list(range(len(scenarios)))
    if shard:
        orders = [i for i in orders if shard_of(scenarios[i].name, shard[1]) == shard[0] - 1]
        print(f"rehearse: shard {args.shard}: {len(orders)} of {len(scenarios)} scenario(s)", flush=True)
        scenarios = [scenarios[i] for i in orders]
    if args.check:
        print(f"rehearse: {len(scenarios)} scenario(s) for {len(hotfixes)} hotfixes, all readable")
        if args.list:
            print("\n".join(describe(s) for s in scenarios))
        return 0
    missing = [x for x in PROGRAMS if not os.path.isfile(os.path.join(args.build, "bin", x))]
    if missing or not os.path.isfile(os.path.join(args.build, "wine-run")):
        print(f"rehearse: {args.build} lacks {', '.join(missing) or 'wine-run'}; build first", file=sys.stderr)
        return 2

    jobs = max(1, min(args.jobs or os.cpu_count() or 1, len(scenarios)))
    prefixes = Prefixes(args.build, os.path.join(args.build, "rehearse", "prefix-cache"))
    try:
        prefixes.ensure()
    except RuntimeError as e:
        print(f"rehearse: {e}", file=sys.stderr)
        return 1
    remove_tree(args.work)
    os.makedirs(args.work)
    print(f"rehearsing {len(scenarios)} scenario(s) of {args.multifix}, {jobs} at once", flush=True)
    started = time.monotonic()
    progress = Progress(len(scenarios))
    outcomes = [None] * len(scenarios)

    # A prefix's shutdown is mostly waiting: it runs beside the next scenario.
    cleanup = concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs))

    started_runs = []

    def one(i):
        s = scenarios[i]
        progress.step(s.name, "starting")
        run = ScenarioRun(args, hotfixes, s, orders[i] + 1, prefixes, progress.step)
        started_runs.append(run)
        out = run.play()
        cleanup.submit(run.stop)
        outcomes[i] = out
        progress.finish(s.name, "error" if out.error else ("fail" if differences(s, out) else "pass"),
                        out.seconds)

    def interrupted(*_):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, interrupted)
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=jobs)
    try:
        list(pool.map(one, longest_first(scenarios)))
    except KeyboardInterrupt:
        # Nothing of an interrupted rehearsal keeps running: no new Wine
        # process starts, the running ones end with their prefixes' servers.
        STOPPING.set()
        progress.close()
        print("rehearse: interrupted; stopping the scenarios' prefixes", file=sys.stderr)
        for run in list(started_runs):
            run.remove_prefix = False
            run.stop()
        pool.shutdown(wait=True, cancel_futures=True)
        cleanup.shutdown(wait=True)
        for run in list(started_runs):
            run.stop()
        return 130
    pool.shutdown(wait=True)
    cleanup.shutdown(wait=True)
    progress.close()
    wall = time.monotonic() - started

    diffs_all = [differences(s, o) for s, o in zip(scenarios, outcomes)]
    verdicts = ["error" if o.error else ("fail" if d else "pass") for o, d in zip(outcomes, diffs_all)]
    print(table(hotfixes, scenarios, outcomes, verdicts))
    for s, out, diffs in zip(scenarios, outcomes, diffs_all):
        if out.error:
            print(f"\n{s.name}: could not run: {out.error}")
        elif diffs:
            print(f"\n{s.name}: differs from what the scenarios file expects:")
            for d in diffs:
                print(f"  {d}")
    res = results(args.multifix, hotfixes, scenarios, orders, outcomes, diffs_all, verdicts, wall, args.shard)
    json_path, html_path, size, seconds = write_outputs(args.junit, res)
    passed = verdicts.count("pass")
    print(f"\n{passed} of {len(scenarios)} scenario(s) passed in {wall:.1f} s; JUnit file: {args.junit}")
    print(f"JSON: {json_path}; report: {html_path} ({size} bytes, written in {seconds * 1000:.0f} ms)")
    return 0 if passed == len(scenarios) else 1


def parse_shard(p, text):
    if text is None:
        return None
    k, slash, n = text.partition("/")
    if not (slash and k.isdigit() and n.isdigit() and 1 <= int(k) <= int(n)):
        p.error(f"--shard {text}: expected K/N with 1 <= K <= N (for example 2/4)")
    return int(k), int(n)


def merge_shards(p, files):
    if len(files) < 2:
        p.error("--merge <merged JUnit file> <shard's JUnit or JSON file> ...")
    try:
        res = merge(os.path.abspath(files[0]), [os.path.abspath(f) for f in files[1:]])
    except InputError as e:
        print(f"rehearse: {e}", file=sys.stderr)
        return 2
    if res is None:
        print(f"rehearse: merged {len(files) - 1} JUnit file(s) into {files[0]}")
        return 0
    passed = sum(1 for r in res["scenarios"] if r["verdict"] == "pass")
    print(f"rehearse: merged {len(files) - 1} shard(s): {passed} of {len(res['scenarios'])} scenario(s) passed; "
          f"JUnit file: {files[0]}")
    return 0 if passed == len(res["scenarios"]) else 1
