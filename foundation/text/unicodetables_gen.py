#!/usr/bin/env python3
"""Generates the compiled-in Unicode 3.2 tables of the text library.

Writes a C++ source that defines the three packed streams declared in
foundation/text/unicodestreams.h (letter-number categories, letter-number and
mark categories, default folding map), and optionally a plain listing of every
code unit's category bits and folding, which the tests compare with what the
library loads from the streams.

The character data is Python's frozen Unicode 3.2 database
(unicodedata.ucd_3_2_0). It has no case mappings, so lower-casing uses the
interpreter's current case data restricted to results inside the Unicode 3.2
repertoire: later versions only added lower-case forms to characters whose
lower-case letter did not exist in 3.2 (Cherokee, Georgian capitals, U+04C0,
U+2132, U+2183), and 3.2 had no mapping for them.

Packed forms (byte streams, multi-byte values big-endian):
  category: per page with members, 1 byte page number + 32 bytes of bits
            (unit c is bit c & 7 of byte (c & 0xFF) >> 3).
  mapping:  per page with entries, 1 byte page number, 16-bit pool length P,
            P pool units, first and last mapped low byte F and L (1 byte each),
            L - F + 1 signed 16-bit pool offsets (-1: not mapped). A pool entry
            is a length N followed by N units; 0xFFFF stands for no output.
Each stream is emitted as 64-bit integers, the first byte of each group of
eight in the most significant position, the last group padded with zeros.
"""

import argparse
import sys
import unicodedata

UCD = unicodedata.ucd_3_2_0

LETTER_NUMBER = {"Lu", "Ll", "Lt", "Lm", "Lo", "Nd", "Nl", "No"}
MARKS = {"Mn", "Me"}
NO_OUTPUT = 0xFFFF
UNMAPPED = -1

HANGUL_FIRST, HANGUL_LAST = 0xAC00, 0xD7A3
DIRECT = {
    0x00DF: "ss",
    0x00C6: "ae",
    0x00E6: "ae",
    0x0152: "oe",
    0x0153: "oe",
    0x0131: "i",
    0x03C2: "\u03c3",
    0x03F2: "\u03c3",
    0x0345: "\u03b9",
}


def category(c):
    return UCD.category(chr(c))


def is_surrogate(c):
    return 0xD800 <= c <= 0xDFFF


def assigned(ch):
    return UCD.category(ch) != "Cn"


def drop_marks(text):
    return "".join(ch for ch in text if UCD.category(ch) not in MARKS)


def lower(ch):
    low = ch.lower()
    return low if all(assigned(x) for x in low) else ch


def category_members(categories):
    return [c for c in range(0x10000) if not is_surrogate(c) and category(c) in categories]


def folding(c):
    """The replacement text of code point c, or None when c maps to itself."""
    ch = chr(c)
    if is_surrogate(c) or not assigned(ch) or HANGUL_FIRST <= c <= HANGUL_LAST:
        return None
    if c in DIRECT:
        result = DIRECT[c]
    else:
        stripped = drop_marks(UCD.normalize("NFKD", ch))
        if not stripped:
            result = ch if UCD.decomposition(ch) else ""
        else:
            lowered = "".join(lower(x) for x in stripped)
            result = drop_marks(UCD.normalize("NFKD", lowered))
    return None if result == ch else result


def folding_map():
    mapping = {}
    for c in range(0x10000):
        r = folding(c)
        if r is None:
            continue
        units = [ord(x) for x in r] or [NO_OUTPUT]
        for u in units:
            if u > 0xFFFF or is_surrogate(u) or (u == NO_OUTPUT and r):
                sys.exit("unexpected replacement unit %04X for U+%04X" % (u, c))
        mapping[c] = units
    return mapping


def category_stream(members):
    pages = {}
    for c in members:
        bits = pages.setdefault(c >> 8, bytearray(32))
        bits[(c & 0xFF) >> 3] |= 1 << (c & 7)
    out = bytearray()
    for page in sorted(pages):
        out.append(page)
        out += pages[page]
    return bytes(out)


def emit_category_pages(name, members):
    """A category's pages as the category table holds them, so that the
    shared tables are made without reading their streams."""
    pages = {}
    for c in members:
        bits = pages.setdefault(c >> 8, bytearray(32))
        bits[(c & 0xFF) >> 3] |= 1 << (c & 7)
    lines = ["const UnicodeCategoryPage %sPages[] = {" % name]
    for page in sorted(pages):
        lines.append("    {0x%02X, {%s}}," % (page, ", ".join("0x%02X" % b for b in pages[page])))
    lines.append("};")
    lines.append("const int %sPageCount = %d;" % (name, len(pages)))
    return "\n".join(lines) + "\n"


