#!/usr/bin/env python3
"""Checks the Turkish guide (docs/BENIOKU.txt) against the program's own texts.

Both ways: every control text of the window, every speed, every hotkey, every warning and
every fixed piece of a warning the program composes must be in the guide exactly as the
program writes it; and
every text the guide puts in double quotes must be one the program shows: a string of its
source, part of one, or a text one of its composing functions makes.

Usage: check_guide.py SOURCE_DIR [GUIDE]
"""
import pathlib
import re
import sys

TOKEN = re.compile(
    r'//[^\n]*|/\*.*?\*/|(?:u8|u|U|L)?"((?:[^"\\\n]|\\.)*)"|\'(?:[^\'\\\n]|\\.)\'', re.S)
ESCAPES = {"n": "\n", "r": "\r", "t": "\t", '"': '"', "\\": "\\", "'": "'"}


def unescape(text):
    return re.sub(r"\\(.)", lambda m: ESCAPES.get(m.group(1), m.group(0)), text)


def literals(code):
    """The string literals of C++ code, in order, comments skipped; literals with only space
    between them are one text, as the compiler joins them."""
    out, end = [], None
    for m in TOKEN.finditer(code):
        if m.group(1) is None:
            end = None
            continue
        text = unescape(m.group(1))
        if end is not None and not code[end:m.start()].strip():
            out[-1] += text
        else:
            out.append(text)
        end = m.end()
    return out


def functions(code):
    """Name and body of every free function that returns a std::string."""
    for m in re.finditer(r"^std::string (\w+)\([^)]*\) \{\n(.*?)^\}", code, re.M | re.S):
        yield m.group(1), m.group(2)


def fixed_pieces(body):
    """The pieces of a composed text that are words, not values or separators."""
    return [s for s in literals(body) if len(s) >= 3 and re.search(r"\w", s)]


# How every warning of the information panel begins.
WARNING_WORDS = ("Uyarı:", "Dikkat:")

# A value inside a composed text (a count, a size, a time, a list of keys, a date) and what
# may stand before its first or after its last fixed piece.
VALUE = r"[\w∞/.,:\- ]+?"
EDGE = r"[0-9∞/.,x:()_\- ]*"


def composed_pattern(pieces):
    # A text may also end with its value ("▶ Pencere bekleniyor: " + a name).
    return re.compile("^" + EDGE + VALUE.join(map(re.escape, pieces)) + "(?:" + VALUE + ")?" +
                      EDGE + "$")


def control_texts(main_cpp):
    """The literal texts of the controls that buildUI adds, empty ones left out."""
    calls = re.findall(r'\badd\("\w+",\s*([^,]+),', main_cpp)
    texts = [unescape(c[1:-1]) for c in calls if c.startswith('"') and c.endswith('"')]
    if not texts:
        raise SystemExit("found no control text in src/main.cpp: has buildUI changed?")
    return [t for t in texts if t]


def speed_labels(macro_h):
    table = re.search(r"speeds\{\{(.*?)\}\};", macro_h, re.S)
    labels = re.findall(r'\{"([^"]+)",\s*[0-9.]+\}', table.group(1)) if table else []
    if not labels:
        raise SystemExit("found no speed label in src/macro.h")
    return labels


def hotkey_names(main_cpp):
    names = re.findall(r'\{hk\w+,\s*VK_\w+,\s*"([^"]+)"\}', main_cpp)
    if not names:
        raise SystemExit("found no hotkey name in src/main.cpp")
    return names


def check(src, guide_text):
    main_cpp = (src / "src/main.cpp").read_text(encoding="utf-8")
    macro_h = (src / "src/macro.h").read_text(encoding="utf-8")
    code = [p.read_text(encoding="utf-8") for p in sorted((src / "src").glob("*.[ch]*"))]
    program = {s for c in code for s in literals(c) if s}
    composers = {name: fixed_pieces(body) for c in code for name, body in functions(c)}
    warnings = {n: p for n, p in composers.items() if n.endswith("Warning") and p}
    if not warnings:
        raise SystemExit("found no function that composes a warning in src/")

    quoted = re.findall(r'"([^"\n]+)"', guide_text)
    problems = []
    for text in control_texts(main_cpp) + speed_labels(macro_h):
        if text not in quoted:
            problems.append(f'the guide does not name the control text "{text}"')
    for name in hotkey_names(main_cpp):
        if not re.search(rf"\b{re.escape(name)}\b", guide_text):
            problems.append(f"the guide does not name the hotkey {name}")
    for name, pieces in warnings.items():
        patterns = composed_pattern(pieces)
        if not any(patterns.match(q) for q in quoted):
            problems.append(f"the guide quotes no text made by {name} ({' … '.join(pieces)})")
    fragments = {p for pieces in composers.values() for p in pieces}
    for text in sorted(program - fragments):
        if text.startswith(WARNING_WORDS) and text not in quoted:
            problems.append(f'the guide does not quote the warning "{text}"')

    patterns = [composed_pattern(p) for p in composers.values() if p]
    for q in quoted:
        known = q in program or any(len(q) >= 2 and q in s for s in program)
        if not known and not any(p.match(q) for p in patterns):
            problems.append(f'the guide quotes "{q}", which the program never shows')
    return problems, len(quoted)


def main():
    src = pathlib.Path(sys.argv[1])
    guide = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else src / "docs/BENIOKU.txt"
    problems, count = check(src, guide.read_text(encoding="utf-8"))
    for p in problems:
        print(p)
    print(f"{guide.name}: {count} quoted texts, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
