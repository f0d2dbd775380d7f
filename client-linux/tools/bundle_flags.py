#!/usr/bin/env python3
"""Copies the flag of every assigned ISO 3166-1 country code (Debian's iso-codes data) from
Debian's iso-flags-svg package into the bundle, named by the upper-case code ("JP.svg"), and
nothing else of the package."""

import argparse
import json
import os
import shutil


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--codes", required=True, help="iso_3166-1.json")
    parser.add_argument("--flags", required=True, help="folder of <code>.svg files")
    parser.add_argument("--output", required=True, help="folder to fill")
    parser.add_argument("--stamp", required=True)
    args = parser.parse_args()
    with open(args.codes, encoding="utf-8") as f:
        codes = sorted(e["alpha_2"].upper() for e in json.load(f)["3166-1"])
    shutil.rmtree(args.output, ignore_errors=True)
    os.makedirs(args.output)
    missing = []
    for code in codes:
        source = os.path.join(args.flags, code.lower() + ".svg")
        if os.path.exists(source):
            shutil.copyfile(source, os.path.join(args.output, code + ".svg"))
        else:
            missing.append(code)
    if missing:
        print("no flag for: " + " ".join(missing))
    with open(args.stamp, "w", encoding="utf-8") as f:
        f.write("%d flags\n" % (len(codes) - len(missing)))


if __name__ == "__main__":
    main()
