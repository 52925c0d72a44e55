#!/usr/bin/python3
"""Side-by-side benchmark of the console clients (developer tool, run by
hand): wimbrelquery, Recoll's recollq and Xapian's quest answer the same
queries on the same corpus, each as a process of its own (process start
included), in one run. Prints per query kind the hit counts and the p50 and
p95 wall time of each client, then the same for a no-change update
(wimbrelquery index, recollindex, omindex) and the ratios to the peers.

  /usr/bin/python3 bench/compare_console.py [--peers DIR] [--corpus DIR]
      [--bin build/release/bin] [--work DIR] [--runs N] [--updates N]

The peers come from the peer kit (its README): `B=DIR bash run_all.sh`
unpacks recollq, recollindex, quest and omindex under DIR (default
/tmp/peer-bench) and makes its corpus (DIR/corpus-plain) with its indexes
(DIR/rc-plain, DIR/om-plain). With --corpus another folder is used: the peer
indexes are then made for it under --work. The Wimbrel index of the corpus
is made under --work (default /tmp/compare_console) by the first run and
reused. Each query runs --runs times per client (default 21), the update
--updates times (default 11).
"""

import argparse
import os
import re
import subprocess
import sys
import time

# kind, recollq query, quest query, wimbrelquery query
QUERIES = [
    ("term-common", "function", "function", "function"),
    ("term-rare", "tokenizer", "tokenizer", "tokenizer"),
    ("and-2", "unicode normalization", "unicode AND normalization", "unicode normalization"),
    ("phrase-2", '"regular expression"', '"regular expression"', '"regular expression"'),
    ("phrase-2b", '"context manager"', '"context manager"', '"context manager"'),
    ("or-2", "tuple OR dictionary", "tuple OR dictionary", "tuple | dictionary"),
    ("not", "socket -server", "socket AND NOT server", "socket -server"),
    ("prefix-wildcard", "transact*", "transact*", "transact*"),
    ("near-5", '"index btree"o5p', "index NEAR/5 btree", '"{5} index btree"'),
    ("multi-ranked", "vacuum OR autovacuum OR table", "vacuum OR autovacuum OR table",
     "vacuum | autovacuum | table"),
]


def percentile(values, fraction):
    ordered = sorted(values)
    index = min(len(ordered) - 1, max(0, int(round(fraction * (len(ordered) - 1)))))
    return ordered[index]


def timed(command, env, runs):
    """Wall milliseconds of each run, and the last run's output."""
    times = []
    output = ""
    for _ in range(runs):
        start = time.perf_counter()
        done = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              errors="replace")
        times.append((time.perf_counter() - start) * 1000)
        output = done.stdout
        if done.returncode != 0:
            sys.exit("failed: %s\n%s" % (" ".join(command), output))
    return times, output


def hits(pattern, output):
    match = re.search(pattern, output)
    return match.group(1) if match else "?"


