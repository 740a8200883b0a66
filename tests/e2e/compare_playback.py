#!/usr/bin/env python3
"""Checks that the observer saw every event of a macro file, PASSES times, in order, each with
Dubrik's marker. A mouse input that moves and presses at once may reach the hooks as a move
followed by the press at the same point; such a move is let through.
Usage: compare_playback.py MACRO OBSERVED PASSES   (prints the first difference; exit 1)"""
import json
import sys

MARKER = "44756272696b2101"
MESSAGES = {"move": 512, "down": {1: 513, 2: 516, 3: 519}, "up": {1: 514, 2: 517, 3: 520},
            "wheel": 522, "hwheel": 526, "kdown": 256, "kup": 257}


def expected_inputs(events):
    for e in events:
        kind = e.get("e")
        # A "focus" event, like any kind a player does not know, sends nothing.
        msg = MESSAGES.get(kind)
        if msg is None:
            continue
        if isinstance(msg, dict):
            msg = msg[e["b"]]
        if kind in ("kdown", "kup"):
            yield (msg, None, None, e["vk"])
        else:
            yield (msg, e.get("x", 0), e.get("y", 0), None)


def main():
    macro, observed, passes = sys.argv[1], sys.argv[2], int(sys.argv[3])
    events = json.load(open(macro, encoding="utf-8"))["events"]
    one = list(expected_inputs(events))
    want = one * passes
    seen = []
    for line in open(observed):
        f = line.split()
        if len(f) == 7 and f[6] == MARKER:
            msg = int(f[1])
            key = msg in (256, 257, 260, 261)
            seen.append((msg, None if key else int(f[2]), None if key else int(f[3]),
                         int(f[4]) if key else None))
    i = j = 0
    while i < len(seen) and j < len(want):
        s, w = seen[i], want[j]
        if s == w:
            i, j = i + 1, j + 1
        elif s[0] == 512 and w[0] not in (512, 256, 257) and s[1:3] == w[1:3]:
            i += 1
        else:
            print(f"input {i} is {s}, expected {w} (input {j % len(one)} of pass {j // len(one) + 1})")
            return 1
    if i != len(seen) or j != len(want):
        print(f"saw {len(seen)} marked inputs, matched {j} of {len(want)} expected")
        return 1
    return 0


sys.exit(main())
