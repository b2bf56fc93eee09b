#!/usr/bin/env python3
"""The driver's names check: error numbers, NTSTATUS values and log levels by name.

Reads the driver's product sources (driver/ and the driver's OS parts under
os/, not their tests) with comments and string literals blanked, and fails on:

  errno     a bare negative error number returned, assigned, compared or
            passed where a result is expected (`return -22;`, `rc = -5;`,
            `r == -28`, `? -12 : 0`, `fail(-22)`): write -EINVAL, -EIO, ...,
            or the driver's own names (include/talvex/ntstatus.h). A `-1`
            that means "none" or "failed" without being an error number is
            not an error number and is left alone.
  ntstatus  an NTSTATUS value defined by its number outside
            include/talvex/ntstatus.h (a constant, enumerator or macro with a
            status name, or `static_cast<NTSTATUS>(0x...)`): name it there
            once and use that name.
  loglevel  a call of kvkl_print or kvkl_vprint whose level (the second
            argument) is a number: write KVKL_LOG_VERBOSE, _INFO, _WARN or
            _ERROR.

    scripts/check_names.py [ROOT]     (default: this checkout)

Prints one line per finding (file:line: kind: text) and exits 1 on any.
"""
import os
import re
import sys

ROOT = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOPS = ("driver", "os/kernel", "os/win32", "os/host")
NOT_PRODUCT = ("tests", "fuzz")
SUFFIXES = (".cpp", ".h", ".def")
NTSTATUS_HOME = os.path.join("include", "talvex", "ntstatus.h")

# Variables and fields that hold a result or an error number.
RESULT = r"(?:\b(?:rc|ret|r|res|result|status|err|error|rv|retval|e)\b)"
NUM = r"-\s*(\d+)\b(?!\s*[.\w])"  # a negative whole number, not a float or suffixed value
ERRNO_PATTERNS = [
    re.compile(r"\breturn\s+\(?\s*" + NUM + r"\s*\)?\s*;"),  # return -22;
    re.compile(RESULT + r"\s*=\s*" + NUM + r"\s*[;,)]"),  # rc = -5; int rc = -12;
    re.compile(RESULT + r"\s*[!=]=\s*" + NUM),  # rc == -28
    re.compile(NUM.replace(r"-\s*", r"-\s*", 1) + r"\s*[!=]=\s*" + RESULT),  # -28 == rc
    re.compile(r"\?\s*" + NUM + r"\s*:"),  # cond ? -12 : 0
    re.compile(r":\s*" + NUM + r"\s*[;)]"),  # cond ? x : -5;
    re.compile(r"\b(?:fail\w*|complete\w*|finish\w*|X)\s*\((?:[^()]*,)?\s*" + NUM + r"\s*\)"),  # fail(-22)
]
# Numbers that are error numbers (the others, such as -100 or -128, are values).
ERRNO_NUMBERS = set(range(2, 100)) | {252, 1024, 1025, 1026, 1027, 1028, 4096}

NT_HEX = r"0x[0-9A-Fa-f]{8}u?\b"
NTSTATUS_PATTERNS = [
    re.compile(r"static_cast<\s*NTSTATUS\s*>\s*\(\s*0x[0-9A-Fa-f]+"),
    re.compile(r"\b(?:constexpr|const)\b[^;=]*\bNTSTATUS\b[^;=]*=\s*(?:0x[0-9A-Fa-f]+|\d+)"),
    re.compile(r"\b\w*(?:STATUS|Status|_NT_)\w*\s*=\s*(?:static_cast<\w+>\(\s*)?" + NT_HEX),
    re.compile(r"#\s*define\s+\w*STATUS\w*\s+\(?\s*(?:0x|\d)"),
]

LOG_CALL = re.compile(r"\bkvkl_v?print\s*\(")
# A number the level argument may take as its value: the whole argument or a
# branch of a conditional (not an operand such as the 1 of `kind == 1 ? ...`).
NUMBER_TOKEN = re.compile(r"(?:^|[?:(])\s*(\d+)\b(?!\s*(?:[=!<>]=|[<>]))")


def blank(text):
    """Comments and string/char literals replaced by spaces (newlines kept)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            k = text.find("(", i)
            delim = ")" + text[i + 2:k] + '"'
            j = text.find(delim, k)
            j = n if j < 0 else j + len(delim)
            out.append('"' + "".join(ch if ch == "\n" else " " for ch in text[i + 1:j - 1]) + '"')
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # digit separator 1'000
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def second_argument(code, start):
    """The text of the second argument of the call whose '(' is at start."""
    depth, args, cur = 0, [], []
    for k in range(start, len(code)):
        ch = code[k]
        if ch in "([{":
            depth += 1
            if depth == 1:
                continue
        elif ch in ")]}":
            depth -= 1
            if depth == 0:
                args.append("".join(cur))
                break
        elif ch == "," and depth == 1:
            args.append("".join(cur))
            cur = []
            if len(args) == 2:
                break
            continue
        if depth >= 1:
            cur.append(ch)
    return args[1] if len(args) > 1 else None


def check_file(rel, text):
    code = blank(text)
    lines = code.split("\n")
    found = []
    for no, line in enumerate(lines, 1):
        for p in ERRNO_PATTERNS:
            for m in p.finditer(line):
                if int(m.group(1)) in ERRNO_NUMBERS:
                    found.append((no, "errno", m.group(0).strip()))
        if rel != NTSTATUS_HOME:
            for p in NTSTATUS_PATTERNS:
                m = p.search(line)
                if m:
                    found.append((no, "ntstatus", m.group(0).strip()))
    for m in LOG_CALL.finditer(code):
        arg = second_argument(code, m.end() - 1)
        if arg is not None and NUMBER_TOKEN.search(arg):
            no = code.count("\n", 0, m.start()) + 1
            found.append((no, "loglevel", m.group(0) + "..., " + " ".join(arg.split()) + ", ...)"))
    # One finding per line and kind.
    seen, out = set(), []
    for f in found:
        if (f[0], f[1]) not in seen:
            seen.add((f[0], f[1]))
            out.append(f)
    return out


def sources():
    for top in TOPS:
        for dp, dns, fs in os.walk(os.path.join(ROOT, top)):
            dns[:] = sorted(d for d in dns if d not in NOT_PRODUCT)
            for f in sorted(fs):
                if f.endswith(SUFFIXES):
                    yield os.path.relpath(os.path.join(dp, f), ROOT)


def main():
    findings = 0
    for rel in sources():
        with open(os.path.join(ROOT, rel), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for no, kind, what in check_file(rel, text):
            print(f"{rel}:{no}: {kind}: {what}")
            findings += 1
    if findings:
        print(f"check_names: {findings} finding(s): name error numbers (-EINVAL, the driver's own in "
              f"include/talvex/ntstatus.h), NTSTATUS values (once, in {NTSTATUS_HOME}) and log levels "
              f"(KVKL_LOG_*)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
