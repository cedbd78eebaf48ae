#!/usr/bin/env python3
"""Times the conversation backup and the restore merge beside the tools that do the same work.

Backup: a generated session folder (about 1 GB by default) archived by the program's backup
beside `zip -6 -r` of the same files; throughput must be at least 0.9x zip's, and peak memory at
most 64 MiB above the largest single file. Merge: two generated 100,000-row databases merged by
the program beside the sqlite3 shell running the same INSERT OR IGNORE.

Every figure is reported as min / median / max over the runs. Build first:
  cmake --build build/release --target conversation_bench
then run:  python3 scripts/bench_conversations.py [--build build/release] [--size-mb 1024] [--runs 3]
"""
import argparse
import os
import random
import shutil
import sqlite3
import sys
import tempfile

import benchlib
from benchlib import line

MIB = 1 << 20


def timed(argv, cwd=None):
    """Runs argv; returns (seconds, peak resident KiB) of that process alone."""
    run = benchlib.timed(argv, cwd)
    return run.wall, run.max_rss_kib


def session_text(rng, size):
    """JSON lines of session-log shape: compressible like real logs, not trivially."""
    words = [f"w{rng.randrange(5000)}" for _ in range(4096)]
    out, total = [], 0
    while total < size:
        body = " ".join(rng.choice(words) for _ in range(rng.randrange(8, 60)))
        piece = f'{{"type":"message","id":"{rng.getrandbits(64):016x}","text":"{body}"}}\n'
        out.append(piece)
        total += len(piece)
    return "".join(out)[:size].encode()


def make_sessions(home, size_mb, rng):
    """About size_mb MiB below sessions/, one 64 MiB file and the rest 1 MiB each."""
    block = session_text(rng, 8 * MIB)
    largest = 64 * MIB
    written, n = 0, 0
    target = size_mb * MIB
    sizes = [largest] + [MIB] * max(0, (target - largest) // MIB)
    for size in sizes:
        folder = os.path.join(home, "sessions", "2025", f"{n % 12 + 1:02d}", f"{n % 28 + 1:02d}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"rollout-{n:05d}.jsonl"), "wb") as f:
            left, offset = size, (n * 7919) % len(block)
            while left:
                chunk = block[offset:offset + left]
                f.write(chunk)
                left -= len(chunk)
                offset = 0
        written += size
        n += 1
    return written, largest


def make_database(path, first_id, rows, rng):
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE threads(id TEXT PRIMARY KEY, title TEXT, created_at INTEGER, archived INTEGER)")
    db.executemany("INSERT INTO threads VALUES(?,?,?,?)",
                   ((f"thread-{i:08d}", f"title {rng.getrandbits(48):x}", i, i % 2)
                    for i in range(first_id, first_id + rows)))
    db.commit()
    db.close()


def bench_backup(tool, work, size_mb, runs, rng):
    home = os.path.join(work, "home", ".codex")
    print(f"generating {size_mb} MiB of session files ...", flush=True)
    total, largest = make_sessions(home, size_mb, rng)
    backups = os.path.join(work, "backups")
    ours, zips, mem = [], [], []
    for _ in range(runs):
        shutil.rmtree(backups, ignore_errors=True)
        os.makedirs(backups)
        seconds, rss = timed([tool, "backup", home, backups])
        ours.append(total / MIB / seconds)
        mem.append(rss / 1024)
        out = os.path.join(work, "zip-out.zip")
        if os.path.exists(out):
            os.remove(out)
        seconds, _ = timed(["zip", "-6", "-r", "-q", out, "sessions"], cwd=home)
        zips.append(total / MIB / seconds)
    ratio = [a / b for a, b in zip(ours, zips)]
    above = [m - largest / MIB for m in mem]
    print(f"backup of {total / MIB:.0f} MiB in {runs} runs (largest file {largest / MIB:.0f} MiB)")
    line("program throughput", ours, "MiB/s")
    line("zip -6 -r throughput", zips, "MiB/s")
    line("ratio (floor 0.90)", ratio, "x")
    line("program peak memory", mem, "MiB", "{:.1f}")
    line("above largest file (limit 64)", above, "MiB", "{:.1f}")
    return min(ratio) >= 0.9 and max(above) <= 64


def bench_merge(tool, work, runs, rng):
    rows = 100_000
    target0 = os.path.join(work, "target.sqlite")
    backup = os.path.join(work, "backup.sqlite")
    print("generating two 100,000-row databases ...", flush=True)
    make_database(target0, 0, rows, rng)
    make_database(backup, rows // 2, rows, rng)  # half the rows are new
    columns = '"id","title","created_at","archived"'
    shell_sql = (f"ATTACH DATABASE '{backup}' AS backupdb; INSERT OR IGNORE INTO main.\"threads\" ({columns}) "
                 f"SELECT {columns} FROM backupdb.\"threads\"; DETACH DATABASE backupdb;")
    ours, shell = [], []
    for _ in range(runs):
        target = os.path.join(work, "merge.sqlite")
        shutil.copyfile(target0, target)
        ours.append(timed([tool, "merge", target, backup])[0])
        shutil.copyfile(target0, target)
        shell.append(timed(["sqlite3", target, shell_sql])[0])
    print(f"merge of two {rows:,}-row databases in {runs} runs")
    line("program", [s * 1000 for s in ours], "ms", "{:.0f}")
    line("sqlite3 shell", [s * 1000 for s in shell], "ms", "{:.0f}")
    line("time ratio (program / shell)", [a / b for a, b in zip(ours, shell)], "x")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--size-mb", type=int, default=1024)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--workdir", default=None, help="scratch folder (default: a new one in $TMPDIR)")
    args = ap.parse_args()
    tool = benchlib.bench_driver(args.build)
    for needed in ("zip", "sqlite3"):
        if shutil.which(needed) is None:
            sys.exit(f"{needed} is missing: run scripts/setup.sh")
    rng = random.Random(17)
    work = tempfile.mkdtemp(prefix="conversation-bench-", dir=args.workdir)
    try:
        ok = bench_backup(tool, work, args.size_mb, args.runs, rng)
        bench_merge(tool, work, args.runs, rng)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("backup floors met" if ok else "backup floors NOT met")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
