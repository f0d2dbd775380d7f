#!/usr/bin/env python3
"""Writes the C++ table of assigned ISO 3166-1 alpha-2 codes and their English names from
Debian's iso-codes JSON (iso_3166-1.json), sorted by code for a binary search."""

import argparse
import json


def cxx_string(text):
    out = []
    for byte in text.encode("utf-8"):
        ch = chr(byte)
        if ch == "\\" or ch == '"':
            out.append("\\" + ch)
        elif 32 <= byte < 127:
            out.append(ch)
        else:
            out.append("\\%03o" % byte)
    return '"' + "".join(out) + '"'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--output", required=True)
    parser.add_argument("source")
    args = parser.parse_args()
    with open(args.source, encoding="utf-8") as f:
        entries = json.load(f)["3166-1"]
    rows = sorted((e["alpha_2"].upper(), e.get("common_name") or e["name"]) for e in entries)
    codes = [code for code, _ in rows]
    if len(set(codes)) != len(codes) or any(len(c) != 2 or not c.isalpha() for c in codes):
        raise SystemExit("unexpected ISO 3166-1 data in " + args.source)
    lines = [
        "// Generated from Debian's iso-codes data by compile_country_codes.py; do not edit.",
        '#include "nodes/country_codes.h"',
        "",
        "namespace tovira::detail {",
        "",
        "const CountryEntry kCountryTable[] = {",
    ]
    for code, name in rows:
        lines.append("    {%s, %s}," % (cxx_string(code), cxx_string(name)))
    lines += ["};", "", "const std::size_t kCountryTableSize = %d;" % len(rows), "",
              "} // namespace tovira::detail", ""]
    with open(args.output, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
