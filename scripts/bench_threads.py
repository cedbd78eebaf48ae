#!/usr/bin/env python3
"""Times the thread context usage query on a generated folder of session logs beside the tools
that do the least the same answer needs.

The folder holds 10,000 session logs (192 KiB each by default, about 1.9 GB) in Codex's layout,
sessions/YYYY/MM/DD/rollout-...-<thread id>.jsonl plus a few archived ones. Three cases:

- a known thread id: the walk finds the thread's files by name and reads only its newest;
  floor: `find` listing the files whose names hold the id;
- an unknown id while the newest log answers: every log's time is read once to find the newest,
  and only that one is opened; floor: `find -printf '%T@ %p'` (the walk and one status per file);
- an unknown id while no log has a usage line: every log's tail is read, each once; floor:
  `grep -rlF context_window` over the same files (it reads the same bytes).

Each figure is min / median / max over the runs, with the ratio to its floor run by run. Build
first:  cmake --build build/release --target conversation_bench
then run: python3 scripts/bench_threads.py [--build build/release] [--files 10000] [--file-kb 192] [--runs 5]
"""
import argparse
import os
import random
import shutil
import sys
import tempfile
import time
import uuid

import benchlib


def line(label, values, unit, fmt="{:.3f}"):
    benchlib.line(label, values, unit, fmt, width=40)


def log_text(rng, size):
    """Session-log lines without any usage: messages and tool calls of about the real shape."""
    words = [f"w{rng.randrange(5000)}" for _ in range(2048)]
    out, total = [], 0
    while total < size:
        body = " ".join(rng.choice(words) for _ in range(rng.randrange(8, 80)))
        piece = ('{"timestamp":"2025-06-01T10:00:00.000Z","type":"response_item","payload":'
                 f'{{"type":"message","role":"assistant","content":[{{"type":"output_text","text":"{body}"}}]}}}}\n')
        out.append(piece)
        total += len(piece)
    return "".join(out)[:size].rsplit("\n", 1)[0] + "\n"


USAGE = ('{"timestamp":"2025-06-01T10:00:01.000Z","type":"event_msg","payload":{"type":"token_count","info":'
         '{"total_token_usage":{"total_tokens":91234},"last_token_usage":{"total_tokens":45678},'
         '"model_context_window":272000}}}\n')


def make_home(home, files, size, rng):
    block = log_text(rng, 4 << 20)
    paths = []
    base = time.time() - 3600
    for n in range(files):
        thread = str(uuid.UUID(int=rng.getrandbits(128), version=4))
        if n % 50 == 49:
            folder = os.path.join(home, "archived_sessions")
        else:
            folder = os.path.join(home, "sessions", "2025", f"{n % 12 + 1:02d}", f"{n % 28 + 1:02d}")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, f"rollout-2025-06-01T10-00-00-{thread}.jsonl")
        start = (n * 7919) % (len(block) - size)
        text = block[start:start + size]
        text = text[text.index("\n") + 1:text.rindex("\n") + 1]  # whole lines only
        with open(path, "w") as f:
            f.write(text)
        when = base + rng.random() * 3000
        os.utime(path, (when, when))
        paths.append((path, thread))
    return paths


def compare(label, ours, floor, runs, cwd):
    wall_a, wall_b, cpu_a, cpu_b = [], [], [], []
    answer = None
    for _ in range(runs):  # in turn, so a drift of the machine's speed hits both
        run = benchlib.timed(ours, cwd)
        wall_a.append(run.wall)
        cpu_a.append(run.cpu)
        answer = run.out.strip()
        run = benchlib.timed(floor, cwd, ok=(0, 1))  # grep answers 1 when nothing matched
        wall_b.append(run.wall)
        cpu_b.append(run.cpu)
    print(f"{label}: {answer}")
    line("program wall", [s * 1000 for s in wall_a], "ms", "{:.1f}")
    line("program cpu", [s * 1000 for s in cpu_a], "ms", "{:.1f}")
    line("floor wall: " + " ".join(floor)[:28], [s * 1000 for s in wall_b], "ms", "{:.1f}")
    line("floor cpu", [s * 1000 for s in cpu_b], "ms", "{:.1f}")
    line("wall ratio (program / floor)", [x / y for x, y in zip(wall_a, wall_b)], "x", "{:.2f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--files", type=int, default=10000)
    ap.add_argument("--file-kb", type=int, default=192)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--workdir", default=None, help="scratch folder (default: a new one in $TMPDIR)")
    args = ap.parse_args()
    tool = benchlib.bench_driver(args.build)
    rng = random.Random(23)
    work = tempfile.mkdtemp(prefix="thread-bench-", dir=args.workdir)
    try:
        home = os.path.join(work, ".codex")
        print(f"generating {args.files} session logs of {args.file_kb} KiB ...", flush=True)
        paths = make_home(home, args.files, args.file_kb << 10, rng)
        trees = ["sessions", "archived_sessions"]
        # Read once so every case starts from the page cache, as the tools do.
        benchlib.timed(["grep", "-rlF", "context_window"] + trees, home, ok=(0, 1))
        unknown = "ffffffff-ffff-4fff-bfff-ffffffffffff"
        compare(f"unknown id, no usage line in any of {args.files} logs",
                [tool, "usage", home, unknown], ["grep", "-rlF", "context_window"] + trees, args.runs, home)

        # The newest log and one older thread get a usage line.
        newest, _ = paths[len(paths) // 2]
        with open(newest, "a") as f:
            f.write(USAGE)
        now = time.time()
        os.utime(newest, (now, now))
        known_path, known = paths[len(paths) // 3]
        with open(known_path, "a") as f:
            f.write(USAGE)
        compare("unknown id, the newest log answers",
                [tool, "usage", home, unknown], ["find"] + trees + ["-name", "*.jsonl", "-printf", "%T@ %p\n"],
                args.runs, home)
        compare("known id", [tool, "usage", home, known], ["find"] + trees + ["-name", f"*{known}*"], args.runs, home)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
