#!/usr/bin/env python3
"""Times the conversation backup and restore beside the tools that do the same work, at a heavy
user's scale, and the restore's database merge beside the sqlite3 shell.

Three homes, each backed up by the program beside `zip -6 -r` of the same files, and its archive
restored by the program into an empty folder beside `unzip -q` of the same archive:
  sessions      about 1 GiB of session files (one of 64 MiB, the rest 1 MiB each)
  10,000 files  10,000 session files of about 16 KiB
  2 GiB file    one sparse session file of 2 GiB (the restore must not hold it)
Goals: backup throughput at least 0.9x zip's; restore time at most 1.2x unzip's; peak memory of
backup and restore at most 64 MiB above the program's idle. Memory is the program's own peak
resident size (GNU time's %M after the program's exec), printed beside its idle and the tool's.
Merge: two 100,000-row databases merged by the program beside the sqlite3 shell running the same
INSERT OR IGNORE.

Every figure is reported as min / median / max over the runs. Build first:
  cmake --build build/release --target conversation_bench
then run:  python3 scripts/bench_conversations.py [--build build/release] [--size-mb 1024] [--runs 3]
"""
import argparse
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

import benchlib
from benchlib import line

MIB = 1 << 20
GIB = 1 << 30
MEMORY_ABOVE_IDLE_MIB = 64


def measured(argv, cwd=None):
    """Runs argv under GNU time; (wall seconds, peak resident MiB of argv's own process).

    The peak is taken by /usr/bin/time, a small C program that forks and execs argv: the
    accounting that Python's own wait4 reads would start from the forked interpreter's pages."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as report:
        start = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name, *argv], cwd=cwd,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
        if proc.returncode != 0:
            sys.exit(f"{argv[0]} failed ({proc.returncode}): {proc.stderr.decode(errors='replace')}")
        kib = int(report.read().strip().splitlines()[-1])
    return elapsed, kib / 1024


def warm(folder):
    """Reads every file below folder once, so that the first timed reader does not pay for the
    page cache that the others then find filled."""
    for root, _, names in os.walk(folder):
        for name in names:
            with open(os.path.join(root, name), "rb") as f:
                while f.read(1 << 20):
                    pass


def settle():
    """Writes what earlier steps left in the page cache, so that no run pays for another's."""
    os.sync()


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


def write_sessions(home, sizes, block):
    """One session file per size below sessions/, in dated folders; the bytes written."""
    written = 0
    for n, size in enumerate(sizes):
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
    return written


