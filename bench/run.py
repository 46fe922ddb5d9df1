#!/usr/bin/env python3
"""Measures tarvek against wc -l, cat and grep -b on generated inputs.

Builds tarvek and the input generator in Release, writes the inputs to a
scratch folder (never into the repository), warms the page cache, then times
every command on every input in alternating rounds and reports medians, the
ratio of tarvek's median to that of `wc -l` and to the floor (reading the
data with cat plus writing a file of the index's size), and tarvek's peak
resident memory. Writes bench/results.md and bench/results.svg beside this
script, or OUT.md and OUT.svg.

Every command runs on the processors this script may use, so that
`taskset -c 11-14 python3 bench/run.py` measures on four of them, and
`taskset -c 11 python3 bench/run.py --out bench/results-one-core` on one.

    python3 bench/run.py [--rounds N] [--scratch DIR] [--scale F] [--out PATH]

With --look it measures the reading side alone (lookups, many keys, prefixes
and the listing against `wc -l` of the index and `cat` of the data, in the
same rounds) and writes bench/results-look.md, or LOOK-OUT.md:

    taskset -c 11 python3 bench/run.py --look [--rounds N] [--look-out PATH]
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
GIB = 1 << 30
MIB = 1 << 20

INPUTS = [
    # name, generator kind, size, what it is
    ("text-lf", "text-lf", GIB, "1 GiB text, LF"),
    ("text-crlf", "text-crlf", GIB, "1 GiB text, CR LF + Ctrl-Z"),
    ("text-short", "text-short", GIB, "1 GiB text, short entries"),
    ("keys", "keys", 256 * MIB, "256 MiB key-heavy"),
]
# Each input's target: the largest ratio of tarvek's time to that of a
# reference, "wc -l" or "floor".
TARGETS = {"text-lf": ("wc -l", 1.2), "text-crlf": ("wc -l", 1.2),
           "text-short": ("wc -l", 1.2), "keys": ("floor", 2.0)}
LOOK_TARGETS = {"list": 1.0, "check": 1.15}


def cores():
    """The processors this process may run on."""
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


def run(cmd, **kw):
    subprocess.run(cmd, check=True, **kw)


def build(build_dir):
    run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
         "-DTARVEK_TESTS=OFF"], stdout=subprocess.DEVNULL)
    run(["cmake", "--build", build_dir, "-j", str(cores() or 2),
         "--target", "tarvek", "tarvek-look", "tarvek_generate"], stdout=subprocess.DEVNULL)
    return (os.path.join(build_dir, "tarvek"), os.path.join(build_dir, "tarvek-look"),
            os.path.join(build_dir, "tarvek_generate"))


def generate(generator, scratch, name, kind, size):
    path = os.path.join(scratch, name.upper() + ".DAT")
    expected = size + (1 if kind == "text-crlf" else 0)
    if not (os.path.exists(path) and os.path.getsize(path) == expected):
        run([generator, kind, str(size), path])
    return path


def timed(cmd, cwd):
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
    listing = subprocess.Popen([look, "-l", "KEYS"], cwd=scratch, stdout=subprocess.PIPE)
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
    """A horizontal bar chart of tarvek's time against wc -l and the floor."""
    width, bar_h, gap, left = 760, 18, 16, 200
    bars = (("wc -l", "tarvek / wc -l", "#2b6cb0"), ("floor", "tarvek / floor", "#dd6b20"),
            ("floor over wc", "floor / wc -l", "#a0aec0"))
    scale_max = max(3.0, max(max(r["ratio"][k] for k, _, _ in bars) for r in rows))
    px = (width - left - 130) / scale_max
    height = 60 + len(rows) * (len(bars) * bar_h + gap) + 30
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'font-family="sans-serif" font-size="12">',
           f'<rect width="{width}" height="{height}" fill="white"/>',
           '<text x="10" y="20" font-size="14">tarvek\'s time as a multiple of wc -l and of the '
           'floor (lower is better)</text>',
           f'<text x="10" y="38" fill="#4a5568">{caption}</text>']
    y = 56
    for r in rows:
        out.append(f'<text x="10" y="{y + bar_h + 4}">{r["label"]}</text>')
        reference, target = TARGETS[r["name"]]
        for i, (key, label, colour) in enumerate(bars):
            v = r["ratio"][key]
            yy = y + i * bar_h
            out.append(f'<rect x="{left}" y="{yy}" width="{v * px:.1f}" height="{bar_h - 3}" '
                       f'fill="{colour}"/>')
            out.append(f'<text x="{left + v * px + 4:.1f}" y="{yy + bar_h - 6}">'
                       f'{label} {v:.2f}</text>')
            if key == reference:
                tx = left + target * px
                out.append(f'<line x1="{tx:.1f}" y1="{yy - 1}" x2="{tx:.1f}" '
                           f'y2="{yy + bar_h - 2}" stroke="#c53030" stroke-width="2"/>')
        y += len(bars) * bar_h + gap
    out.append(f'<line x1="{left}" y1="56" x2="{left}" y2="{y - gap}" stroke="black"/>')
    out.append(f'<text x="{left}" y="{y + 12}" fill="#c53030">red: the target for that '
               f'input</text>')
    out.append('</svg>')
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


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
    # Four-byte prefixes, the most frequent first, until they cover a
    # quarter of the records; at most 1,000 of them.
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
    with open(os.path.join(scratch, "LOOK-KEYS.prefixes"), "wb") as f:
        f.write(b"".join(p + b"\n" for p in chosen))
    prefix_out = os.path.join("/dev/shm" if os.path.isdir("/dev/shm") else scratch,
                              f"tarvek-bench-{os.getpid()}.prefixes")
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
    return rows, prefix_out


