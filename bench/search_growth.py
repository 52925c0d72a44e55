#!/usr/bin/python3
"""How a search grows with the index (developer tool, run by hand): builds
1x, 3x and 8x copies of a tree (hard links), indexes each with wimbrelquery,
updates each with 10% more files, then runs the peer kit's queries with
`wimbrelquery search` (a process each, process start included) and, where
the peer kit is installed, with recollq and quest on indexes of the same
copies. Prints per size and query kind the bytes each process read (rchar
of /proc/PID/io, read while it is a zombie) and its wall and processor
(user + system) time, p50 over the runs, and the ratios to the peers and to
the 1x size. Then the same searches during an index run (the largest copy
growing by as many files again, searched through the culler of that run),
each beside a direct read of a copy of the index made before the run (the
same load) and the index read directly afterwards.

  /usr/bin/python3 bench/search_growth.py [--tree DIR] [--files N]
      [--sizes 1,3,8] [--peers DIR] [--no-peers] [--bin build/release/bin]
      [--work DIR] [--runs N] [--gap SECONDS]

--tree defaults to the peer kit's plain-text corpus (DIR/corpus-plain, see
/work/shared/peer-bench/README.md), else /usr/share/doc; --files takes only
the first N files of it (in name order) to keep the 8x copy small. The
indexes are made under --work (default /tmp/search_growth) by the first run
and reused. --gap waits that long after each search of the index run, as a
person would, so that the culler indexes more between two searches.
Compare ratios, not absolute times: the machine is shared.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_console import QUERIES, peer_env, percentile  # noqa: E402


def run(command, env):
    """(wall ms, processor ms, bytes read, output) of one process."""
    start = time.perf_counter()
    child = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = child.stdout.read().decode("utf-8", "replace")
    # Waited for without reaping, its counts can still be read.
    os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT)
    wall = (time.perf_counter() - start) * 1000
    read = -1
    try:
        with open("/proc/%d/io" % child.pid) as io:
            for line in io:
                if line.startswith("rchar:"):
                    read = int(line.split()[1])
    except OSError:
        pass
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(command), output))
    return wall, (usage.ru_utime + usage.ru_stime) * 1000, read, output


def measured(command, env, runs):
    """p50 of wall, processor and bytes read, and the last output."""
    walls, cpus, reads, output = [], [], [], ""
    for _ in range(runs):
        wall, cpu, read, output = run(command, env)
        walls.append(wall)
        cpus.append(cpu)
        reads.append(read)
    return percentile(walls, 0.5), percentile(cpus, 0.5), percentile(reads, 0.5), output, walls


def source_files(tree, limit):
    files = []
    for folder, dirs, names in os.walk(tree):
        dirs.sort()
        for name in sorted(names):
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not os.path.islink(path):
                files.append(os.path.relpath(path, tree))
    return files[:limit] if limit else files


def link_copy(tree, files, target):
    for relative in files:
        path = os.path.join(target, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if not os.path.exists(path):
            try:
                os.link(os.path.join(tree, relative), path)
            except OSError:
                shutil.copyfile(os.path.join(tree, relative), path)


def make_copy(tree, files, folder, size, extra):
    """size whole copies, then the first `extra` files once more."""
    for n in range(size):
        link_copy(tree, files, os.path.join(folder, "copy%d" % n))
    link_copy(tree, files[:extra], os.path.join(folder, "more"))


def peer_indexes(folder, peers, penv):
    recoll = folder + ".rc"
    xapian = folder + ".om"
    os.makedirs(recoll, exist_ok=True)
    with open(os.path.join(recoll, "recoll.conf"), "w") as conf:
        conf.write("topdirs = %s\nloglevel = 2\nlogfilename = %s/log.txt\n" % (folder, recoll))
    subprocess.run(["recollindex", "-c", recoll], env=penv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["omindex", "--db", xapian, "--url", "/", folder], env=penv, check=True,
                   stdout=subprocess.DEVNULL)
    return recoll, xapian


def wimbrel_search(tool, index, query):
    return [tool, "search", "--index", index, "--max", "10", query]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tree")
    parser.add_argument("--files", type=int, default=0)
    parser.add_argument("--sizes", default="1,3,8")
    parser.add_argument("--peers", default="/tmp/peer-bench")
    parser.add_argument("--no-peers", action="store_true")
    parser.add_argument("--bin", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build",
                                                      "release", "bin"))
    parser.add_argument("--work", default="/tmp/search_growth")
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--gap", type=float, default=0.0)
    args = parser.parse_args()

    peers = os.path.abspath(args.peers)
    penv = peer_env(peers)
    with_peers = not args.no_peers and os.path.exists(os.path.join(peers, "root", "usr", "bin", "quest"))
    tree = args.tree or (os.path.join(peers, "corpus-plain") if os.path.isdir(os.path.join(peers, "corpus-plain"))
                         else "/usr/share/doc")
    tree = os.path.abspath(tree)
    files = source_files(tree, args.files)
    extra = max(1, len(files) // 10)
    wenv = dict(os.environ)
    tool = os.path.join(os.path.abspath(args.bin), "wimbrelquery")
    sizes = [int(s) for s in args.sizes.split(",")]
    os.makedirs(args.work, exist_ok=True)
    print("tree %s: %d files a copy; %d runs per query; p50 of each process, process start included" %
          (tree, len(files), args.runs))

    first = {}
    for size in sizes:
        folder = os.path.join(args.work, "tree%d" % size)
        index = os.path.join(args.work, "index%d" % size)
        make_copy(tree, files, folder, size, 0)
        if not os.path.isdir(index):
            start = time.perf_counter()
            subprocess.run([tool, "index", folder, "--index", index], check=True, stdout=subprocess.DEVNULL)
            print("%dx: first index %.1f s" % (size, time.perf_counter() - start))
            # Updated with 10% more files of each copy's size.
            make_copy(tree, files, folder, size, extra * size)
            start = time.perf_counter()
            subprocess.run([tool, "index", folder, "--index", index], check=True, stdout=subprocess.DEVNULL)
            print("%dx: update with %d more files %.1f s" % (size, extra * size, time.perf_counter() - start))
        else:
            make_copy(tree, files, folder, size, extra * size)
        recoll = xapian = None
        if with_peers:
            recoll, xapian = peer_indexes(folder, peers, penv)
        print("\n%dx (%d files)   wall ms / cpu ms / KB read" % (size, size * (len(files) + extra)))
        header = "%-16s %8s | %22s" % ("kind", "hits", "wimbrelquery")
        if with_peers:
            header += " | %22s | %22s | %s" % ("recollq", "quest", "wall w/r w/q  KB w/r w/q")
        header += " | wall, KB / 1x"
        print(header)
        for kind, recoll_query, xapian_query, wimbrel_query in QUERIES:
            w = measured(wimbrel_search(tool, index, wimbrel_query), wenv, args.runs)
            hits = re.search(r"(\d+) documents? found", w[3])
            line = "%-16s %8s | %6.0f %6.0f %8.0f" % (kind, hits.group(1) if hits else "?", w[0], w[1], w[2] / 1024)
            if with_peers:
                r = measured(["recollq", "-c", recoll, "-n", "10", recoll_query], penv, args.runs)
                x = measured(["quest", "-d", xapian, "-m", "10", "-s", "english", "-f", "default,wildcard",
                              xapian_query], penv, args.runs)
                line += " | %6.0f %6.0f %8.0f | %6.0f %6.0f %8.0f | %.2f %.2f  %.2f %.2f" % (
                    r[0], r[1], r[2] / 1024, x[0], x[1], x[2] / 1024, w[0] / r[0], w[0] / x[0],
                    w[2] / max(r[2], 1), w[2] / max(x[2], 1))
            base = first.setdefault(kind, w)
            line += " | %.2f %.2f" % (w[0] / base[0], w[2] / max(base[2], 1))
            print(line)

    # During an index run: the largest copy grows by as many files again.
    # Each search through the culler of the run alternates with a direct
    # read of a copy of the index made before it, so both see the same load.
    size = sizes[-1]
    folder = os.path.join(args.work, "tree%d" % size)
    index = os.path.join(args.work, "index%d" % size)
    copy = index + ".copy"
    shutil.rmtree(copy, ignore_errors=True)
    shutil.copytree(index, copy)
    link_copy(tree, files, os.path.join(folder, "during"))
    indexing = subprocess.Popen([tool, "index", folder, "--index", index], stdout=subprocess.DEVNULL)
    time.sleep(1.0)
    busy = {kind: [] for kind, *_ in QUERIES}
    beside = {kind: [] for kind, *_ in QUERIES}
    rounds = 0
    while indexing.poll() is None:
        for kind, _, _, wimbrel_query in QUERIES:
            if indexing.poll() is not None:
                break
            busy[kind].append(run(wimbrel_search(tool, index, wimbrel_query), wenv)[0])
            beside[kind].append(run(wimbrel_search(tool, copy, wimbrel_query), wenv)[0])
            time.sleep(args.gap)
        rounds += 1
    indexing.wait()
    shutil.rmtree(copy, ignore_errors=True)
    print("\nduring an index run of %d more files (%d rounds of the queries): through its culler, beside a direct "
          "read of a copy of the index at the same time and of the index after the run" % (len(files), rounds))
    print("%-16s | %15s | %15s | %15s | %s" % ("kind", "culler p50 p95", "copy p50 p95", "after p50 p95",
                                              "culler/copy p50 p95"))
    all_busy, all_beside, all_direct = [], [], []

    def row(kind, during, same_load, after, extra=""):
        print("%-16s | %6.0f %6.0f   | %6.0f %6.0f   | %6.0f %6.0f   | %.2f %.2f%s" % (
            kind, percentile(during, 0.5), percentile(during, 0.95), percentile(same_load, 0.5),
            percentile(same_load, 0.95), percentile(after, 0.5), percentile(after, 0.95),
            percentile(during, 0.5) / percentile(same_load, 0.5),
            percentile(during, 0.95) / percentile(same_load, 0.95), extra))

    for kind, _, _, wimbrel_query in QUERIES:
        direct = measured(wimbrel_search(tool, index, wimbrel_query), wenv, args.runs)[4]
        if not busy[kind]:
            continue
        all_busy += busy[kind]
        all_beside += beside[kind]
        all_direct += direct
        row(kind, busy[kind], beside[kind], direct)
    if all_busy:
        row("all", all_busy, all_beside, all_direct,
            "   longest: culler %.0f, copy %.0f" % (max(all_busy), max(all_beside)))


if __name__ == "__main__":
    main()
