#!/usr/bin/env python3
"""Compiles the interface translations (client-linux/po/<language>.po) into a C++ table.

The program looks texts up per call in the language the user chose, so the catalogues are
compiled into constant tables instead of being loaded through gettext at run time. Only the
subset of the PO format that the catalogues use is accepted: plain msgid/msgstr pairs with
comments and continuation lines. Untranslated (empty) and fuzzy entries are left out, so the
lookup falls back to English for them and the catalogue check reports them as missing.
"""

import argparse
import os
import re
import sys

# The interface languages, in the order the catalogue lists them.
LANGUAGES = ("en", "es", "pt", "id", "zh")

ESCAPES = {"n": "\n", "t": "\t", "r": "\r", '"': '"', "\\": "\\", "a": "\a", "b": "\b",
           "f": "\f", "v": "\v"}


class PoError(Exception):
    pass


def unquote(text, where):
    """Decodes one PO string literal (with its quotes) into its text."""
    if len(text) < 2 or text[0] != '"' or text[-1] != '"':
        raise PoError(f"{where}: expected a quoted string, found {text!r}")
    body = text[1:-1]
    out = []
    i = 0
    while i < len(body):
        c = body[i]
        if c == "\\":
            if i + 1 >= len(body) or body[i + 1] not in ESCAPES:
                raise PoError(f"{where}: unknown escape in {text!r}")
            out.append(ESCAPES[body[i + 1]])
            i += 2
        elif c == '"':
            raise PoError(f"{where}: unescaped quote in {text!r}")
        else:
            out.append(c)
            i += 1
    return "".join(out)


def parse_po(path):
    """Returns (header fields, [(msgid, msgstr, fuzzy)]) of one PO file."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    entries = []
    current = None  # {"msgid": str|None, "msgstr": str|None, "fuzzy": bool, "line": int}
    field = None
    fuzzy = False

    def finish():
        nonlocal current, field
        if current is not None:
            if current["msgstr"] is None:
                raise PoError(f"{path}:{current['line']}: msgid without msgstr")
            entries.append(current)
        current = None
        field = None

    for number, raw in enumerate(lines, 1):
        line = raw.strip()
        where = f"{path}:{number}"
        if not line:
            finish()
            continue
        if line.startswith("#~"):
            finish()  # an obsolete entry: gettext keeps it only for reference
            continue
        if line.startswith("#"):
            if current is not None and current["msgstr"] is not None:
                finish()
            if line.startswith("#,") and "fuzzy" in [f.strip() for f in line[2:].split(",")]:
                fuzzy = True
            continue
        keyword, _, rest = line.partition(" ")
        if line.startswith('"'):
            if current is None or field is None:
                raise PoError(f"{where}: continuation line outside an entry")
            current[field] += unquote(line, where)
        elif keyword == "msgid":
            if current is not None:
                finish()
            current = {"msgid": unquote(rest.strip(), where), "msgstr": None,
                       "fuzzy": fuzzy, "line": number}
            fuzzy = False
            field = "msgid"
        elif keyword == "msgstr":
            if current is None or current["msgstr"] is not None:
                raise PoError(f"{where}: msgstr without its msgid")
            current["msgstr"] = unquote(rest.strip(), where)
            field = "msgstr"
        elif keyword in ("msgctxt", "msgid_plural") or keyword.startswith("msgstr["):
            raise PoError(f"{where}: {keyword} is not used by the catalogue")
        else:
            raise PoError(f"{where}: unexpected line {raw!r}")
    finish()

    if not entries or entries[0]["msgid"] != "":
        raise PoError(f"{path}: the header entry (msgid \"\") must come first")
    header = {}
    for item in entries[0]["msgstr"].split("\n"):
        name, sep, value = item.partition(":")
        if sep:
            header[name.strip().lower()] = value.strip()
    seen = {}
    result = []
    for entry in entries[1:]:
        key = entry["msgid"]
        if key == "":
            raise PoError(f"{path}:{entry['line']}: a second header entry")
        if key in seen:
            raise PoError(f"{path}:{entry['line']}: duplicate msgid {key!r} "
                          f"(first at line {seen[key]})")
        seen[key] = entry["line"]
        result.append((key, entry["msgstr"], entry["fuzzy"]))
    return header, result


def check_header(path, language, header):
    content_type = header.get("content-type", "")
    charset = re.search(r"charset=([^;\s]+)", content_type)
    if not charset or charset.group(1).lower() not in ("utf-8", "utf8"):
        raise PoError(f"{path}: the header must declare Content-Type with charset=UTF-8")
    declared = header.get("language", "").strip().lower().replace("_", "-")
    if declared != language and not declared.startswith(language + "-"):
        raise PoError(f"{path}: the header's Language {header.get('language')!r} "
                      f"does not match the file name")


def cpp_string(text):
    out = ['"']
    for c in text:
        if c == '"':
            out.append('\\"')
        elif c == "\\":
            out.append("\\\\")
        elif c == "\n":
            out.append("\\n")
        elif ord(c) < 0x20 or ord(c) == 0x7F:
            out.append(f"\\{ord(c):03o}")
        else:
            out.append(c)
    out.append('"')
    return "".join(out)


def generate(catalogs):
    out = [
        "// Generated from client-linux/po by client-linux/tools/compile_translations.py.",
        "// Edit the .po files, not this file.",
        '#include "l10n/catalog_tables.h"',
        "",
        "namespace tovira::detail {",
        "namespace {",
    ]
    for language, entries in catalogs:
        out.append("")
        out.append(f"constexpr CatalogEntry k{language.capitalize()}[] = {{")
        for key, text in entries:
            out.append(f"    {{{cpp_string(key)}, {cpp_string(text)}}},")
        if not entries:
            out.append('    {"", ""},')
        out.append("};")
    out.append("")
    out.append("constexpr GeneratedCatalog kCatalogs[] = {")
    for language, entries in catalogs:
        name = f"k{language.capitalize()}"
        span = f"std::span<const CatalogEntry>({name}, {len(entries)})"
        out.append(f'    {{"{language}", {span}}},')
    out.append("};")
    out.append("")
    out.append("} // namespace")
    out.append("")
    out.append("std::span<const GeneratedCatalog> generatedCatalogs() { return kCatalogs; }")
    out.append("")
    out.append("} // namespace tovira::detail")
    out.append("")
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", required=True)
    parser.add_argument("po_files", nargs="+")
    args = parser.parse_args()

    by_language = {}
    try:
        for path in args.po_files:
            language = os.path.splitext(os.path.basename(path))[0]
            if language not in LANGUAGES:
                raise PoError(f"{path}: {language!r} is not one of the interface languages "
                              f"{', '.join(LANGUAGES)}")
            if language in by_language:
                raise PoError(f"{path}: a second catalogue for {language!r}")
            header, entries = parse_po(path)
            check_header(path, language, header)
            by_language[language] = [(k, v) for k, v, fuzzy in entries if v and not fuzzy]
        if "en" not in by_language:
            raise PoError("the English catalogue en.po is required")
    except (PoError, OSError, UnicodeDecodeError) as error:
        print(f"compile_translations: {error}", file=sys.stderr)
        return 1

    catalogs = [(language, by_language[language]) for language in LANGUAGES
                if language in by_language]
    text = generate(catalogs)
    os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
    # Rewrite only on change so an edited comment in a .po does not rebuild the library.
    try:
        with open(args.output, encoding="utf-8") as f:
            if f.read() == text:
                return 0
    except OSError:
        pass
    temporary = args.output + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(temporary, args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