def look_table(tarvek, look, generator, scratch, rounds):
    """The reading side's rows, every command and its references timed in the
    same alternating rounds; the ratio of medians and its spread over the
    rounds."""
    generate(generator, scratch, "look-keys", "keys", LOOK_KEY_HEAVY)
    run([tarvek, "LOOK-KEYS"], cwd=scratch, stdout=subprocess.DEVNULL)
    dictionary(os.path.join(scratch, "DICT.DAT"))
    run([tarvek, "DICT"], cwd=scratch, stdout=subprocess.DEVNULL)
    rows, prefix_out = look_rows(look, tarvek, scratch)
    commands = sorted({c for _, _, cmd, refs, _ in rows for c in [cmd] + refs})
    for cmd in commands:  # warm the cache and the binaries
        timed_any(cmd, scratch)
    times = {c: [] for c in commands}
    for _ in range(rounds):
        for cmd in commands:
            times[cmd].append(timed_any(cmd, scratch))
    os.remove(prefix_out)
    med = {c: statistics.median(v) for c, v in times.items()}
    lines = [f"Reading side, measured {time.strftime('%Y-%m-%d %H:%M')} on {cores()} of "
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


def short(cmd):
    """A command as the table names it: without the build folder."""
    words = cmd.replace(" > /dev/null", "").split()
    named = [os.path.basename(w) if os.sep in w else w for w in words]
    # The prefixes' output is kept in a file named after the process.
    return " ".join("PREFIXES.OUT" if w.endswith(".prefixes") and w.startswith("tarvek-bench-")
                    else w for w in named)


def timed_any(cmd, cwd):
    """The time of a command that may end with status 1 (nothing found)."""
    start = time.perf_counter()
    subprocess.run(cmd, cwd=cwd, shell=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start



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
    args = ap.parse_args()

    os.makedirs(args.scratch, exist_ok=True)
    tarvek, look, generator = build(os.path.join(args.scratch, "build"))
    if args.look:
        report = "\n".join(look_table(tarvek, look, generator, args.scratch, args.rounds)) + "\n"
        with open(args.look_out + ".md", "w") as f:
            f.write(report)
        print(report)
        return
    rows = []
    for name, kind, size, label in INPUTS:
        size = int(size * args.scale)
        path = generate(generator, args.scratch, name, kind, size)
        stem = os.path.basename(path)[:-4]
        # grep's output goes to memory where it can (to /dev/null grep would
        # stop at the first match): a file of it on the disk would still be
        # going there while the next command runs.
        grep_out = os.path.join("/dev/shm" if os.path.isdir("/dev/shm") else args.scratch,
                                f"tarvek-bench-{os.getpid()}-{stem}.grep")
        commands = {
            "tarvek": f"{tarvek} {stem}",
            "wc -l": f"wc -l {stem}.DAT",
            "cat": f"cat {stem}.DAT > /dev/null",
        }
        grep = f"LC_ALL=C grep -b '^:' {stem}.DAT > {grep_out}"
        for cmd in list(commands.values()) + [grep]:  # warm the cache and the binaries
            timed(cmd, args.scratch)
        # Writing alone: a file of the index's size, in the writer's 256 KiB
        # writes, over the one of the round before, as tarvek's index is.
        index_size = os.path.getsize(os.path.join(args.scratch, stem + ".NDX"))
        floor_out = os.path.join(args.scratch, stem + ".FLOOR")
        commands["write floor"] = (f"dd if=/dev/zero of={floor_out} bs=256K count={index_size} "
                                  "iflag=count_bytes status=none")
        timed(commands["write floor"], args.scratch)
        times = {k: [] for k in commands}
        for _ in range(args.rounds):
            # Each round starts with what the last one wrote on the disk.
            run(["sync"])
            for k, cmd in commands.items():
                times[k].append(timed(cmd, args.scratch))
        med = {k: statistics.median(v) for k, v in times.items()}
        # grep -b, for comparison, in rounds of its own: it keeps the
        # processor and the memory busy long enough to slow what follows.
        med["grep -b"] = statistics.median(timed(grep, args.scratch) for _ in range(args.rounds))
        # The floor: reading the data and writing the index, each alone.
        med["floor"] = med["cat"] + med["write floor"]
        rows.append({
            "name": name, "label": label, "median": med,
            "ratio": {"wc -l": med["tarvek"] / med["wc -l"],
                      "floor": med["tarvek"] / med["floor"],
                      "grep -b": med["grep -b"] / med["wc -l"],
                      "floor over wc": med["floor"] / med["wc -l"]},
            "peak": peak_kib(commands["tarvek"], args.scratch),
        })
        os.remove(grep_out)
        os.remove(floor_out)
        print(f"{label}: " + ", ".join(f"{k} {med[k]:.3f} s" for k in med), file=sys.stderr)

    # Constant memory: the peak for a 64 MiB file beside the 1 GiB one.
    small = os.path.join(args.scratch, "SMALL.DAT")
    with open(rows and os.path.join(args.scratch, "TEXT-LF.DAT"), "rb") as src, \
            open(small, "wb") as dst:
        dst.write(src.read(64 * MIB))
    small_peak = peak_kib(f"{tarvek} SMALL", args.scratch)

    when = (f"Measured {time.strftime('%Y-%m-%d %H:%M')} on {cores()} of {os.cpu_count()} "
            f"cores ({platform.machine()}, {platform.system()}), warm page cache, median of "
            f"{args.rounds} alternating rounds.")
    lines = [
        when, "",
        "| input | tarvek | wc -l | cat | writing the index alone | floor (cat + writing) "
        "| grep -b | tarvek / wc -l | tarvek / floor | target | tarvek peak memory |",
        "|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        m, q = r["median"], r["ratio"]
        reference, target = TARGETS[r["name"]]
        shown = {k: f"{q[k]:.2f}" for k in ("wc -l", "floor")}
        shown[reference] = f"**{shown[reference]}**"
        met = "met" if q[reference] <= target else "not met"
        lines.append(
            f"| {r['label']} | {m['tarvek']:.3f} s | {m['wc -l']:.3f} s | {m['cat']:.3f} s "
            f"| {m['write floor']:.3f} s | {m['floor']:.3f} s | {m['grep -b']:.3f} s "
            f"| {shown['wc -l']} | {shown['floor']} | ≤ {target} × {reference}, {met} "
            f"| {r['peak'] / 1024:.1f} MiB |")
    lines.append("")
    lines.append(f"Peak memory on a 64 MiB slice of the LF text: {small_peak / 1024:.1f} MiB.")
    # Reading an index back: listing it and checking it against its data.
    lines += ["", "| input | tarvek (build) | tarvek-look -l | tarvek-look -c "
              f"| -l / build (target ≤ {LOOK_TARGETS['list']}) "
              f"| -c / build (target ≤ {LOOK_TARGETS['check']}) |",
              "|---|---|---|---|---|---|"]
    for name, _, _, label in INPUTS:
        stem = name.upper()
        commands = {"build": f"{tarvek} {stem}", "list": f"{look} -l {stem} > /dev/null",
                    "check": f"{look} -c {stem}"}
        times = {k: [] for k in commands}
        for _ in range(args.rounds):
            run(["sync"])
            for k, cmd in commands.items():
                times[k].append(timed(cmd, args.scratch))
        med = {k: statistics.median(v) for k, v in times.items()}
        lines.append(f"| {label} | {med['build']:.3f} s | {med['list']:.3f} s "
                     f"| {med['check']:.3f} s | {med['list'] / med['build']:.2f} "
                     f"| {med['check'] / med['build']:.2f} |")
    lines += many_keys_table(look, args.scratch, args.rounds)
    report = "\n".join(lines) + "\n"
    with open(args.out + ".md", "w") as f:
        f.write(report)
    svg_chart(rows, args.out + ".svg", when.split(", warm")[0])
    print(report)


if __name__ == "__main__":
    main()
