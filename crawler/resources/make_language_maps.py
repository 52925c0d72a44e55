#!/usr/bin/env python3
"""Makes the crawler's language maps ("maps utf8/<code>.lm") from the
translated manual pages that Debian's base packages install.

    python3 crawler/resources/make_language_maps.py

Inputs: the manual pages under /usr/share/man/<language>/ (English: the
untranslated ones) of the packages in PACKAGES, as listed by `dpkg -L`;
each map's header records the packages and versions it was made from.
The text is taken from the troff source with its requests and escapes
removed, and counted in n-grams of 1 to 6 bytes of UTF-8 exactly as the
crawler's guesser counts a document (control bytes skipped, runs of blanks
counted once); the TOP most frequent n-grams are written, '_' for a blank,
skipping an n-gram whose bucket a more frequent one already holds (its
count would replace the other's when the map is read).
"""

import gzip
import os
import re
import subprocess
import sys
import zlib
from collections import Counter

PACKAGES = ["dpkg", "dpkg-dev", "apt", "man-db", "passwd", "login", "debianutils", "adduser",
            "procps", "base-passwd", "vim-common", "net-tools", "psmisc", "fakeroot", "locales", "xxd"]
# Language code -> folder name under /usr/share/man ("" for English).
LANGUAGES = {"en": "", "fr": "fr", "de": "de", "es": "es", "it": "it", "nl": "nl", "pt": "pt",
             "sv": "sv", "ru": "ru", "ja": "ja"}
TOP = int(os.environ.get("WIMBREL_MAP_TOP", "400"))
MAX_NGRAM = 6

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "maps utf8")


def package_files(package):
    try:
        listing = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return []
    return [line for line in listing.splitlines() if line.endswith(".gz") and "/man/" in line]


def package_version(package):
    try:
        return subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True,
                              check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return ""


def pages_of(folder):
    """(package, path) of every manual page of the packages in the language's folder."""
    if folder:
        prefix = "/usr/share/man/%s/man" % folder
    else:
        prefix = "/usr/share/man/man"
    for package in PACKAGES:
        for path in package_files(package):
            if path.startswith(prefix) and os.path.isfile(path):
                yield package, path


ESCAPES = [
    (re.compile(r"\\f(\[[^\]]*\]|\(..|.)"), ""),   # font changes
    (re.compile(r"\\s[+-]?\d+"), ""),               # size changes
    (re.compile(r"\\\((..)"), " "),                 # special characters
    (re.compile(r"\\\[[^\]]*\]"), " "),
    (re.compile(r"\\[*n]\(?\[?[A-Za-z.]+\]?"), ""),  # strings and registers
    (re.compile(r"\\[-e]"), "-"),
    (re.compile(r"\\&|\\c|\\:|\\%|\\\^|\\\||\\/|\\,"), ""),
    (re.compile(r"\\ "), " "),
    (re.compile(r"\\."), ""),
]


def page_text(path):
    with gzip.open(path, "rb") as f:
        raw = f.read().decode("utf-8", errors="ignore")
    lines = []
    for line in raw.splitlines():
        if line.startswith((".", "'")):
            # Requests; keep the words of the heading and font macros.
            parts = line.split(None, 1)
            if len(parts) == 2 and parts[0] in (".SH", ".SS", ".B", ".I", ".BR", ".IR", ".RB", ".BI", ".IB", ".RI"):
                line = parts[1].replace('"', "")
            else:
                continue
        for pattern, replacement in ESCAPES:
            line = pattern.sub(replacement, line)
        lines.append(line)
    return "\n".join(lines)


def count_ngrams(data, counts):
    """The crawler guesser's n-gram count over UTF-8 bytes."""
    n = len(data)
    previous = 0x20
    for p in range(n):
        byte = data[p]
        if byte < 0x20 or (byte == 0x20 and previous == 0x20):
            continue
        previous = byte
        taken = bytearray()
        q = p
        while q < n and len(taken) < MAX_NGRAM:
            b = data[q]
            q += 1
            if b < 0x20 or (b == 0x20 and taken and taken[-1] == 0x20):
                continue
            taken.append(b)
            counts[bytes(taken)] += 1


def main():
    os.makedirs(OUT, exist_ok=True)
    for code, folder in LANGUAGES.items():
        counts = Counter()
        used = set()
        for package, path in pages_of(folder):
            count_ngrams(page_text(path).encode("utf-8"), counts)
            used.add(package)
        if not counts:
            print("no manual pages for %s" % code, file=sys.stderr)
            continue
        # Most frequent first; equal counts in byte order, so the output is stable.
        # A later n-gram in a bucket would replace the count of a more
        # frequent one, so only the first of each bucket is written.
        best = []
        taken = set()
        for ngram, count in sorted(counts.items(), key=lambda item: (-item[1], item[0])):
            bucket = zlib.crc32(ngram) & 0xFFF
            if bucket in taken or b"_" in ngram or ngram.startswith(b"#"):
                continue
            taken.add(bucket)
            best.append((ngram, count))
            if len(best) == TOP:
                break
        sources = ", ".join("%s %s" % (p, package_version(p)) for p in sorted(used))
        with open(os.path.join(OUT, code + ".lm"), "wb") as f:
            f.write(b"#\n# Made by make_language_maps.py from the manual pages of:\n")
            f.write(("# " + sources + "\n").encode("utf-8"))
            f.write(b"\nLanguage: %s\nCharset:  utf-8\n\n\n" % code.encode())
            for ngram, count in best:
                # Leading or lone blanks are written as '_' like every other blank.
                f.write(ngram.replace(b" ", b"_") + b"\t%d\n" % count)
        print("%s: %d n-grams from %s" % (code, len(best), sources))


if __name__ == "__main__":
    main()
