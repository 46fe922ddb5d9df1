#!/usr/bin/env python3
"""Measures tarvek against wc -l, cat and the floor of writing its index.

Builds tarvek and the input generator in Release, writes the inputs to a
scratch folder (never into the repository), warms the page cache, then times
every command on every input in alternating rounds and reports medians: a
fresh build (its old index removed beforehand) and a rebuild over the old
index, `wc -l`, the two floors, and `tarvek-look -c`; the ratios against
their targets; and tarvek's peak resident memory.

floor_new is cat of the data plus writing an index-sized file under a new
name (dd, 256 KiB writes); floor_re is the same written under a new name and
moved over the file the round before left, as a rebuild replaces its index.

Every command runs pinned with taskset: first on four of the processors this
script may use, then on one of them. Writes bench/results.md and
bench/results.svg beside this script, or OUT.md and OUT.svg, and the
one-processor rows alone in OUT-one-core.md and OUT-one-core.svg.

    python3 bench/run.py [--rounds N] [--scratch DIR] [--scale F] [--out PATH]

With --look it measures the reading side alone (lookups, many keys, prefixes,
near keys, patterns and the listing against `wc -l` of the index and `cat` of
the data, in the same rounds; near keys and patterns also on the key-heavy
file of ../shared/bench/gen_dat.py where it is there) and writes
bench/results-look.md, or LOOK-OUT.md:

    taskset -c 11 python3 bench/run.py --look [--rounds N] [--look-out PATH]

With --audit it measures `tarvek-look -a` and `tarvek-look -c` against a
build over the previous index, on one processor, on the bench's text and
key-heavy files and on those of ../shared/bench/gen_dat.py, and writes
bench/results-audit.md, or AUDIT-OUT.md:

    taskset -c 11 python3 bench/run.py --audit [--rounds N] [--audit-out PATH]

With --python it measures the Python package on one processor, on a
key-heavy file from ../shared/bench/gen_dat.py (or --inputs DIR/KEYS.DAT):
100,000 exact lookups after load() against a dict of the index and os.pread,
load() against a build, a lookup that finds nothing against tarvek-look, and
the memory after load(); three runs, medians and spreads, in
bench/results-python.md, or PYTHON-OUT.md:

    python3 bench/run.py --python [--runs 3] [--size 128M] [--python-out PATH]
"""
import argparse
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MIB = 1 << 20

INPUTS = [
    # name, generator kind, size, what it is
    ("text-lf", "text-lf", 512 * MIB, "text, LF"),
    ("text-crlf", "text-crlf", 512 * MIB, "text, CR LF + Ctrl-Z"),
    ("text-mixed", "text-mixed", 256 * MIB, "text, short entries among long"),
    ("keys", "keys", 128 * MIB, "key-heavy"),
]
TEXT = ("text-lf", "text-crlf", "text-mixed")
# The targets by processors: (what, numerator, reference, largest ratio).
TARGETS = {
    4: [("fresh / wc -l", "fresh", "wc -l", 0.5, TEXT),
        ("fresh / floor_new", "fresh", "floor_new", 1.3, ("keys",)),
        ("rebuild / floor_re", "rebuild", "floor_re", 1.3, ("keys",)),
        ("-c / rebuild", "check", "rebuild", 1.0, TEXT + ("keys",))],
    1: [("fresh / wc -l", "fresh", "wc -l", 1.2, ("text-lf", "text-crlf", "text-mixed")),
        ("fresh / floor_new", "fresh", "floor_new", 2.5, ("keys",))],
}
LOOK_TARGETS = {"list": 1.0}


def cores():
    """The processors this process may run on."""
    return sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else \
        list(range(os.cpu_count()))


def run(cmd, **kw):
    subprocess.run(cmd, check=True, **kw)


def build(build_dir):
    run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
         "-DTARVEK_TESTS=OFF"], stdout=subprocess.DEVNULL)
    run(["cmake", "--build", build_dir, "-j", str(min(4, len(cores())) or 2),
         "--target", "tarvek", "tarvek-look", "tarvek_generate"], stdout=subprocess.DEVNULL)
    return (os.path.join(build_dir, "tarvek"), os.path.join(build_dir, "tarvek-look"),
            os.path.join(build_dir, "tarvek_generate"))


def generate(generator, scratch, name, kind, size):
    path = os.path.join(scratch, name.upper() + ".DAT")
    expected = size + (1 if kind == "text-crlf" else 0)
    if not (os.path.exists(path) and os.path.getsize(path) == expected):
        run([generator, kind, str(size), path])
    return path


