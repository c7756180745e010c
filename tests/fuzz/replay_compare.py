#!/usr/bin/env python3
"""Compares what each seed of one fuzz target reached in two runs of the
target over the same seeds in the same order (tests/fuzz/replay_check.sh).
A seed that replays reaches the same edges both times.

  replay_compare.py TARGET BINARY TABLE SEEDS FIRST SECOND [NAME...]

TABLE holds each edge's address and whether it opens a function
(fuzz_replay.cpp); SEEDS the seed paths in order; FIRST and SECOND a line
per input each run ran: its size and the indices of its edges. Edges of
the functions NAME (and of the lambdas they hold) are left out. Prints one verdict line per seed, those that differ on
stderr, and exits 1 when any differs.
"""
import bisect
import os
import re
import subprocess
import sys


def functions(binary, table):
    """The name of the function each edge is in."""
    symbols = []
    out = subprocess.run(["nm", "-C", "--defined-only", binary], check=True,
                         capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in "tTwW":
            symbols.append((int(parts[0], 16), parts[2]))
    symbols.sort()
    starts = [s[0] for s in symbols]
    names = []
    current = "?"
    with open(table) as f:
        for line in f:
            address, entry = line.split()
            if entry == "1":
                i = bisect.bisect_right(starts, int(address, 16)) - 1
                current = symbols[i][1] if i >= 0 else "?"
                # The link points the harness's entry at the wrapper.
                current = current.replace("__wrap_", "")
            names.append(current)
    return names


def records(path, seeds):
    """The edges of each seed's input, found by its size: libFuzzer runs an
    empty input first, and a harness may run inputs of its own."""
    with open(path) as f:
        lines = iter(f.read().splitlines())
    found = []
    for seed in seeds:
        size = os.path.getsize(seed)
        for line in lines:
            head, _, edges = line.partition(":")
            if int(head) == size:
                found.append(set(map(int, edges.split())))
                break
        else:
            return None
    return found


def main():
    target, binary, table, seeds_file, first_run, second_run = sys.argv[1:7]
    left_out = [re.compile(r"(^|[\s:])" + re.escape(n) + r"[(<]") for n in sys.argv[7:]]
    with open(seeds_file) as f:
        seeds = f.read().splitlines()
    names = functions(binary, table)
    skip = {i for i, n in enumerate(names) if any(p.search(n) for p in left_out)}
    first = records(first_run, seeds)
    second = records(second_run, seeds)
    if first is None or second is None:
        print(f"{target}: a run ended before its last seed", file=sys.stderr)
        return 1
    differ = 0
    for seed, a, b in zip(seeds, first, second):
        a -= skip
        b -= skip
        name = f"{target} {seed.rsplit('/', 1)[-1]}"
        if a == b:
            print(f"{name}: same {len(a)} edges")
            continue
        differ += 1
        by_function = {}
        for i in a - b:
            by_function.setdefault(names[i], [0, 0])[0] += 1
        for i in b - a:
            by_function.setdefault(names[i], [0, 0])[1] += 1
        lines = [f"{name}: reached different code in the two runs:"]
        for function, (only_first, only_second) in sorted(by_function.items())[:20]:
            lines.append(f"  {function}: {only_first} edges only in the first run, {only_second} only in the second")
        print("\n".join(lines), file=sys.stderr)
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
