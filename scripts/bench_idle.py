#!/usr/bin/env python3
"""Idle benchmark (not a test): what the program costs while nothing changes.

    bench_idle.py [build folder (default build/release)] [seconds (default 60)] [rounds (default 1)]
                  [settle seconds (default 15)]

Starts, at the same time on the same private Xvfb, the program twice (in test mode with an empty
data folder, and as a user runs it, outside test mode, with a fresh home folder and a /tmp of its
own, so that its single-instance socket is its own and it never hands over to an instance that
already runs on this machine) and a bare WebKitGTK window of our own loading the same page (the
staged Codex page) twice: as it is, and handed one short script every 2 s that delivers three
messages, as the program tells its three pages every 2 s whether their applications run (the floor
of that report, which the program cannot skip); lets them settle (15 s
by default: start-up, the hidden pages, the first balance and runtime rounds), then measures each
one's whole process tree (the program and every process below it: the web page's and network
processes, and helpers that ended meanwhile) over the given seconds: CPU time as a share of one
core, and the proportional set size (PSS) at the end. Running them at once lets the machine's other
load hit all alike. The pointer is parked in a corner of the screen, away from the windows.
Below each subject, its busiest threads (process/thread name, CPU %; threads without a name of
their own carry their process's name).
"""
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
SETTLE_SECONDS = 15
TICKS = os.sysconf("SC_CLK_TCK")


def read_stat(path):
    """(name, the fields after the name) of a process's or thread's stat file; None once it is gone."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return None
    return text[text.find("(") + 1:text.rfind(")")], text[text.rfind(")") + 2:].split()


def children_of():
    """Map of parent pid -> child pids, from /proc."""
    out = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        stat = read_stat(f"/proc/{entry}/stat")
        if stat:
            out.setdefault(int(stat[1][1]), []).append(int(entry))
    return out


def tree(pid):
    kids = children_of()
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(kids.get(p, []))
    return found


def cpu_ticks(pid):
    """(utime + stime of a process, its ended threads included; cutime + cstime, the CPU of its
    children that have ended and been waited for); None once it is gone."""
    stat = read_stat(f"/proc/{pid}/stat")
    if stat is None:
        return None
    fields = stat[1]
    return int(fields[11]) + int(fields[12]), int(fields[13]) + int(fields[14])


def used_ticks(before, pids):
    """CPU ticks a process tree used since `before` (pid -> cpu_ticks): the processes alive now, and
    the ones that ended meanwhile (short-lived helpers), whose whole CPU time their parent in the
    tree took over when it waited for them, less what they had used before."""
    used = 0
    for p in pids:
        now = cpu_ticks(p)
        if now is None:
            continue
        own, reaped = before.get(p) or (0, 0)
        used += (now[0] - own) + (now[1] - reaped)
    for p, ticks in before.items():
        if ticks is not None and p not in pids and cpu_ticks(p) is None:
            used -= ticks[0] + ticks[1]
    return used


def thread_ticks(pid):
    """tid -> (thread name, utime + stime) of a process's live threads."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        stat = read_stat(f"/proc/{pid}/task/{tid}/stat")
        if stat:
            name, fields = stat
            out[int(tid)] = (name, int(fields[11]) + int(fields[12]))
    return out


def busiest_threads(before, pids, seconds, count=6):
    """The `count` threads of `pids` that used the most CPU since `before` (pid -> thread_ticks)."""
    used = []
    for p in pids:
        earlier = before.get(p, {})
        for tid, (name, ticks) in thread_ticks(p).items():
            spent = ticks - earlier.get(tid, (name, 0))[1]
            if spent > 0:
                used.append((spent, f"{name_of(p)}/{name}"))
    used.sort(reverse=True)
    return ", ".join(f"{label} {100.0 * spent / TICKS / seconds:.2f}" for spent, label in used[:count])


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def name_of(pid):
    stat = read_stat(f"/proc/{pid}/stat")
    return stat[0] if stat else "?"


def free_display():
    for n in range(200, 300):
        if not os.path.exists(f"/tmp/.X{n}-lock") and not os.path.exists(f"/tmp/.X11-unix/X{n}"):
            return n
    sys.exit("bench: no free X display number")


def park_pointer(display):
    """Moves the pointer to the screen's corner, so no page under it shows a hover state."""
    import ctypes
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XWarpPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong] + [ctypes.c_int] * 2 + \
        [ctypes.c_uint] * 2 + [ctypes.c_int] * 2
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(f":{display}".encode())
    if not dpy:
        sys.exit("bench: cannot open the display")
    x11.XWarpPointer(dpy, 0, x11.XDefaultRootWindow(dpy), 0, 0, 0, 0, 0, 0)
    x11.XCloseDisplay(dpy)  # flushes the request


