#!/usr/bin/python3
"""Several wimbrelquery binaries and quest, interleaved (developer tool, run
by hand): for each size and query kind of the peer kit's set, each command
runs in turn, RUNS times, a process each (process start included), so that
all of them meet the same load; prints p50 wall and processor (user +
system) milliseconds and their ratios to quest.

  /usr/bin/python3 bench/interleave_search.py [--work DIR] [--peers DIR]
      [--sizes 1,8] [--runs 60] [--kinds KIND,...] NAME=BINARY...

--work is the folder bench/search_growth.py made (its indexN and treeN.om,
default /tmp/search_growth); --peers the peer kit (default /tmp/peer-bench).
Compare ratios, not absolute times: the machine is shared.
"""

import argparse
import os
import random
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_console import QUERIES, peer_env  # noqa: E402


def run(command, env):
    """(wall ms, processor ms) of one process."""
    start = time.perf_counter()
    child = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, _, usage = os.wait4(child.pid, 0)
    return (time.perf_counter() - start) * 1000, (usage.ru_utime + usage.ru_stime) * 1000


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--work", default="/tmp/search_growth")
    parser.add_argument("--peers", default="/tmp/peer-bench")
    parser.add_argument("--sizes", default="1,8")
    parser.add_argument("--runs", type=int, default=60)
    parser.add_argument("--kinds", default="")
    parser.add_argument("binaries", nargs="+", metavar="NAME=BINARY")
    args = parser.parse_args()
    variants = [spec.split("=", 1) for spec in args.binaries]
    if any(len(v) != 2 for v in variants):
        sys.exit("each binary is given as NAME=PATH")
    penv = peer_env(args.peers)
    kinds = set(args.kinds.split(",")) if args.kinds else None
    for size in [int(s) for s in args.sizes.split(",")]:
        index = os.path.join(args.work, "index%d" % size)
        xapian = os.path.join(args.work, "tree%d.om" % size)
        print("\n%dx  p50 wall / processor ms; ratio to quest (wall processor)" % size)
        for kind, _, xapian_query, wimbrel_query in QUERIES:
            if kinds and kind not in kinds:
                continue
            commands = [("quest", ["quest", "-d", xapian, "-m", "10", "-s", "english", "-f", "default,wildcard",
                                   xapian_query], penv)]
            commands += [(name, [binary, "search", "--index", index, "--max", "10", wimbrel_query], os.environ)
                         for name, binary in variants]
            times = {name: ([], []) for name, _, _ in commands}
            order = random.Random(size)
            for _ in range(args.runs):
                # A fresh order each run: a rotation would keep each command
                # right after the same one (the first binary after quest).
                for name, command, env in order.sample(commands, len(commands)):
                    wall, cpu = run(command, env)
                    times[name][0].append(wall)
                    times[name][1].append(cpu)
            p50 = {name: (statistics.median(w), statistics.median(c)) for name, (w, c) in times.items()}
            quest = p50["quest"]
            line = "%-16s quest %5.2f %5.2f |" % (kind, quest[0], quest[1])
            for name, _ in variants:
                wall, cpu = p50[name]
                line += " %s %5.2f %5.2f (%.2f %.2f) |" % (name, wall, cpu, wall / quest[0], cpu / quest[1])
            print(line, flush=True)


if __name__ == "__main__":
    main()