def timed(cmd, cwd, before=None):
    """Seconds `cmd` takes; `before` runs first, untimed."""
    if before:
        subprocess.run(before, cwd=cwd, shell=True, check=True)
    start = time.perf_counter()
    subprocess.run(cmd, cwd=cwd, shell=True, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def peak_kib(cmd, cwd):
    out = subprocess.run(["/usr/bin/time", "-f", "%M", "sh", "-c", cmd + " >/dev/null"],
                         cwd=cwd, check=True, capture_output=True, text=True)
    return int(out.stderr.strip().splitlines()[-1])


def many_keys_table(look, scratch, rounds, count=10000):
    """`tarvek-look -f` with `count` keys of the key-heavy index against one
    `tarvek-look -l` of it: the keys are every n-th key of the listing."""
    records = int(subprocess.run(f"{look} -l KEYS | wc -l", cwd=scratch, shell=True, check=True,
                                 capture_output=True, text=True).stdout)
    step = max(1, records // count)
    listing = subprocess.Popen(f"{look} -l KEYS", cwd=scratch, shell=True,
                               stdout=subprocess.PIPE)
    with open(os.path.join(scratch, "KEYS.keys"), "wb") as keys:
        for number, line in enumerate(listing.stdout):
            if number % step == 0 and number // step < count:
                keys.write(line.split(b"\t", 1)[1])
    listing.wait()
    commands = {"list": f"{look} -l KEYS > /dev/null",
                "keys": f"{look} -f KEYS.keys KEYS > /dev/null"}
    for cmd in commands.values():
        timed(cmd, scratch)
    times = {k: [] for k in commands}
    for _ in range(rounds):
        for k, cmd in commands.items():
            times[k].append(timed(cmd, scratch))
    med = {k: statistics.median(v) for k, v in times.items()}
    return ["", "| lookup | index | tarvek-look -l | tarvek-look -f | -f / -l (target) |",
            "|---|---|---|---|---|",
            f"| {count:,} keys in one pass | {records:,} records (key-heavy) "
            f"| {med['list']:.3f} s | {med['keys']:.3f} s "
            f"| **{med['keys'] / med['list']:.2f}** (≤ 2.0) |"]


def svg_chart(rows, path, caption):
    """A horizontal bar chart of each input's ratios against their targets."""
    width, bar_h, gap, left = 760, 18, 16, 230
    entries = [(r, [(t[0], r["ratio"][r["procs"]][t[0]], t[3]) for t in TARGETS[r["procs"]]
                    if r["name"] in t[4]]) for r in rows]
    scale_max = max([3.0] + [v for _, e in entries for _, v, _ in e])
    px = (width - left - 150) / scale_max
    height = 60 + sum(len(e) * bar_h + gap for _, e in entries) + 30
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'font-family="sans-serif" font-size="12">',
           f'<rect width="{width}" height="{height}" fill="white"/>',
           '<text x="10" y="20" font-size="14">tarvek\'s time as a multiple of its reference '
           '(lower is better)</text>',
           f'<text x="10" y="38" fill="#4a5568">{caption}</text>']
    y = 56
    for r, shown in entries:
        out.append(f'<text x="10" y="{y + bar_h + 4}">{r["label"]}, {r["procs"]} '
                   f'processor{"s" if r["procs"] > 1 else ""}</text>')
        for i, (label, v, target) in enumerate(shown):
            yy = y + i * bar_h
            colour = "#2b6cb0" if r["procs"] > 1 else "#dd6b20"
            out.append(f'<rect x="{left}" y="{yy}" width="{v * px:.1f}" height="{bar_h - 3}" '
                       f'fill="{colour}"/>')
            out.append(f'<text x="{left + v * px + 4:.1f}" y="{yy + bar_h - 6}">'
                       f'{label} {v:.2f}</text>')
            tx = left + target * px
            out.append(f'<line x1="{tx:.1f}" y1="{yy - 1}" x2="{tx:.1f}" '
                       f'y2="{yy + bar_h - 2}" stroke="#c53030" stroke-width="2"/>')
        y += len(shown) * bar_h + gap
    out.append(f'<line x1="{left}" y1="56" x2="{left}" y2="{y - gap}" stroke="black"/>')
    out.append(f'<text x="{left}" y="{y + 12}" fill="#c53030">red: the target</text>')
    out.append('</svg>')
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def measure(tarvek, look, scratch, stem, pin, rounds):
    """Medians of alternating rounds of every command on one input."""
    index = f"{stem}.NDX"
    subprocess.run(f"{pin} {tarvek} {stem}", cwd=scratch, shell=True, check=True,
                   stdout=subprocess.DEVNULL)
    index_size = os.path.getsize(os.path.join(scratch, index))
    write = f"dd if=/dev/zero bs=256K count={index_size} iflag=count_bytes status=none"
    data = f"cat {stem}.DAT > /dev/null"
    commands = {
        # name: (command, untimed step before it)
        "fresh": (f"{pin} {tarvek} {stem}", f"rm -f {index}"),
        "rebuild": (f"{pin} {tarvek} {stem}", None),
        "wc -l": (f"{pin} wc -l {stem}.DAT", None),
        "floor_new": (f"{pin} sh -c '{data} && {write} of={stem}.FLOOR'", f"rm -f {stem}.FLOOR"),
        "floor_re": (f"{pin} sh -c '{data} && {write} of={stem}.FLOORTMP && "
                     f"mv {stem}.FLOORTMP {stem}.FLOOR'", None),
        "check": (f"{pin} {look} -c {stem}", None),
    }
    for cmd, before in commands.values():  # warm the cache and the binaries
        timed(cmd, scratch, before)
    times = {k: [] for k in commands}
    for _ in range(rounds):
        # Each round starts with what the last one wrote on the disk.
        run(["sync"])
        for k, (cmd, before) in commands.items():
            times[k].append(timed(cmd, scratch, before))
    os.remove(os.path.join(scratch, f"{stem}.FLOOR"))
    return {k: statistics.median(v) for k, v in times.items()}, \
        peak_kib(commands["rebuild"][0], scratch)


# ---- The reading side ------------------------------------------------------

# Each row: its name, what it is, the command, the references whose medians
# add up to what it is compared with, and the target ratio.
LOOK_KEY_HEAVY = 128 * MIB
DICTIONARY_ENTRIES = 200000


def dictionary(path, entries=DICTIONARY_ENTRIES):
    """A dictionary-like data file: `entries` entries of one key line and two
    to four data lines each, the same bytes every time."""
    if os.path.exists(path):
        return
    state = 12345
    with open(path, "w") as f:
        for i in range(entries):
            state = (state * 6364136223846793005 + 1442695040888963407) % (1 << 64)
            f.write(f":word{i:06d}\n")
            for line in range(2 + state % 3):
                f.write(f"sense {line + 1} of word {i}: a few words of text to read back\n")


def listing_keys(look, stem, scratch):
    out = subprocess.run([look, "-l", stem], cwd=scratch, check=True, capture_output=True).stdout
    return [line.split(b"\t", 1)[1] for line in out.splitlines()]


def look_rows(look, tarvek, scratch):
    """The commands of the reading side's table, with their references."""
    keys = listing_keys(look, "LOOK-KEYS", scratch)
    step = max(1, len(keys) // 10000)
    with open(os.path.join(scratch, "LOOK-KEYS.keys"), "wb") as f:
        f.write(b"".join(k + b"\n" for k in keys[::step][:10000]))
    chosen, covered = frequent_prefixes(keys)
    with open(os.path.join(scratch, "LOOK-KEYS.prefixes"), "wb") as f:
        f.write(b"".join(p + b"\n" for p in chosen))
    prefix_out = os.path.join("/dev/shm" if os.path.isdir("/dev/shm") else scratch,
                              f"tarvek-bench-{os.getpid()}.prefixes")
    shared_out = prefix_out.replace(".prefixes", "-shared.prefixes")
    subprocess.run(f"{look} -p -f LOOK-KEYS.prefixes LOOK-KEYS > {prefix_out}", cwd=scratch, shell=True,
                   check=True)
    last_word = listing_keys(look, "DICT", scratch)[-1].decode()
    missing = "zzzz-no-such-key"
    rows = [
        ("miss", f"a lookup that finds nothing, exact, key-heavy ({len(keys):,} records)",
         f"{look} LOOK-KEYS {missing}", ["wc -l LOOK-KEYS.NDX"], 2.0),
        ("miss -i", "the same with -i", f"{look} -i LOOK-KEYS {missing}", ["wc -l LOOK-KEYS.NDX"], 2.0),
        ("miss -p", "the same with -p", f"{look} -p LOOK-KEYS {missing}", ["wc -l LOOK-KEYS.NDX"], 2.0),
        ("dictionary", f"the last key of a dictionary of {DICTIONARY_ENTRIES:,} entries, "
         "verified and printed", f"{look} DICT {last_word} > /dev/null", ["wc -l DICT.NDX"], 2.0),
        ("-f", f"-f with {min(10000, len(keys)):,} keys found, key-heavy",
         f"{look} -f LOOK-KEYS.keys LOOK-KEYS > /dev/null",
         ["wc -l LOOK-KEYS.NDX", "cat LOOK-KEYS.DAT > /dev/null"], 2.5),
        ("-p -f", f"-p -f with {len(chosen):,} four-byte prefixes matching {covered:,} records",
         f"{look} -p -f LOOK-KEYS.prefixes LOOK-KEYS > /dev/null",
         ["wc -l LOOK-KEYS.NDX", "cat LOOK-KEYS.DAT > /dev/null", f"cat {prefix_out} > /dev/null"], 4.0),
        ("-l", "-l of the key-heavy index, against the build", f"{look} -l LOOK-KEYS > /dev/null",
         [f"{tarvek} LOOK-KEYS"], 1.0),
    ]
    rows += match_rows(look, "LOOK-KEYS", "key-heavy", missing)
    if os.path.exists(os.path.join(scratch, "SHARED-KH.NDX")):
        # The exact lookup, which the block scan settles with the fewest keys
        # offered, beside the rows that have every key offered.
        rows.append(("miss SHARED-KH", "a lookup that finds nothing, exact, gen_dat.py key-heavy",
                     f"{look} SHARED-KH {missing}", ["wc -l SHARED-KH.NDX"], 2.0))
        rows.append(("miss -i SHARED-KH", "the same with -i", f"{look} -i SHARED-KH {missing}",
                     ["wc -l SHARED-KH.NDX"], 2.0))
        rows.append(("miss -p SHARED-KH", "the same with -p", f"{look} -p SHARED-KH {missing}",
                     ["wc -l SHARED-KH.NDX"], 2.0))
        # Its keys repeat: 10,000 of those that stand once, each found once.
        shared = listing_keys(look, "SHARED-KH", scratch)
        seen = {}
        for k in shared:
            seen[k] = seen.get(k, 0) + 1
        single = [k for k in shared if seen[k] == 1]
        step = max(1, len(single) // 10000)
        picked = single[::step][:10000]
        with open(os.path.join(scratch, "SHARED-KH.keys"), "wb") as f:
            f.write(b"".join(k + b"\n" for k in picked))
        rows.append(("-f SHARED-KH", f"-f with {len(picked):,} keys found once each, gen_dat.py "
                     "key-heavy", f"{look} -f SHARED-KH.keys SHARED-KH > /dev/null",
                     ["wc -l SHARED-KH.NDX", "cat SHARED-KH.DAT > /dev/null"], 2.5))
        # Its four-byte prefixes, chosen as for the bench's own input.
        shared_chosen, shared_covered = frequent_prefixes(shared)
        with open(os.path.join(scratch, "SHARED-KH.prefixes"), "wb") as f:
            f.write(b"".join(p + b"\n" for p in shared_chosen))
        subprocess.run(f"{look} -p -f SHARED-KH.prefixes SHARED-KH > {shared_out}", cwd=scratch,
                       shell=True, check=True)
        rows.append(("-p -f SHARED-KH", f"-p -f with {len(shared_chosen):,} four-byte prefixes "
                     f"matching {shared_covered:,} records, gen_dat.py key-heavy",
                     f"{look} -p -f SHARED-KH.prefixes SHARED-KH > /dev/null",
                     ["wc -l SHARED-KH.NDX", "cat SHARED-KH.DAT > /dev/null",
                      f"cat {shared_out} > /dev/null"], 4.0))
        rows += match_rows(look, "SHARED-KH", "gen_dat.py key-heavy", missing)
    return rows, [prefix_out, shared_out]


def frequent_prefixes(keys):
    """Four-byte prefixes, the most frequent first, until they cover a
    quarter of the records; at most 1,000 of them; and the records they
    cover."""
    counts = {}
    for k in keys:
        if len(k) >= 4:
            counts[k[:4]] = counts.get(k[:4], 0) + 1
    chosen, covered = [], 0
    for prefix, n in sorted(counts.items(), key=lambda item: (-item[1], item[0])):
        if covered >= len(keys) // 4 or len(chosen) == 1000:
            break
        chosen.append(prefix)
        covered += n
    return chosen, covered


def match_rows(look, stem, what, missing):
    """Near keys of a key that is not there, and patterns with a literal first
    byte and beginning with a star, against `wc -l` of the index."""
    index = [f"wc -l {stem}.NDX"]
    return [
        (f"-e 1 {stem}", f"-e 1 of a key that is not there, {what}",
         f"{look} -e 1 {stem} {missing} > /dev/null", index, 3.0),
        (f"-e 2 {stem}", "the same with -e 2", f"{look} -e 2 {stem} {missing} > /dev/null", index, 3.0),
        (f"-g ab*cd {stem}", f"-g 'ab*cd', {what}", f"{look} -g {stem} 'ab*cd' > /dev/null", index, 2.0),
        (f"-g *cd* {stem}", f"-g '*cd*', {what}", f"{look} -g {stem} '*cd*' > /dev/null", index, 3.0),
    ]


def shared_key_heavy(scratch, size=128 * MIB):
    """The key-heavy data file of the shared generator, where there is one,
    and its index; False where there is none."""
    gen_dat = os.path.join(os.path.dirname(ROOT), "shared", "bench", "gen_dat.py")
    if not os.path.exists(gen_dat):
        return False
    path = os.path.join(scratch, "SHARED-KH.DAT")
    if not (os.path.exists(path) and os.path.getsize(path) == size):
        run([sys.executable, gen_dat, "--size", str(size), "--mode", "keyheavy", "--seed", "1",
             "--out", path], stdout=subprocess.DEVNULL)
    return True


def look_table(tarvek, look, generator, scratch, rounds):
    """The reading side's rows, every command and its references timed in the
    same alternating rounds; the ratio of medians and its spread over the
    rounds."""
    generate(generator, scratch, "look-keys", "keys", LOOK_KEY_HEAVY)
    run([tarvek, "LOOK-KEYS"], cwd=scratch, stdout=subprocess.DEVNULL)
    dictionary(os.path.join(scratch, "DICT.DAT"))
    run([tarvek, "DICT"], cwd=scratch, stdout=subprocess.DEVNULL)
    if shared_key_heavy(scratch):
        run([tarvek, "SHARED-KH"], cwd=scratch, stdout=subprocess.DEVNULL)
    rows, prefix_outs = look_rows(look, tarvek, scratch)
    commands = sorted({c for _, _, cmd, refs, _ in rows for c in [cmd] + refs})
    for cmd in commands:  # warm the cache and the binaries
        timed_any(cmd, scratch)
    times = {c: [] for c in commands}
    for _ in range(rounds):
        for cmd in commands:
            times[cmd].append(timed_any(cmd, scratch))
    for path in prefix_outs:
        if os.path.exists(path):
            os.remove(path)
    med = {c: statistics.median(v) for c, v in times.items()}
    lines = [f"Reading side, measured {time.strftime('%Y-%m-%d %H:%M')} on {len(cores())} of "
             f"{os.cpu_count()} cores ({platform.machine()}, {platform.system()}), warm page "
             f"cache, median of {rounds} alternating rounds; the spread is the lowest and "
             "highest ratio of one round.", "",
             "| what | tarvek-look | compared with | their time | ratio | spread | target |",
             "|---|---|---|---|---|---|---|"]
    for _, label, cmd, refs, target in rows:
        reference = sum(med[r] for r in refs)
        ratio = med[cmd] / reference
        per_round = [times[cmd][i] / sum(times[r][i] for r in refs) for i in range(rounds)]
        met = "met" if ratio <= target else "not met"
        lines.append(f"| {label} | {med[cmd]:.3f} s | {' + '.join(f'`{short(r)}`' for r in refs)} "
                     f"| {reference:.3f} s | **{ratio:.2f}** | {min(per_round):.2f}–"
                     f"{max(per_round):.2f} | ≤ {target} ×, {met} |")
    return lines


AUDIT_INPUTS = [
    # stem, what it is, how it is made: the bench's generator or gen_dat.py
    ("AUDIT-TEXT", "256 MiB text (bench)", ("generate", "text-lf", 256 * MIB)),
    ("AUDIT-KEYS", "128 MiB key-heavy (bench)", ("generate", "keys", 128 * MIB)),
    ("AUDIT-GTEXT", "256 MiB text (gen_dat.py)", ("gen_dat", [], 256 * MIB)),
    ("AUDIT-GKEYS", "128 MiB key-heavy (gen_dat.py)", ("gen_dat", ["--mode", "keyheavy"],
                                                        128 * MIB)),
]


def audit_table(tarvek, look, generator, scratch, rounds, scale):
    """`tarvek-look -a` and `-c` against a build over the previous index, all on
    this one processor, in alternating rounds: the ratio of medians and the
    spread of the rounds' ratios."""
    gen_dat = os.path.join(os.path.dirname(ROOT), "shared", "bench", "gen_dat.py")
    lines = [f"The audit and the check, measured {time.strftime('%Y-%m-%d %H:%M')} on one of "
             f"{os.cpu_count()} cores ({platform.machine()}, {platform.system()}), warm page "
             f"cache, median of {rounds} alternating rounds; the spread is the lowest and "
             "highest ratio of one round.", "",
             "| input | build | tarvek-look -a | -a / build (≤ 1.0) | spread "
             "| tarvek-look -c | -c / build (≤ 1.0) | spread |", "|---|---|---|---|---|---|---|---|"]
    for stem, label, (how, what, size) in AUDIT_INPUTS:
        size = int(size * scale)
        path = os.path.join(scratch, stem + ".DAT")
        if how == "generate":
            generate(generator, scratch, stem.lower(), what, size)
        elif not os.path.exists(gen_dat):
            continue
        elif not (os.path.exists(path) and os.path.getsize(path) == size):
            run([sys.executable, gen_dat, "--size", str(size), "--seed", "3", *what,
                 "--out", path], stdout=subprocess.DEVNULL)
        commands = {"build": f"{tarvek} {stem}", "audit": f"{look} -a {stem}",
                    "check": f"{look} -c {stem}"}
        for cmd in commands.values():  # warm the cache and the binaries, and write the index
            timed_any(cmd, scratch)
        times = {k: [] for k in commands}
        for _ in range(rounds):
            for k, cmd in commands.items():
                times[k].append(timed_any(cmd, scratch))
        med = {k: statistics.median(v) for k, v in times.items()}
        row = f"| {label} | {med['build']:.3f} s"
        for k in ("audit", "check"):
            per_round = [times[k][i] / times["build"][i] for i in range(rounds)]
            row += (f" | {med[k]:.3f} s | **{med[k] / med['build']:.2f}** "
                    f"| {min(per_round):.2f}–{max(per_round):.2f}")
        lines.append(row + " |")
        print(row + " |", file=sys.stderr)
    return lines


def short(cmd):
    """A command as the table names it: without the build folder."""
    words = cmd.replace(" > /dev/null", "").split()
    named = [os.path.basename(w) if os.sep in w else w for w in words]
    # The prefixes' output is kept in a file named after the process.
    return " ".join(("SHARED-PREFIXES.OUT" if w.endswith("-shared.prefixes") else "PREFIXES.OUT")
                    if w.endswith(".prefixes") and w.startswith("tarvek-bench-") else w
                    for w in named)


def timed_any(cmd, cwd):
    """The time of a command that may end with status 1 (nothing found)."""
    start = time.perf_counter()
    subprocess.run(cmd, cwd=cwd, shell=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start



# The Python rows: one measurement in a fresh /usr/bin/python3 pinned to one
# processor, which prints its figure. The keys are 100,000 records' keys of
# the index picked with a fixed seed; the baseline reads the index into a
# dict of key -> offsets (not timed), then reads each entry with os.pread and
# cuts it at the next key line, confirming nothing.
PYTHON_WORKER = r"""
import os, random, resource, sys, time
what, stem = sys.argv[1], sys.argv[2]


def index_dict():
    data = open(stem + ".NDX", "rb").read()
    width, at, offsets = data[0], 1, {}
    while at < len(data):
        end = data.index(b"\n", at + width)
        key = data[at + width:end].decode("ascii")
        offsets.setdefault(key, []).append(int.from_bytes(data[at:at + width], "little"))
        at = end + 1
    return offsets


def keys_of(offsets):
    keys = sorted(offsets)
    return random.Random(7).choices(keys, k=100000)


def rss():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024


if what == "baseline":
    offsets = index_dict()
    keys = keys_of(offsets)
    fd = os.open(stem + ".DAT", os.O_RDONLY)
    start = time.perf_counter()
    for key in keys:
        entries = []
        for offset in offsets[key]:
            chunk = os.pread(fd, 4096, offset)
            cut = chunk.find(b"\n:")
            entries.append((chunk if cut < 0 else chunk[:cut + 1]).decode("utf-8", "surrogateescape"))
    print(time.perf_counter() - start)
elif what == "lookups":
    import tarvek
    keys = keys_of(index_dict())
    with tarvek.open(stem) as book:
        book.load()
        start = time.perf_counter()
        for key in keys:
            book[key]
        print(time.perf_counter() - start)
elif what == "load":
    import tarvek
    with tarvek.open(stem) as book:
        start = time.perf_counter()
        book.load()
        print(time.perf_counter() - start)
elif what == "miss":
    import tarvek
    start = time.perf_counter()
    with tarvek.open(stem) as book:
        assert book.get("nosuchkey0") is None
    print(time.perf_counter() - start)
elif what == "memory":
    import tarvek
    before = rss()
    book = tarvek.open(stem)
    book.load()
    print(rss() - before)
"""


def python_table(build_dir, scratch, stem, runs, cpu):
    """The rows of the Python package, each of `runs` runs."""
    pin = ["taskset", "-c", str(cpu)]
    env = dict(os.environ, PYTHONPATH=os.path.join(build_dir, "python"))
    tarvek = os.path.join(build_dir, "tarvek")
    look = os.path.join(build_dir, "tarvek-look")

    def worker(what):
        out = subprocess.run(pin + ["/usr/bin/python3", "-c", PYTHON_WORKER, what, stem],
                             cwd=scratch, env=env, check=True, capture_output=True, text=True)
        print(f"python {what}: {out.stdout.strip()}", file=sys.stderr)
        return float(out.stdout.strip())

    def whole(cmd, before=None):
        return timed(" ".join(pin + cmd), scratch, before)

    run(pin + [tarvek, stem], cwd=scratch, stdout=subprocess.DEVNULL)
    index_size = os.path.getsize(os.path.join(scratch, stem + ".NDX"))
    count = int(subprocess.run(f"{look} -l {stem} | wc -l", cwd=scratch, shell=True,
                               check=True, capture_output=True, text=True).stdout)
    rows = {"lookups": [], "baseline": [], "load": [], "build": [], "miss": [], "look": [],
            "memory": []}
    for _ in range(runs):
        rows["baseline"].append(worker("baseline"))
        rows["lookups"].append(worker("lookups"))
        rows["build"].append(whole([tarvek, stem], before=f"rm -f {stem}.NDX"))
        rows["load"].append(worker("load"))
        rows["look"].append(timed_any(" ".join(pin + [look, stem, "nosuchkey0"]), scratch))
        rows["miss"].append(worker("miss"))
        rows["memory"].append(worker("memory"))
    med = {k: statistics.median(v) for k, v in rows.items()}
    limit = index_size + 24 * count + 16 * MIB

    def ratio_row(label, what, against, name, target):
        per = [a / b for a, b in zip(rows[what], rows[against])]
        ratio = med[what] / med[against]
        met = "met" if ratio <= target and max(per) <= target else "not met"
        return (f"| {label} | {med[what]:.3f} s | {name} | {med[against]:.3f} s | **{ratio:.2f}** "
                f"| {min(per):.2f}–{max(per):.2f} | ≤ {target} ×, {met} |")
    lines = [
        f"Measured {time.strftime('%Y-%m-%d %H:%M')} pinned with taskset to processor {cpu} "
        f"({platform.machine()}, {platform.system()}), /usr/bin/python3, {stem}.DAT of "
        f"{os.path.getsize(os.path.join(scratch, stem + '.DAT')) / MIB:g} MiB (key-heavy), "
        f"{count:,} records, index {index_size / MIB:.1f} MiB; medians of {runs} runs.", "",
        "| what | time | against | time | ratio | runs | target |",
        "|---|---|---|---|---|---|---|",
        ratio_row("100,000 exact lookups after `load()`, entries returned", "lookups",
                  "baseline", "dict + `os.pread`", 1.5),
        ratio_row("`load()`", "load", "build", "`tarvek` build, 1 processor", 1.0),
        ratio_row("a lookup that finds nothing, without `load()` (open, `get`, close)", "miss",
                  "look", "`tarvek-look` of the key, a whole process", 1.1),
        f"| memory after `load()` | {med['memory'] / MIB:.1f} MiB | index + 24 B a record + "
        f"16 MiB | {limit / MIB:.1f} MiB | **{med['memory'] / limit:.2f}** "
        f"| {min(rows['memory']) / MIB:.1f}–{max(rows['memory']) / MIB:.1f} MiB "
        f"| ≤ 1 ×, {'met' if max(rows['memory']) <= limit else 'not met'} |",
    ]
    return lines


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=11)
    ap.add_argument("--scratch", default=os.path.join(os.environ.get("TMPDIR", "/tmp"),
                                                      "tarvek-bench"))
    ap.add_argument("--scale", type=float, default=1.0,
                    help="multiply every input size (for a quick run)")
    ap.add_argument("--out", default=os.path.join(HERE, "results"),
                    help="where the table (.md) and the chart (.svg) go")
    ap.add_argument("--look", action="store_true",
                    help="measure the reading side alone (lookups, -f, -p -f, -l)")
    ap.add_argument("--look-out", default=os.path.join(HERE, "results-look"),
                    help="where the reading side's table (.md) goes")
    ap.add_argument("--python", action="store_true",
                    help="measure the Python package on a key-heavy file, on one processor")
    ap.add_argument("--runs", type=int, default=3, help="runs of each Python row")
    ap.add_argument("--size", default="128M", help="of the key-heavy file of --python")
    ap.add_argument("--inputs", help="a folder holding KEYS.DAT for --python, instead of "
                    "making one with ../shared/bench/gen_dat.py")
    ap.add_argument("--python-out", default=os.path.join(HERE, "results-python"),
                    help="where the Python table (.md) goes")
    ap.add_argument("--audit", action="store_true",
                    help="measure tarvek-look -a and -c against a build, on one processor")
    ap.add_argument("--audit-out", default=os.path.join(HERE, "results-audit"),
                    help="where the audit's table (.md) goes")
    args = ap.parse_args()

    allowed = cores()
    if args.python:
        build_dir = os.path.join(args.scratch, "build-python")
        run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
             "-DTARVEK_TESTS=OFF", "-DTARVEK_PYTHON=ON"], stdout=subprocess.DEVNULL)
        run(["cmake", "--build", build_dir, "-j", str(min(4, len(allowed)) or 2), "--target",
             "tarvek", "tarvek-look", "tarvek_python"], stdout=subprocess.DEVNULL)
        folder = args.inputs or args.scratch
        os.makedirs(folder, exist_ok=True)
        data = os.path.join(folder, "KEYS.DAT")
        if not args.inputs and not os.path.exists(data):
            run([sys.executable, os.path.join(ROOT, "..", "shared", "bench", "gen_dat.py"),
                 "--size", args.size, "--seed", "6", "--mode", "keyheavy", "--out", data])
        report = "\n".join(python_table(build_dir, folder, "KEYS", args.runs,
                                        allowed[-1])) + "\n"
        with open(args.python_out + ".md", "w") as f:
            f.write(report)
        print(report)
        return
    if args.audit:
        os.makedirs(args.scratch, exist_ok=True)
        tarvek, look, generator = build(os.path.join(args.scratch, "build"))
        if hasattr(os, "sched_setaffinity"):
            os.sched_setaffinity(0, {allowed[-1]})
        report = "\n".join(audit_table(tarvek, look, generator, args.scratch, args.rounds,
                                       args.scale)) + "\n"
        with open(args.audit_out + ".md", "w") as f:
            f.write(report)
        print(report)
        return
    if args.look:
        os.makedirs(args.scratch, exist_ok=True)
        tarvek, look, generator = build(os.path.join(args.scratch, "build"))
        # The reading side runs on one processor: this one, and what it starts.
        if hasattr(os, "sched_setaffinity"):
            os.sched_setaffinity(0, {allowed[-1]})
        report = "\n".join(look_table(tarvek, look, generator, args.scratch, args.rounds)) + "\n"
        with open(args.look_out + ".md", "w") as f:
            f.write(report)
        print(report)
        return
    if len(allowed) < 4:
        sys.exit("bench: needs four processors to run on")
    # The last four processors this script may use, and the first of those.
    sets = {4: allowed[-4:], 1: allowed[-4:][:1]}
    pins = {p: "taskset -c " + ",".join(str(c) for c in cpus) for p, cpus in sets.items()}

    os.makedirs(args.scratch, exist_ok=True)
    tarvek, look, generator = build(os.path.join(args.scratch, "build"))
    rows = []
    for name, kind, size, label in INPUTS:
        size = int(size * args.scale)
        label = f"{size / MIB:g} MiB {label}"
        path = generate(generator, args.scratch, name, kind, size)
        stem = os.path.basename(path)[:-4]
        for procs in (4, 1):
            med, peak = measure(tarvek, look, args.scratch, stem, pins[procs], args.rounds)
            ratio = {t[0]: med[t[1]] / med[t[2]] for t in TARGETS[procs] if name in t[4]}
            for extra in (("fresh / wc -l", "fresh", "wc -l"),
                          ("fresh / floor_new", "fresh", "floor_new"),
                          ("rebuild / floor_re", "rebuild", "floor_re"),
                          ("-c / rebuild", "check", "rebuild")):
                ratio.setdefault(extra[0], med[extra[1]] / med[extra[2]])
            rows.append({"name": name, "label": label, "procs": procs, "median": med,
                         "ratio": {procs: ratio}, "peak": peak})
            print(f"{label}, {procs} processors: " +
                  ", ".join(f"{k} {v:.3f} s" for k, v in med.items()), file=sys.stderr)

    when = (f"Measured {time.strftime('%Y-%m-%d %H:%M')} pinned with taskset to processors "
            f"{','.join(map(str, sets[4]))} and to {sets[1][0]} of {os.cpu_count()} "
            f"({platform.machine()}, {platform.system()}), warm page cache, medians of "
            f"{args.rounds} alternating rounds.")
    report = "\n".join(table(when, rows) + many_keys_table(f"{pins[4]} {look}", args.scratch,
                                                           args.rounds)) + "\n"
    with open(args.out + ".md", "w") as f:
        f.write(report)
    svg_chart(rows, args.out + ".svg", when.split(" of ")[0])
    # The one-processor rows alone, as the packages install them.
    one = [r for r in rows if r["procs"] == 1]
    with open(args.out + "-one-core.md", "w") as f:
        f.write("\n".join(table(when, one)) + "\n")
    svg_chart(one, args.out + "-one-core.svg", when.split(" of ")[0])
    print(report)


def table(when, rows):
    """The table of `rows` under the line that says when and where."""
    lines = [when, "",
             "| input | processors | fresh build | rebuild | wc -l | floor_new | floor_re "
             "| tarvek-look -c | fresh / wc -l | fresh / floor_new | rebuild / floor_re "
             "| -c / rebuild | targets | peak memory |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        m, q = r["median"], r["ratio"][r["procs"]]
        targets = [t for t in TARGETS[r["procs"]] if r["name"] in t[4]]
        verdicts = [f"{t[0]} ≤ {t[3]}: {'met' if q[t[0]] <= t[3] else 'not met'}"
                    for t in targets] or ["—"]

        def shown(key):
            bold = any(t[0] == key for t in targets)
            return f"**{q[key]:.2f}**" if bold else f"{q[key]:.2f}"
        lines.append(
            f"| {r['label']} | {r['procs']} | {m['fresh']:.3f} s | {m['rebuild']:.3f} s "
            f"| {m['wc -l']:.3f} s | {m['floor_new']:.3f} s | {m['floor_re']:.3f} s "
            f"| {m['check']:.3f} s | {shown('fresh / wc -l')} | {shown('fresh / floor_new')} "
            f"| {shown('rebuild / floor_re')} | {shown('-c / rebuild')} "
            f"| {'; '.join(verdicts)} | {r['peak'] / 1024:.1f} MiB |")
    return lines


if __name__ == "__main__":
    main()