def peer_env(peers):
    env = dict(os.environ)
    env["LD_LIBRARY_PATH"] = "%s/root/usr/lib/x86_64-linux-gnu:%s/root/usr/lib/x86_64-linux-gnu/recoll" % (peers,
                                                                                                         peers)
    env["PATH"] = "%s/root/usr/bin:/usr/bin:/bin" % peers
    env["HOME"] = peers + "/home"
    env["TMPDIR"] = peers + "/tmp"
    env["RECOLL_DATADIR"] = peers + "/root/usr/share/recoll"
    return env


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--peers", default="/tmp/peer-bench")
    parser.add_argument("--corpus")
    parser.add_argument("--bin", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build",
                                                      "release", "bin"))
    parser.add_argument("--work", default="/tmp/compare_console")
    parser.add_argument("--runs", type=int, default=21)
    parser.add_argument("--updates", type=int, default=11)
    args = parser.parse_args()

    peers = os.path.abspath(args.peers)
    penv = peer_env(peers)
    wenv = dict(os.environ)
    os.makedirs(args.work, exist_ok=True)
    query_tool = os.path.join(os.path.abspath(args.bin), "wimbrelquery")
    if args.corpus:
        corpus = os.path.abspath(args.corpus)
        recoll = os.path.join(args.work, "rc")
        xapian = os.path.join(args.work, "om")
        if not os.path.isdir(xapian):
            os.makedirs(recoll, exist_ok=True)
            with open(os.path.join(recoll, "recoll.conf"), "w") as conf:
                conf.write("topdirs = %s\nloglevel = 2\nlogfilename = %s/log.txt\n" % (corpus, recoll))
            subprocess.run(["recollindex", "-c", recoll, "-z"], env=penv, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            subprocess.run(["omindex", "--db", xapian, "--url", "/", corpus], env=penv, check=True,
                           stdout=subprocess.DEVNULL)
    else:
        corpus = os.path.join(peers, "corpus-plain")
        recoll = os.path.join(peers, "rc-plain")
        xapian = os.path.join(peers, "om-plain")
    index = os.path.join(args.work, "wimbrel-" + re.sub(r"[^A-Za-z0-9]+", "_", corpus).strip("_"))
    if not os.path.isdir(index):
        start = time.perf_counter()
        subprocess.run([query_tool, "index", corpus, "--index", index], env=wenv, check=True,
                       stdout=subprocess.DEVNULL)
        print("first index of %s: %.1f s" % (corpus, time.perf_counter() - start))

    print("corpus %s, %d runs per query, wall ms with process start" % (corpus, args.runs))
    print("%-16s %23s | %15s %15s %15s | %s" % ("kind", "hits wimbrel/recoll/xap", "wimbrelquery",
                                                 "recollq", "quest", "ratio p50 w/r w/x"))
    print("%-16s %23s | %15s %15s %15s |" % ("", "", "p50    p95", "p50    p95", "p50    p95"))
    worst = 0.0
    for kind, recoll_query, xapian_query, wimbrel_query in QUERIES:
        w, wout = timed([query_tool, "search", "--index", index, "--max", "10", wimbrel_query], wenv, args.runs)
        r, rout = timed(["recollq", "-c", recoll, "-n", "10", recoll_query], penv, args.runs)
        x, xout = timed(["quest", "-d", xapian, "-m", "10", "-s", "english", "-f", "default,wildcard",
                         xapian_query], penv, args.runs)
        counts = "%s/%s/%s" % (hits(r"(\d+) documents? found", wout), hits(r"(\d+) results", rout),
                               hits(r"(?:Exactly|About|Between) (\d+)", xout))
        worst = max(worst, percentile(w, 0.95))
        print("%-16s %23s | %6.0f %6.0f  %6.0f %6.0f  %6.0f %6.0f  | %.2f %.2f" %
              (kind, counts, percentile(w, 0.5), percentile(w, 0.95), percentile(r, 0.5), percentile(r, 0.95),
               percentile(x, 0.5), percentile(x, 0.95), percentile(w, 0.5) / percentile(r, 0.5),
               percentile(w, 0.5) / percentile(x, 0.5)))
    print("slowest wimbrelquery search p95: %.0f ms" % worst)

    print("\nno-change update, %d runs, wall ms" % args.updates)
    w, _ = timed([query_tool, "index", corpus, "--index", index], wenv, args.updates)
    r, _ = timed(["recollindex", "-c", recoll], penv, args.updates)
    x, _ = timed(["omindex", "--db", xapian, "--url", "/", corpus], penv, args.updates)
    print("%-16s %15s %15s %15s" % ("", "wimbrelquery", "recollindex", "omindex"))
    print("%-16s %6.0f %6.0f  %6.0f %6.0f  %6.0f %6.0f" % ("p50 p95", percentile(w, 0.5), percentile(w, 0.95),
                                                          percentile(r, 0.5), percentile(r, 0.95),
                                                          percentile(x, 0.5), percentile(x, 0.95)))


if __name__ == "__main__":
    main()
