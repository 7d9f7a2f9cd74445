#!/usr/bin/env python3
"""Fails when a string literal in Sources/ or tools/, or a line of the notices the credits show,
names a macOS place, program, key or framework that a user of this Linux desktop does not have.

Every string literal counts (adjacent literals joined, escapes decoded), comments and include
lines do not: what reaches a window, a menu, an alert or a log line a user reads starts as one of
these. Identifiers that must keep their macOS-era spelling are listed in ALLOWED, each with why."""
import ast
import io
import re
import sys
import tokenize
from pathlib import Path

FOLDERS = ("Sources", "tools", "Resources/Licenses")
WORDS = [
    ("Mac", re.compile(r"(?<![A-Za-z0-9_])Mac(?![A-Za-z0-9_])")),
    ("macOS", re.compile(r"macOS")),
    ("Finder", re.compile(r"(?<![A-Za-z0-9_])Finder(?![A-Za-z0-9_])")),
    ("System Settings", re.compile(r"System Settings")),
    ("App Store", re.compile(r"App Store")),
    ("Core ML", re.compile(r"Core ML")),
    ("\u2318", re.compile("\u2318")),
    ("Command-V", re.compile(r"Command-V")),
]
# (path relative to the root, the whole literal). Keep this short: each entry is a reviewed
# identifier that no window shows.
ALLOWED = {
    # None at present: stored raw values and bundle identifiers ("app.halvane.mac…") are lower
    # case and do not match.
}


def decode_escapes(body):
    """The text of a C++ literal body: \\uXXXX, \\UXXXXXXXX, \\x, octal and the usual escapes."""
    out = bytearray()
    i = 0
    simple = {"n": b"\n", "t": b"\t", "r": b"\r", "0": b"\0", "\\": b"\\", '"': b'"', "'": b"'",
              "?": b"?", "a": b"\a", "b": b"\b", "f": b"\f", "v": b"\v"}
    while i < len(body):
        c = body[i]
        if c != "\\" or i + 1 >= len(body):
            out += c.encode("utf-8")
            i += 1
            continue
        n = body[i + 1]
        if n in "uU":
            width = 4 if n == "u" else 8
            out += chr(int(body[i + 2:i + 2 + width], 16)).encode("utf-8")
            i += 2 + width
        elif n == "x":
            j = i + 2
            while j < len(body) and body[j] in "0123456789abcdefABCDEF":
                j += 1
            out.append(int(body[i + 2:j], 16) & 0xFF)
            i = j
        elif n in "01234567":
            j = i + 1
            while j < len(body) and j < i + 4 and body[j] in "01234567":
                j += 1
            out.append(int(body[i + 1:j], 8) & 0xFF)
            i = j
        else:
            out += simple.get(n, n.encode("utf-8"))
            i += 2
    return out.decode("utf-8", errors="replace")


def cpp_literals(text):
    """(line, text) of each string literal, adjacent ones joined; comments and includes skipped."""
    literals = []
    pending = None  # [line, text] of literals joined so far
    i = 0
    line = 1
    n = len(text)
    prefix = re.compile(r'(?:u8|u|U|L)?R?"')
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += text.count("\n", i, end)
            i = end
            continue
        if c == "#" and text[text.rfind("\n", 0, i) + 1:i].strip() == "":
            # A preprocessor line: an include names a file, not a text.
            end = text.find("\n", i)
            end = n if end < 0 else end
            if re.match(r"#\s*include", text[i:end]):
                i = end
                continue
            i += 1
            continue
        start_line = line
        match = prefix.match(text, i)
        if match and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            opener = match.group(0)
            j = match.end()
            if opener.endswith('R"'):
                paren = text.find("(", j)
                delimiter = ")" + text[j:paren] + '"'
                end = text.find(delimiter, paren)
                body = text[paren + 1:end]
                line += body.count("\n")
                i = end + len(delimiter)
                value = body
            else:
                k = j
                while k < n and text[k] != '"':
                    k += 2 if text[k] == "\\" else 1
                value = decode_escapes(text[j:k])
                i = k + 1
            if pending is None:
                pending = [start_line, value]
            else:
                pending[1] += value
            continue
        if c == "'":
            k = i + 1
            while k < n and text[k] != "'":
                k += 2 if text[k] == "\\" else 1
            i = k + 1
        else:
            i += 1
        if pending is not None:
            literals.append(tuple(pending))
            pending = None
    if pending is not None:
        literals.append(tuple(pending))
    return literals


def python_literals(text):
    literals = []
    for token in tokenize.generate_tokens(io.StringIO(text).readline):
        if token.type == tokenize.STRING:
            try:
                value = ast.literal_eval(token.string)
            except (ValueError, SyntaxError):
                continue
            if isinstance(value, bytes):
                value = value.decode("utf-8", errors="replace")
            literals.append((token.start[0], value))
    return literals


def literals_of(path):
    text = path.read_text(encoding="utf-8", errors="replace")
    if path.suffix in (".cpp", ".h", ".hpp", ".cc"):
        return cpp_literals(text)
    if path.suffix == ".md":
        # Only the notices the credits show; a README is for developers.
        if path.parent.name != "Licenses":
            return []
        return [(number, line) for number, line in enumerate(text.splitlines(), 1)]
    if path.suffix == ".py" or text.startswith("#!/usr/bin/python") or text.startswith("#!/usr/bin/env python"):
        return python_literals(text)
    return []


def main(root):
    root = Path(root)
    found = []
    for folder in FOLDERS:
        base = root / folder
        if not base.is_dir():
            continue
        for path in sorted(base.rglob("*")):
            if not path.is_file():
                continue
            rel = path.relative_to(root).as_posix()
            for line, value in literals_of(path):
                if (rel, value) in ALLOWED:
                    continue
                words = [word for word, pattern in WORDS if pattern.search(value)]
                if words:
                    found.append(f'{rel}:{line}: "{value}" names {", ".join(words)}')
    for entry in found:
        print(entry)
    print(f"{len(found)} text(s) name macOS")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