def home_sessions(home, size_mb, block):
    largest = 64 * MIB
    return write_sessions(home, [largest] + [MIB] * max(0, (size_mb * MIB - largest) // MIB), block)


def home_many_files(home, block):
    return write_sessions(home, [16 * 1024] * 10_000, block)


def home_one_large_file(home, _block):
    folder = os.path.join(home, "sessions", "2025", "01", "01")
    os.makedirs(folder)
    with open(os.path.join(folder, "rollout-large.jsonl"), "wb") as f:
        f.truncate(2 * GIB)  # sparse: the disk holds nothing, every reader sees 2 GiB of zeros
    return 2 * GIB


def make_database(path, first_id, rows, rng):
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE threads(id TEXT PRIMARY KEY, title TEXT, created_at INTEGER, archived INTEGER)")
    db.executemany("INSERT INTO threads VALUES(?,?,?,?)",
                   ((f"thread-{i:08d}", f"title {rng.getrandbits(48):x}", i, i % 2)
                    for i in range(first_id, first_id + rows)))
    db.commit()
    db.close()


def idle_memory(tool, runs):
    """The program's peak when it starts and ends without work: the floor of its memory."""
    return [measured([tool, "idle"])[1] for _ in range(runs)]


def bench_home(tool, work, name, make, block, runs, idle):
    """Backup and restore of one generated home beside zip and unzip; True when the goals hold."""
    case = os.path.join(work, "case")
    shutil.rmtree(case, ignore_errors=True)
    home = os.path.join(case, "home", ".codex")
    print(f"\n[{name}] generating ...", flush=True)
    total = make(home, block)
    warm(home)
    backups = os.path.join(case, "backups")
    restored = os.path.join(case, "restored", ".codex")
    unzipped = os.path.join(case, "unzipped")
    zipped = os.path.join(case, "zip-out.zip")
    ours, zips, ours_mem, zip_mem = [], [], [], []
    back, unz, back_mem, unz_mem = [], [], [], []
    for _ in range(runs):
        shutil.rmtree(backups, ignore_errors=True)
        os.makedirs(backups)
        settle()
        seconds, peak = measured([tool, "backup", home, backups])
        ours.append(total / MIB / seconds)
        ours_mem.append(peak)
        if os.path.exists(zipped):
            os.remove(zipped)
        settle()
        seconds, peak = measured(["zip", "-6", "-r", "-q", zipped, "sessions"], cwd=home)
        zips.append(total / MIB / seconds)
        zip_mem.append(peak)
        os.remove(zipped)

        archive = os.path.join(backups, os.listdir(backups)[0])
        warm(backups)
        shutil.rmtree(os.path.dirname(restored), ignore_errors=True)
        shutil.rmtree(unzipped, ignore_errors=True)
        os.makedirs(restored)
        os.makedirs(unzipped)
        settle()
        seconds, peak = measured([tool, "restore", restored, backups])
        back.append(seconds)
        back_mem.append(peak)
        settle()
        seconds, peak = measured(["unzip", "-q", archive, "-d", unzipped])
        unz.append(seconds)
        unz_mem.append(peak)
        shutil.rmtree(os.path.dirname(restored), ignore_errors=True)
        shutil.rmtree(unzipped, ignore_errors=True)
    shutil.rmtree(case, ignore_errors=True)

    backup_ratio = [a / b for a, b in zip(ours, zips)]
    restore_ratio = [a / b for a, b in zip(back, unz)]
    idle_mid = sorted(idle)[len(idle) // 2]
    print(f"[{name}] {total / MIB:,.0f} MiB in {runs} runs; program idle {idle_mid:.1f} MiB")
    line("backup throughput", ours, "MiB/s")
    line("zip -6 -r throughput", zips, "MiB/s")
    line("backup ratio (goal >= 0.90)", backup_ratio, "x")
    line("backup peak memory", ours_mem, "MiB", "{:.1f}")
    line("zip -6 -r peak memory", zip_mem, "MiB", "{:.1f}")
    line("restore time", back, "s")
    line("unzip -q time", unz, "s")
    line("restore ratio (goal <= 1.20)", restore_ratio, "x")
    line("restore peak memory", back_mem, "MiB", "{:.1f}")
    line("unzip -q peak memory", unz_mem, "MiB", "{:.1f}")
    line(f"backup above idle (goal <= {MEMORY_ABOVE_IDLE_MIB})", [m - idle_mid for m in ours_mem], "MiB", "{:.1f}")
    line(f"restore above idle (goal <= {MEMORY_ABOVE_IDLE_MIB})", [m - idle_mid for m in back_mem], "MiB", "{:.1f}")
    met = (min(backup_ratio) >= 0.9, max(restore_ratio) <= 1.2,
           max(ours_mem) - idle_mid <= MEMORY_ABOVE_IDLE_MIB, max(back_mem) - idle_mid <= MEMORY_ABOVE_IDLE_MIB)
    for label, ok in zip(("backup throughput", "restore time", "backup memory", "restore memory"), met):
        print(f"  {label + ' goal':<34} {'met' if ok else 'NOT met (worst run)'}")
    return all(met)


def bench_merge(tool, work, runs, rng):
    rows = 100_000
    target0 = os.path.join(work, "target.sqlite")
    backup = os.path.join(work, "backup.sqlite")
    print("\n[merge] generating two 100,000-row databases ...", flush=True)
    make_database(target0, 0, rows, rng)
    make_database(backup, rows // 2, rows, rng)  # half the rows are new
    columns = '"id","title","created_at","archived"'
    shell_sql = (f"ATTACH DATABASE '{backup}' AS backupdb; INSERT OR IGNORE INTO main.\"threads\" ({columns}) "
                 f"SELECT {columns} FROM backupdb.\"threads\"; DETACH DATABASE backupdb;")
    ours, shell = [], []
    for _ in range(runs):
        target = os.path.join(work, "merge.sqlite")
        shutil.copyfile(target0, target)
        ours.append(measured([tool, "merge", target, backup])[0])
        shutil.copyfile(target0, target)
        shell.append(measured(["sqlite3", target, shell_sql])[0])
    print(f"[merge] two {rows:,}-row databases in {runs} runs")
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
    for needed in ("zip", "unzip", "sqlite3", "/usr/bin/time"):
        if shutil.which(needed) is None:
            sys.exit(f"{needed} is missing: run scripts/setup.sh")
    rng = random.Random(17)
    work = tempfile.mkdtemp(prefix="conversation-bench-", dir=args.workdir)
    try:
        block = session_text(rng, 8 * MIB)
        idle = idle_memory(tool, max(3, args.runs))
        print(f"program idle peak memory: {' / '.join(f'{m:.1f}' for m in idle)} MiB")
        cases = [(f"sessions ({args.size_mb} MiB)", lambda home, b: home_sessions(home, args.size_mb, b)),
                 ("10,000 files", home_many_files),
                 ("one 2 GiB file", home_one_large_file)]
        ok = all([bench_home(tool, work, name, make, block, args.runs, idle) for name, make in cases])
        bench_merge(tool, work, args.runs, rng)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("\nall goals met" if ok else "\ngoals NOT all met")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