def mapping_stream(mapping):
    out = bytearray()
    for page in sorted({c >> 8 for c in mapping}):
        entries = [(c & 0xFF, mapping[c]) for c in sorted(mapping) if c >> 8 == page]
        pool = []
        offsets = {}
        for low, units in entries:
            offsets[low] = len(pool)
            pool.append(len(units))
            pool.extend(units)
        if len(pool) > 0x7FFF:
            sys.exit("pool of page %02X too large" % page)
        first, last = entries[0][0], entries[-1][0]
        out.append(page)
        out += len(pool).to_bytes(2, "big")
        for u in pool:
            out += u.to_bytes(2, "big")
        out.append(first)
        out.append(last)
        for low in range(first, last + 1):
            out += offsets.get(low, UNMAPPED).to_bytes(2, "big", signed=True)
    return bytes(out)


def emit_mapping_pages(mapping):
    """The default folding's pages as the mapping table holds them, so that
    the default table is made without reading its stream."""
    lines = []
    names = []
    for page in sorted({c >> 8 for c in mapping}):
        entries = [(c & 0xFF, mapping[c]) for c in sorted(mapping) if c >> 8 == page]
        pool = []
        index = [UNMAPPED] * 256
        for low, units in entries:
            index[low] = len(pool)
            pool.append(len(units))
            pool.extend(units)
        lines.append("static const unsigned short kMappingPool%02X[] = {" % page)
        for i in range(0, len(pool), 12):
            lines.append("    " + " ".join("0x%04X," % u for u in pool[i:i + 12]))
        lines.append("};")
        lines.append("static const short kMappingIndex%02X[256] = {" % page)
        for i in range(0, 256, 16):
            lines.append("    " + " ".join("%d," % o for o in index[i:i + 16]))
        lines.append("};")
        names.append((page, len(pool)))
    lines.append("const UnicodeMappingPage kDefaultMappingPages[] = {")
    for page, length in names:
        lines.append("    {0x%02X, %d, kMappingPool%02X, kMappingIndex%02X}," % (page, length, page, page))
    lines.append("};")
    lines.append("const int kDefaultMappingPageCount = %d;" % len(names))
    return "\n".join(lines) + "\n"


def emit_stream(name, data):
    padded = data + bytes(-len(data) % 8)
    words = [int.from_bytes(padded[i:i + 8], "big") for i in range(0, len(padded), 8)]
    lines = ["static const unsigned long long %sWords[] = {" % name]
    for i in range(0, len(words), 4):
        lines.append("    " + " ".join("0x%016XULL," % w for w in words[i:i + 4]))
    lines.append("};")
    lines.append("const PackedUnicodeStream %s = {%sWords, %d};" % (name, name, len(data)))
    return "\n".join(lines) + "\n"


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True, help="C++ source to write")
    parser.add_argument("--listing", help="plain listing of every code unit to write")
    args = parser.parse_args()

    if UCD.unidata_version != "3.2.0":
        sys.exit("unicodedata.ucd_3_2_0 is not Unicode 3.2")

    letter_number = category_members(LETTER_NUMBER)
    with_marks = category_members(LETTER_NUMBER | MARKS)
    mapping = folding_map()

    source = [
        "// Generated by foundation/text/unicodetables_gen.py from Unicode 3.2 data. Do not edit.\n",
        '#include "foundation/text/unicodestreams.h"\n\n',
        emit_stream("kLetterNumberStream", category_stream(letter_number)),
        "\n",
        emit_stream("kLetterNumberNSMStream", category_stream(with_marks)),
        "\n",
        emit_category_pages("kLetterNumber", letter_number),
        "\n",
        emit_category_pages("kLetterNumberNSM", with_marks),
        "\n",
        emit_stream("kDefaultMappingStream", mapping_stream(mapping)),
        "\n",
        emit_mapping_pages(mapping),
    ]
    write(args.source, "".join(source))

    if args.listing:
        ln, lnm = set(letter_number), set(with_marks)
        lines = ["# unit  bit0=letter-number bit1=letter-number-and-mark  folding ('-' unmapped, '' removed)"]
        for c in range(0x10000):
            bits = (c in ln) | ((c in lnm) << 1)
            units = mapping.get(c)
            if units is None:
                fold = "-"
            else:
                fold = " ".join("%04X" % u for u in units if u != NO_OUTPUT)
            lines.append(("%04X %d %s" % (c, bits, fold)).rstrip())
        write(args.listing, "\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
