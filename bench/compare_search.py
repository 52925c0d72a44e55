#!/usr/bin/python3
"""Side-by-side search benchmark (developer tool): the same queries through
the Wimbrel engine (engine_bench), Xapian and SQLite FTS5 on the same text
files, in one run. Prints each query's median latency per system, both wall
clock and processor time of the searching thread (engine: engine_bench's
"cpu" lines; Xapian and FTS5: time.thread_time() around the same calls), and
per query kind the median of the engine / Xapian and engine / FTS5 ratios in
both, with their geometric mean over all queries. Processor time is the fair
ratio when other work loads the machine; wall time counts waits too. With
both corpora a last table puts them side by side.

  /usr/bin/python3 bench/compare_search.py [--folder CORPUS [--queries FILE]]
      [--work DIR] [--runs N] [--engine-bench build/release/bench/engine_bench]

Without --folder the benchmark makes its two corpora itself (once, under
--work, default /tmp/compare_search) and runs both, each with its queries:
  sharedoc  the text files of /usr/share/doc (.gz unpacked, HTML tags
            dropped, binary files left out), bench/sharedoc_queries.tsv
  pysource  the Python sources of /usr/lib/python3.11, bench/pysource_queries.tsv
With --folder it runs that folder with --queries (default bench/doc_queries.tsv).
The indexes are made in the work folder and reused by later runs. Peers are general search libraries used as
benchmark inputs only (not build dependencies):
  flock /tmp/apt.lock apt-get install -y --no-install-recommends python3-xapian
SQLite FTS5 comes with Python's sqlite3 module; run it with the Debian python3
(/usr/bin/python3), which sees python3-xapian. A corpus: scripts/make_doc_corpus.sh.

Xapian and FTS5 are asked for the best 10 (Xapian checks at least 10,000
documents); the engine is asked for the best 10 in order too (as the index
server asks for its maximum), and still finds and ranks every hit.
No stemming anywhere. Query language subset understood here: an optional
leading {N}, words, word*, -word, "phrases", -"phrases" and a | b.
"""
import argparse, gzip, html.parser, math, os, re, sqlite3, statistics, subprocess, sys, time

try:
    import xapian
except ImportError:
    sys.exit("compare_search: python3-xapian is missing (apt-get install python3-xapian)")


def parse(query):
    """Items of a query: (kind, words, excluded); kind is word, prefix, phrase or or."""
    proximity = None
    m = re.match(r"\s*\{(\d+)\}\s*", query)
    if m:
        proximity, query = int(m.group(1)), query[m.end():]
    items = []
    for m in re.finditer(r'(-?)"([^"]*)"|(-?)(\S+)', query):
        if m.group(2) is not None:
            items.append(("phrase", m.group(2).lower().split(), m.group(1) == "-"))
        elif m.group(4) == "|":
            items.append(("bar", [], False))
        else:
            word = m.group(4).lower()
            kind = "prefix" if word.endswith("*") else "word"
            items.append((kind, [word.rstrip("*")], m.group(3) == "-"))
    merged = []  # a | b into one OR item
    i = 0
    while i < len(items):
        if i + 2 < len(items) + 1 and i + 1 < len(items) and items[i + 1][0] == "bar":
            merged.append(("or", [items[i], items[i + 2]], False))
            i += 3
        else:
            merged.append(items[i])
            i += 1
    return proximity, merged


def xapian_query(query):
    proximity, items = parse(query)

    def one(item):
        kind, words, _ = item
        if kind == "word":
            return xapian.Query(words[0])
        if kind == "prefix":
            return xapian.Query(xapian.Query.OP_WILDCARD, words[0], 0, xapian.Query.WILDCARD_LIMIT_ERROR, xapian.Query.OP_OR)
        if kind == "phrase":
            return xapian.Query(xapian.Query.OP_PHRASE, [xapian.Query(w) for w in words])
        return xapian.Query(xapian.Query.OP_OR, [one(i) for i in words])

    plus = [one(i) for i in items if not i[2]]
    minus = [one(i) for i in items if i[2]]
    if proximity is not None:
        q = xapian.Query(xapian.Query.OP_NEAR, plus, proximity + len(plus))
    else:
        q = plus[0] if len(plus) == 1 else xapian.Query(xapian.Query.OP_AND, plus)
    if minus:
        q = xapian.Query(xapian.Query.OP_AND_NOT, q, xapian.Query(xapian.Query.OP_OR, minus))
    return q


def fts_query(query):
    proximity, items = parse(query)

    def one(item):
        kind, words, _ = item
        if kind == "word":
            return '"%s"' % words[0]
        if kind == "prefix":
            return '"%s" *' % words[0]
        if kind == "phrase":
            return '"%s"' % " ".join(words)
        return "(%s)" % " OR ".join(one(i) for i in words)

    plus = [one(i) for i in items if not i[2]]
    minus = [one(i) for i in items if i[2]]
    text = "NEAR(%s, %d)" % (" ".join(plus), proximity) if proximity is not None else " AND ".join(plus)
    return "".join([text] + [" NOT " + m for m in minus])


