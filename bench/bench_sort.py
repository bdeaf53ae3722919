#!/usr/bin/python3
"""Sort benchmark: 819200 seeded lines of 1 to 80 characters sorted by vurn in both
storage modes, with and without /I and /+n, beside LC_ALL=C sort on the same file;
then the cost of the progress marks against /F under a pseudo terminal.

Every case prints the lines written, the wall time, the sort time the program reports,
a CRC of the output and a CRC of its key sequence. The key sequence of a correct sort
is the same whatever the order of equal keys, so it must match sort(1)'s for the case.
Nothing here asserts on time.
"""
import argparse
import fcntl
import os
import pty
import random
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import zlib

SORT_TIME = re.compile(rb"Sort time  : ([0-9.]+) milliseconds")
FOLD = bytes.maketrans(b"abcdefghijklmnopqrstuvwxyz", b"ABCDEFGHIJKLMNOPQRSTUVWXYZ")
PRINTABLE = bytes(0x20 + b % 95 for b in range(256))


def generate(path, count, seed):
    rng = random.Random(seed)
    lengths = [rng.randint(1, 80) for _ in range(count)]
    pool = rng.randbytes(sum(lengths)).translate(PRINTABLE)
    out, at = [], 0
    for n in lengths:
        out.append(pool[at:at + n])
        at += n
    with open(path, "wb") as f:
        f.write(b"\r\n".join(out) + b"\r\n")
    return at + 2 * count


def key_crc(data, column, ignore_case):
    crc = 0
    for line in data.split(b"\r\n")[:-1]:
        k = line[column - 1:] if column > 1 else line
        if ignore_case:
            k = k.translate(FOLD)
        crc = zlib.crc32(k + b"\n", crc)
    return crc


def timed(cmd, cwd, env=None):
    t = time.perf_counter()
    p = subprocess.run(cmd, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return p, (time.perf_counter() - t) * 1000.0


def run_vurn(binary, switches, work):
    p, ms = timed([binary] + switches + ["IN.TXT", "OUT.TXT"], work)
    m = SORT_TIME.search(p.stderr)
    with open(os.path.join(work, "OUT.TXT"), "rb") as f:
        out = f.read()
    return p.returncode, ms, (m.group(1).decode() if m else "-"), out


def run_sort(column, ignore_case, work):
    cmd = ["sort"]
    if ignore_case:
        cmd.append("-f")
    if column > 1:
        cmd += ["-t", "\x01", "-k1.%d" % column]   # no \x01 in the data: the key runs to the line end
    cmd.append("IN.TXT")
    p, ms = timed(cmd, work, dict(os.environ, LC_ALL="C"))
    return p.returncode, ms, p.stdout   # the lines keep their CR: output as vurn's


def pty_run(cmd, cwd):
    """Run with the screen on a pseudo terminal of 80 by 25; the terminal is drained
    (and the cursor-position query answered) while the program runs."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
    seen = bytearray()

    def drain():
        while True:
            try:
                r, _, _ = select.select([master], [], [], 0.2)
            except (OSError, ValueError):
                return
            if not r:
                if proc.poll() is not None:
                    return
                continue
            try:
                chunk = os.read(master, 65536)
            except OSError:
                return
            if not chunk:
                return
            if b"\x1b[6n" in chunk:
                os.write(master, b"\x1b[1;1R")
            seen.extend(chunk)

    t = time.perf_counter()
    proc = subprocess.Popen(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave)
    os.close(slave)
    reader = threading.Thread(target=drain)
    reader.start()
    proc.wait()
    ms = (time.perf_counter() - t) * 1000.0
    reader.join()
    os.close(master)
    m = SORT_TIME.search(bytes(seen))
    return proc.returncode, ms, (float(m.group(1)) if m else None), len(seen)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--lines", type=int, default=819200)
    ap.add_argument("--seed", type=int, default=1990)
    ap.add_argument("--column", type=int, default=5, help="the n of the /+n cases")
    ap.add_argument("--repeat", type=int, default=3, help="runs of each marks/F case")
    ap.add_argument("--marks-only", action="store_true", help="only the marks against /F")
    args = ap.parse_args()
    vurn = os.environ.get("VURN_BIN", "build/vurn")
    noxms = os.environ.get("VURN_NOXMS_BIN", "build/tests/vurn_noxms")
    for b in (vurn, noxms):
        if not os.access(b, os.X_OK):
            sys.exit("bench_sort: no binary %s (set VURN_BIN and VURN_NOXMS_BIN)" % b)

    work = tempfile.mkdtemp(prefix="vurn-bench-")
    try:
        size = generate(os.path.join(work, "IN.TXT"), args.lines, args.seed)
        print("input: %d lines, %d bytes, seed %d" % (args.lines, size, args.seed))
        if not args.marks_only:
            print("%-24s %-10s %8s %10s %12s %10s %10s %s" % (
                "case", "switches", "lines", "wall ms", "sort ms", "out crc", "key crc", "keys as sort(1)"))
        options = [([], 1, False), (["/I"], 1, True), (["/+%d" % args.column], args.column, False),
                   (["/I", "/+%d" % args.column], args.column, True)]
        for switches, column, ic in ([] if args.marks_only else options):
            rc, ms, out = run_sort(column, ic, work)
            ref_keys = key_crc(out, column, ic)
            print("%-24s %-10s %8d %10.1f %12s %10s %10s %s" % (
                "LC_ALL=C sort", " ".join(switches) or "-", out.count(b"\n"), ms, "-",
                "%08x" % zlib.crc32(out), "%08x" % ref_keys, "rc %d" % rc))
            for label, binary, extra in (("vurn conventional", noxms, []), ("vurn XMS", vurn, [])):
                rc, ms, sort_ms, out = run_vurn(binary, extra + switches, work)
                keys = key_crc(out, column, ic)
                print("%-24s %-10s %8d %10.1f %12s %10s %10s %s" % (
                    label, " ".join(switches) or "-", out.count(b"\r\n"), ms, sort_ms,
                    "%08x" % zlib.crc32(out), "%08x" % keys,
                    ("yes" if keys == ref_keys else "NO") + ("" if rc == 0 else " (rc %d)" % rc)))

        if not args.marks_only:
            print()
        print("progress marks against /F on a pseudo terminal (80x25), %d runs each, median:" % args.repeat)
        print("%-24s %-10s %10s %12s %12s" % ("case", "switches", "wall ms", "sort ms", "screen bytes"))
        for label, binary in (("vurn conventional", noxms), ("vurn XMS", vurn)):
            # The two forms take turns, so that a drift of the machine hits both alike.
            runs = {False: [], True: []}
            for _ in range(args.repeat):
                for fast in (False, True):
                    runs[fast].append(pty_run([binary] + (["/F"] if fast else []) + ["IN.TXT", "OUT.TXT"], work))
            medians = {}
            for fast in (False, True):
                rs = sorted(runs[fast], key=lambda r: r[2] if r[2] is not None else r[1])
                rc, ms, sort_ms, nbytes = rs[len(rs) // 2]
                medians[fast] = sort_ms
                print("%-24s %-10s %10.1f %12s %12d%s" % (
                    label, "/F" if fast else "marks", ms,
                    "%.3f" % sort_ms if sort_ms is not None else "-", nbytes,
                    "" if all(r[0] == 0 for r in runs[fast]) else " (a run failed)"))
            if medians.get(False) and medians.get(True):
                print("%-24s marks cost %+.1f%% of the /F sort time" % (
                    label, (medians[False] - medians[True]) / medians[True] * 100.0))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
