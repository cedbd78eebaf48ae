"""What the benchmark scripts share: timing one finished process by the kernel's own accounting,
and printing a figure as min / median / max."""
import os
import statistics
import subprocess
import sys
import time
from collections import namedtuple

Run = namedtuple("Run", "wall cpu max_rss_kib out")


def timed(argv, cwd=None, ok=(0,)):
    """Runs argv to its end; its wall and CPU seconds, peak resident KiB and standard output.
    An exit status outside `ok` ends the benchmark with the command's error output."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = proc.stdout.read()
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    proc.stdout.close()
    proc.stderr.close()
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode not in ok:
        sys.exit(f"{argv[0]} failed ({proc.returncode}): {err.decode(errors='replace')}")
    return Run(elapsed, usage.ru_utime + usage.ru_stime, usage.ru_maxrss, out.decode(errors="replace"))


def spread(values):
    return min(values), statistics.median(values), max(values)


def line(label, values, unit, fmt="{:.2f}", width=34):
    lo, mid, hi = spread(values)
    print(f"  {label:<{width}} min {fmt.format(lo)}  median {fmt.format(mid)}  max {fmt.format(hi)} {unit}")


def bench_driver(build):
    """The built benchmark driver of the build folder `build`; ends the benchmark when it is missing."""
    tool = os.path.abspath(os.path.join(build, "tests", "bench", "conversation_bench"))
    if not os.access(tool, os.X_OK):
        sys.exit(f"build {tool} first: cmake --build {build} --target conversation_bench")
    return tool