def files_of(folder):
    for top, dirs, names in os.walk(folder):
        dirs.sort()
        for n in sorted(names):
            yield os.path.join(top, n)


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return data.decode("latin-1")


class HtmlText(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.parts, self.skipping = [], 0

    def handle_starttag(self, tag, attrs):
        if tag in ("script", "style"):
            self.skipping += 1
        else:
            self.parts.append(" ")

    def handle_endtag(self, tag):
        if tag in ("script", "style"):
            self.skipping = max(0, self.skipping - 1)

    def handle_data(self, data):
        if not self.skipping:
            self.parts.append(data)


def make_corpus(source, out, wanted):
    """Text files of source under out, once: wanted(name) picks the files."""
    done = os.path.join(out, ".complete")
    if os.path.exists(done):
        return
    files = size = 0
    for top, dirs, names in os.walk(source):
        dirs.sort()
        for n in sorted(names):
            path = os.path.join(top, n)
            if os.path.islink(path) or not os.path.isfile(path) or not wanted(n):
                continue
            try:
                with open(path, "rb") as f:
                    data = f.read()
                if n.endswith(".gz"):
                    data = gzip.decompress(data)
                    n = n[:-3]
            except (OSError, EOFError, gzip.BadGzipFile):
                continue
            if b"\0" in data[:8192]:
                continue  # binary
            text = data.decode("utf-8", errors="replace")
            if n.endswith((".html", ".htm")):
                parser = HtmlText()
                parser.feed(text)
                text = "".join(parser.parts)
            target = os.path.join(out, os.path.relpath(top, source), n + ".txt")
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "w", encoding="utf-8") as f:
                f.write(text)
            files += 1
            size += len(text.encode())
    open(done, "w").close()
    print("corpus %s: %d files, %.1f MiB of text" % (out, files, size / 1048576), file=sys.stderr)


CORPORA = [
    ("sharedoc", "/usr/share/doc", lambda n: not n.endswith((".png", ".jpg", ".gif", ".svg", ".pdf", ".woff"))),
    ("pysource", "/usr/lib/python3.11", lambda n: n.endswith(".py")),
]


def build_xapian(folder, path):
    if os.path.exists(os.path.join(path, "iamglass")):
        return
    db = xapian.WritableDatabase(path, xapian.DB_CREATE_OR_OPEN)
    tg = xapian.TermGenerator()
    for f in files_of(folder):
        doc = xapian.Document()
        tg.set_document(doc)
        tg.index_text(read(f))
        doc.set_data(f)
        db.add_document(doc)
    db.commit()
    db.close()


def build_fts(folder, path):
    if os.path.exists(path):
        return
    con = sqlite3.connect(path)
    con.execute("CREATE VIRTUAL TABLE docs USING fts5(body, path UNINDEXED)")
    con.executemany("INSERT INTO docs(body, path) VALUES (?, ?)", ((read(f), f) for f in files_of(folder)))
    con.commit()
    con.close()


def median_ms(fn, runs):
    """Median wall and thread processor milliseconds of fn over runs."""
    fn()  # warm
    wall, cpu = [], []
    for _ in range(runs):
        start, start_cpu = time.perf_counter(), time.thread_time()
        fn()
        cpu.append((time.thread_time() - start_cpu) * 1000)
        wall.append((time.perf_counter() - start) * 1000)
    return statistics.median(wall), statistics.median(cpu)


def geometric_mean(values):
    return math.exp(sum(math.log(max(v, 1e-9)) for v in values) / len(values))


def kind_table(rows):
    """Per kind: median engine / Xapian and engine / FTS5, wall and processor time."""
    kinds = list(dict.fromkeys(r["kind"] for r in rows))
    columns = ("x", "xc", "f", "fc")
    table = [(kind, [statistics.median(r[c] for r in rows if r["kind"] == kind) for c in columns]) for kind in kinds]
    table.append(("all %d queries, geometric mean" % len(rows), [geometric_mean([r[c] for r in rows]) for c in columns]))
    return table


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--folder")
    ap.add_argument("--queries")
    ap.add_argument("--work")
    ap.add_argument("--runs", type=int, default=30)
    ap.add_argument("--engine-bench", default=os.path.join(here, "..", "build", "release", "bench", "engine_bench"))
    a = ap.parse_args()
    if a.folder:
        folder = os.path.abspath(a.folder)
        work = a.work or "/tmp/compare_search." + re.sub(r"[^A-Za-z0-9]", "_", folder)
        run_one(a, folder, work, a.queries or os.path.join(here, "doc_queries.tsv"))
        return
    top = a.work or "/tmp/compare_search"
    tables = []
    for name, source, wanted in CORPORA:
        corpus = os.path.join(top, name, "text")
        make_corpus(source, corpus, wanted)
        print("\n## %s (%s)\n" % (name, source))
        tables.append((name, run_one(a, corpus, os.path.join(top, name), os.path.join(here, name + "_queries.tsv"))))
    # Both corpora side by side: engine / Xapian, wall and processor time.
    print("\n## engine ÷ Xapian, median per kind (wall, processor time)\n")
    print("| query kind | " + " | ".join("%s wall | %s cpu" % (n, n) for n, _ in tables) + " |")
    print("|---|" + "---|---|" * len(tables))
    kinds = list(dict.fromkeys(k for _, t in tables for k, _ in t[:-1])) + ["geometric mean"]
    for kind in kinds:
        cells = []
        for _, t in tables:
            found = [v for k, v in t if k == kind or (kind == "geometric mean" and k.startswith("all "))]
            cells += ["%.2f" % found[0][0], "%.2f" % found[0][1]] if found else ["", ""]
        print("| %s | %s |" % (kind, " | ".join(cells)))


