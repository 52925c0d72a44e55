#!/usr/bin/python3
"""Churn soak (developer tool, the long form of the pipeline's churn test):
fresh `wimbrelquery index` runs of authored trees while a thread changes the
dates, contents and names of bursts of their files at random moments (several
runs at once load the machine), then for each run, the tree at rest, one more
run (an update) and a clean index of the tree. Checks that each run's "done"
count is what a search reaches, and that after the update every hit list of
the query set equals the clean index's. Prints one line a run: its time, its
summary, and what differed.

  python3 bench/churn_soak.py [--bin build/release/bin] [--files N]
      [--runs N] [--parallel N] [--work DIR] [--seed N]

Every name holds the word "churn"; a file's text holds a word of its own and
the word of its revision. Exits 1 when a run lost, kept or miscounted
anything.
"""
import argparse, os, random, re, shutil, subprocess, sys, threading, time
from concurrent.futures import ThreadPoolExecutor


def word(prefix, n):
    letters = ""
    for _ in range(4):
        letters += chr(ord("a") + n % 26)
        n //= 26
    return prefix + letters


class Tree:
    def __init__(self, root, files, seed):
        self.root, self.random = root, random.Random(seed)
        self.files = []  # [folder, id, revision, name]
        self.words = {"churn"}
        os.makedirs(root)
        for i in range(files):
            folder = os.path.join(root, "churn-" + word("dir", i % 12))
            os.makedirs(folder, exist_ok=True)
            self.files.append([folder, i, 0, 0])
            self.write(self.files[-1])

    def path(self, f):
        return os.path.join(f[0], "churn-" + word("name", f[1] * 64 + f[3] % 64) + ".txt")

    def write(self, f):
        revision = word("rev", f[1] * 64 + f[2] % 64)
        # Some filler, so that reading the contents takes a while.
        filler = " ".join(word("w", self.random.randint(0, 5000)) for _ in range(400))
        with open(self.path(f), "w") as out:
            out.write("churn %s %s\n%s\n" % (word("file", f[1]), revision, filler))
        self.words.update([word("file", f[1]), revision])

    def churn(self, seconds, stop):
        end = time.time() + seconds
        while not stop.is_set() and time.time() < end:
            for _ in range(self.random.randint(1, 60)):
                f = self.random.choice(self.files)
                kind = self.random.randint(0, 2)
                if kind == 0:  # the date only
                    when = time.time() - self.random.randint(1, 1000000)
                    os.utime(self.path(f), (when, when))
                elif kind == 1:  # the contents
                    f[2] += 1
                    self.write(f)
                else:  # the name
                    old = self.path(f)
                    f[3] += 1
                    os.rename(old, self.path(f))
            time.sleep(self.random.uniform(0, 0.5))

    def queries(self):
        current = ["churn"] + [word("file", f[1]) for f in self.files]
        current += [word("rev", f[1] * 64 + f[2] % 64) for f in self.files]
        return current + sorted(self.words - set(current))[:200]  # some old revisions too


def run(binary, args, env):
    return subprocess.run([os.path.join(binary, "wimbrelquery")] + args, env=env, capture_output=True, text=True)


def hits(binary, index, query, env):
    out = run(binary, ["search", "--index", index, query, "--max", "65535"], env).stdout
    paths = sorted(m.group(1) for m in re.finditer(r"^\s*\d+\.\s+\S+\s+(/.*?)(?:  -- .*)?$", out, re.M))
    found = re.search(r"^(\d+) documents? found", out, re.M)
    return paths, int(found.group(1)) if found else -1


def soak(n, options):
    work = os.path.join(options.work, "run%d" % n)
    shutil.rmtree(work, ignore_errors=True)
    env = dict(os.environ, HOME=work + "/home", XDG_RUNTIME_DIR=work + "/run")
    os.makedirs(env["HOME"])
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    tree = Tree(os.path.join(work, "churn-tree"), options.files, options.seed + n)
    stop = threading.Event()
    changer = threading.Thread(target=tree.churn, args=(tree.random.uniform(0.5, 30), stop))
    index, clean = os.path.join(work, "index"), os.path.join(work, "clean")
    started = time.time()
    changer.start()
    first = run(options.bin, ["index", tree.root, "--index", index], env)
    seconds = time.time() - started
    stop.set()
    changer.join()
    problems = []
    summary = re.search(r"^(done|ended): (\d+) documents.*$", first.stdout, re.M)
    if first.returncode != 0 or not summary:
        return n, seconds, first.stdout + first.stderr, ["the run failed"]
    reached = hits(options.bin, index, "churn", env)[1]
    if int(summary.group(2)) != reached:
        problems.append("counted %s, a search reaches %d" % (summary.group(2), reached))
    run(options.bin, ["index", tree.root, "--index", index], env)
    run(options.bin, ["index", tree.root, "--index", clean], env)
    for query in tree.queries():
        mine, theirs = hits(options.bin, index, query, env)[0], hits(options.bin, clean, query, env)[0]
        if mine != theirs:
            problems.append("%s: %d hits, %d in a clean index" % (query, len(mine), len(theirs)))
    if not problems:
        shutil.rmtree(work, ignore_errors=True)
    return n, seconds, summary.group(0), problems


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", default="build/release/bin")
    parser.add_argument("--files", type=int, default=5000)
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--parallel", type=int, default=3)
    parser.add_argument("--work", default="/tmp/churn_soak")
    parser.add_argument("--seed", type=int, default=97)
    options = parser.parse_args()
    options.bin = os.path.abspath(options.bin)
    failed = 0
    with ThreadPoolExecutor(options.parallel) as pool:
        for n, seconds, summary, problems in pool.map(lambda n: soak(n, options), range(options.runs)):
            print("run %d: %.1f s, %s%s" % (n, seconds, summary, "" if problems else ", whole"))
            for problem in problems[:20]:
                print("    " + problem)
            failed += bool(problems)
    print("%d runs, %d with a fault" % (options.runs, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