def in_private_tmp(argv, private, keep):
    """argv run in a mount namespace of its own whose /tmp is the folder `private`, in which the X
    server's sockets and the folders `keep` (below /tmp) stay where they are. Needs root, or an
    unprivileged user namespace. The command is exec'd: the process started is the program."""
    script = ('set -e; p=$1; shift; n=$1; shift; mkdir -p "$p/.X11-unix"; mount --bind /tmp/.X11-unix "$p/.X11-unix"; '
              'i=0; while [ "$i" -lt "$n" ]; do d=$1; shift; mkdir -p "$p/${d#/tmp/}"; mount --bind "$d" "$p/${d#/tmp/}"; '
              'i=$((i + 1)); done; mount --rbind "$p" /tmp; exec "$@"')
    for folder in keep:
        if not str(folder).startswith("/tmp/"):
            sys.exit(f"bench: {folder} is not below /tmp")
    user = [] if os.geteuid() == 0 else ["--user", "--map-root-user"]
    return (["unshare", "--mount", "--propagation", "private"] + user +
            ["sh", "-c", script, "sh", str(private), str(len(keep))] + [str(k) for k in keep] + list(argv))


def end(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/release")
    if not build.is_absolute():
        build = ROOT / build
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    settle = int(sys.argv[4]) if len(sys.argv) > 4 else SETTLE_SECONDS
    program = build / "src/morvelpro"
    page = build / "frontend/dist/codex/index.html"
    if not program.exists() or not page.exists():
        sys.exit(f"bench: build the program first ({program}, {page})")

    with tempfile.TemporaryDirectory() as work:
        work = pathlib.Path(work)
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "gtk+-3.0", "webkit2gtk-4.1"],
                               check=True, capture_output=True, text=True).stdout.split()
        bare = work / "bare_webview"
        subprocess.run(["g++", "-std=c++20", "-O2", "-o", str(bare), str(ROOT / "scripts/bench/bare_webview.cpp")]
                       + flags, check=True)
        display = free_display()
        xvfb = subprocess.Popen(["Xvfb", f":{display}", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started = []
        started_bus = None
        try:
            for _ in range(200):
                if os.path.exists(f"/tmp/.X11-unix/X{display}"):
                    break
                time.sleep(0.05)
            park_pointer(display)
            # A private session bus, as a desktop session gives its programs: without one, GLib
            # starts a bus through dbus-launch for each process that asks.
            bus_address, bus_pid = subprocess.run(
                ["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1",
                 f"--address=unix:path={work / 'bus'}"],
                check=True, capture_output=True, text=True).stdout.split()
            started_bus = int(bus_pid)
            env = dict(os.environ, DISPLAY=f":{display}", DBUS_SESSION_BUS_ADDRESS=bus_address)
            print(f"idle over {seconds} s after {settle} s of start-up, whole process trees, "
                  f"all running at once; load before: {open('/proc/loadavg').read().split()[:3]}")
            print(f"{'subject':30} {'CPU % of one core':>16} {'PSS MiB':>9}   processes (CPU % each)")
            for r in range(rounds):
                data = work / f"data.{r}"
                data.mkdir()
                home = work / f"home.{r}"
                home.mkdir(mode=0o700)
                private_tmp = work / f"tmp.{r}"
                private_tmp.mkdir()
                private_tmp.chmod(0o1777)
                subjects = {
                    # Test mode arms the built-in self-test, whose run would end the program.
                    "program": subprocess.Popen(
                        [str(program)], env=dict(env, MORVEL_TEST_APPDATA=str(data),
                                                 MORVEL_TEST_SINGLE_INSTANCE_SOCKET=str(data / "si.sock"),
                                                 MORVEL_TEST_NO_SELFTEST_RUN="1"),
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
                    # As a user runs it: outside test mode it also looks for the outside applications'
                    # processes every 2 s. Its home (data, settings, sockets) is a fresh folder, and
                    # its /tmp (where its single-instance socket lies) one of its own.
                    "program, outside test mode": subprocess.Popen(
                        in_private_tmp([str(program)], private_tmp, [work]),
                        env=dict(env, HOME=str(home), XDG_RUNTIME_DIR=str(home)),
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
                    "bare web view, same page": subprocess.Popen(
                        [str(bare), str(page)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
                    "bare web view, told every 2 s": subprocess.Popen(
                        [str(bare), str(page), "--tell-every", "2000"], env=env,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
                }
                started.extend(subjects.values())
                time.sleep(settle)
                before = {}
                threads_before = {}
                for label, proc in subjects.items():
                    before[label] = {p: cpu_ticks(p) for p in tree(proc.pid)}
                    threads_before[label] = {p: thread_ticks(p) for p in before[label]}
                time.sleep(seconds)
                for label, proc in subjects.items():
                    if proc.poll() is not None:
                        print(f"{label:30} ended with status {proc.returncode} before the end of the measurement")
                        continue
                    pids = tree(proc.pid)
                    share = 100.0 * used_ticks(before[label], pids) / TICKS / seconds
                    pss = sum(pss_kib(p) for p in pids) / 1024
                    names = ", ".join(f"{name_of(p)} {100.0 * used_ticks({p: before[label].get(p)}, [p]) / TICKS / seconds:.2f}"
                                      for p in pids)
                    print(f"{label:30} {share:16.2f} {pss:9.0f}   {names}")
                    print(f"{'':30} busiest threads: {busiest_threads(threads_before[label], pids, seconds)}")
                for proc in subjects.values():
                    end(proc)
            print(f"load after: {open('/proc/loadavg').read().split()[:3]}")
        finally:
            for proc in started:
                end(proc)
            if started_bus:
                os.kill(started_bus, signal.SIGTERM)
            end(xvfb)


if __name__ == "__main__":
    main()