def run_one(a, folder, work, queries_file):
    os.makedirs(work, exist_ok=True)
    queries = []
    with open(queries_file, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line and not line.startswith("#"):
                kind, text = line.split("\t", 1)
                queries.append((kind, text))

    engine_index = os.path.join(work, "engine")
    if not os.path.exists(os.path.join(engine_index, "Index.words")) and not any(
            n.startswith("Index") for n in (os.listdir(engine_index) if os.path.isdir(engine_index) else [])):
        os.makedirs(engine_index, exist_ok=True)
        subprocess.run([a.engine_bench, "--folder", folder, "--index", engine_index, "--keep", "--runs", "1"],
                       check=True, stdout=subprocess.DEVNULL)
    build_xapian(folder, os.path.join(work, "xapian"))
    build_fts(folder, os.path.join(work, "fts5.sqlite"))

    # The engine: one process, every query warm, median of --runs.
    qfile = os.path.join(work, "queries.tsv")
    with open(qfile, "w", encoding="utf-8") as f:
        for kind, text in queries:
            f.write("%s\t%s\n" % (kind, text))
    out = subprocess.run([a.engine_bench, "--reuse", "--index", engine_index, "--queries", qfile,
                          "--runs", str(a.runs), "--best", "10"], check=True, capture_output=True, text=True).stdout
    engine, engine_cpu = [], []
    for line in out.splitlines():
        if line.startswith("search "):
            _, kind, ms, hits, _text = line.split(" ", 4)
            engine.append((float(ms), int(hits)))
        elif line.startswith("cpu "):
            engine_cpu.append(float(line.split(" ", 3)[2]))
    if len(engine_cpu) != len(engine):
        sys.exit("compare_search: %s prints no processor time (\"cpu\" lines); rebuild it" % a.engine_bench)

    db = xapian.Database(os.path.join(work, "xapian"))
    enquire = xapian.Enquire(db)
    con = sqlite3.connect(os.path.join(work, "fts5.sqlite"))

    rows = []
    print("%-10s %-28s %8s %8s %7s %8s %8s %7s %8s %8s %7s" % (
        "kind", "query", "engine", "cpu", "hits", "xapian", "cpu", "hits", "fts5", "cpu", "hits"))
    for (kind, text), (e_ms, e_hits), e_cpu in zip(queries, engine, engine_cpu):
        xq = xapian_query(text)

        def run_x():
            enquire.set_query(xq)
            return enquire.get_mset(0, 10, 10000)

        fq = fts_query(text)

        def run_f():
            return con.execute("SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY rank LIMIT 10", (fq,)).fetchall()

        x_ms, x_cpu = median_ms(run_x, a.runs)
        x_hits = run_x().get_matches_estimated()
        f_ms, f_cpu = median_ms(run_f, a.runs)
        f_hits = con.execute("SELECT count(*) FROM docs WHERE docs MATCH ?", (fq,)).fetchone()[0]
        ratio = lambda mine, theirs: mine / max(theirs, 1e-6)
        rows.append({"kind": kind, "x": ratio(e_ms, x_ms), "xc": ratio(e_cpu, x_cpu),
                     "f": ratio(e_ms, f_ms), "fc": ratio(e_cpu, f_cpu)})
        print("%-10s %-28s %8.3f %8.3f %7d %8.3f %8.3f %7d %8.3f %8.3f %7d" % (
            kind, text[:28], e_ms, e_cpu, e_hits, x_ms, x_cpu, x_hits, f_ms, f_cpu, f_hits))

    table = kind_table(rows)
    print()
    print("| query kind | engine ÷ Xapian wall | engine ÷ Xapian cpu | engine ÷ FTS5 wall | engine ÷ FTS5 cpu |")
    print("|---|---|---|---|---|")
    for kind, values in table:
        print("| %s | %s |" % (kind, " | ".join("%.2f" % v for v in values)))
    return table

if __name__ == "__main__":
    main()
