#!/usr/bin/env python3
"""Writes include/MsffLogLines.h: every line the plug-in sends to the host's log library or to the
console, collected from src/. The unit test LogLines.TableMatchesTheSources fails when the two
drift apart; run this script after adding, changing or removing a line."""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "src")
OUT = os.path.join(ROOT, "include", "MsffLogLines.h")

# Spellings the interface has always used; hosts match on them, so they stay as they are.
DELIBERATE = ["WritExtraData", "Paser", "updatet", "laguage", "Beigin", "encodec", "Subpci"]

HOST_CALL = re.compile(r'KelvoLog(?:Ex)?\(\s*L"((?:[^"\\]|\\.)*)"')
CONSOLE_CALL = re.compile(r'std::(?:puts|printf|fputs)\(\s*"((?:[^"\\]|\\.)*)"(\s*,\s*stderr)?')


def collect():
    host, console = {}, {}
    for folder, _, names in os.walk(SRC):
        for name in sorted(names):
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, ROOT)
            text = open(path, encoding="utf-8").read()
            for match in HOST_CALL.finditer(text):
                host.setdefault(match.group(1), rel)
            for match in CONSOLE_CALL.finditer(text):
                stream = "stderr" if match.group(2) or "stderr" in text[match.end():match.end() + 12] else "stdout"
                console.setdefault((match.group(1), stream), rel)
    return host, console


def main():
    host, console = collect()
    lines = [
        "// Every line the plug-in hands to the host's logging library (KelvoLog / KelvoLogEx) and to",
        "// the console, as the printf-style format it passes. A host that watches the log can match on",
        "// these texts: they are part of the interface. Entries whose `interfaceSpelling` is true keep a",
        "// spelling the interface has always had (\"Paser\", \"updatet\", \"laguage\", \"Beigin\", \"encodec\",",
        "// the member name WritExtraData): deliberate, not typos to mend.",
        "// Generated from src/ by scripts/log-lines.py; a unit test keeps the two in step.",
        "#pragma once",
        "",
        "namespace msff_log {",
        "",
        "struct HostLogLine {",
        "    const wchar_t* format;   // as passed to KelvoLog / KelvoLogEx",
        "    const char* source;      // where the plug-in says it",
        "    bool interfaceSpelling;  // keeps a deliberate spelling of the interface",
        "};",
        "",
        "struct ConsoleLine {",
        "    const char* format;      // as passed to printf / puts / fputs",
        "    const char* stream;      // \"stdout\" or \"stderr\"",
        "    const char* source;",
        "};",
        "",
        "inline constexpr HostLogLine kHostLogLines[] = {",
    ]
    for fmt, src in sorted(host.items(), key=lambda item: (item[1], item[0])):
        deliberate = "true" if any(word in fmt for word in DELIBERATE) else "false"
        lines.append('    {L"%s", "%s", %s},' % (fmt, src, deliberate))
    lines += ["};", "", "inline constexpr ConsoleLine kConsoleLines[] = {"]
    for (fmt, stream), src in sorted(console.items(), key=lambda item: (item[1], item[0])):
        lines.append('    {"%s", "%s", "%s"},' % (fmt, stream, src))
    lines += ["};", "", "}  // namespace msff_log", ""]
    text = "\n".join(lines)
    if "--check" in sys.argv:
        current = open(OUT, encoding="utf-8").read() if os.path.exists(OUT) else ""
        sys.exit(0 if current == text else 1)
    with open(OUT, "w", encoding="utf-8") as out:
        out.write(text)


if __name__ == "__main__":
    main()
