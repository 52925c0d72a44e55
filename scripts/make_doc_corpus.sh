#!/usr/bin/env bash
# Makes a real-text corpus for the engine benchmarks: the HTML pages of the
# installed Debian documentation packages, converted to plain text (one .txt
# file a page, the folder layout kept).
#
#   bash scripts/make_doc_corpus.sh OUT_FOLDER [HTML_FOLDER ...]
#
# HTML_FOLDER defaults to /usr/share/doc/python3.11/html (package
# python3.11-doc, a benchmark input only, not a build dependency:
#   flock /tmp/apt.lock apt-get install -y --no-install-recommends python3.11-doc).
# The converter below drops scripts, styles and tags, decodes character
# references and keeps one line a block element.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: make_doc_corpus.sh OUT_FOLDER [HTML_FOLDER ...]" >&2; exit 2; }
out=$1
shift
[ $# -ge 1 ] || set -- /usr/share/doc/python3.11/html
for folder in "$@"; do
  [ -d "$folder" ] || { echo "make_doc_corpus: no folder $folder (install python3.11-doc?)" >&2; exit 2; }
done
mkdir -p "$out"
python3 - "$out" "$@" <<'PY'
import html.parser, os, sys

BLOCKS = {"p", "div", "br", "li", "tr", "h1", "h2", "h3", "h4", "h5", "h6", "pre", "dt", "dd", "table",
          "section", "blockquote", "title"}
SKIP = {"script", "style"}

class Text(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.parts, self.skipping = [], 0
    def handle_starttag(self, tag, attrs):
        if tag in SKIP:
            self.skipping += 1
        elif tag in BLOCKS:
            self.parts.append("\n")
    def handle_endtag(self, tag):
        if tag in SKIP:
            self.skipping = max(0, self.skipping - 1)
        elif tag in BLOCKS:
            self.parts.append("\n")
    def handle_data(self, data):
        if not self.skipping:
            self.parts.append(data)
    def text(self):
        lines = (" ".join(line.split()) for line in "".join(self.parts).splitlines())
        return "\n".join(line for line in lines if line) + "\n"

out, folders = sys.argv[1], sys.argv[2:]
files = size = 0
for top in folders:
    name = os.path.basename(os.path.normpath(os.path.dirname(top) if os.path.basename(top) == "html" else top))
    for folder, dirs, names in os.walk(top):
        dirs[:] = sorted(d for d in dirs if not d.startswith("_"))
        for n in sorted(names):
            if not n.endswith(".html"):
                continue
            with open(os.path.join(folder, n), encoding="utf-8", errors="replace") as f:
                parser = Text()
                parser.feed(f.read())
            text = parser.text()
            target = os.path.join(out, name, os.path.relpath(folder, top), n[:-5] + ".txt")
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "w", encoding="utf-8") as f:
                f.write(text)
            files += 1
            size += len(text.encode())
print(f"{files} files, {size / 1048576:.1f} MiB of text in {out}")
PY
