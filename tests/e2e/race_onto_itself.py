"""Two runs on one file at once, the second started while the first one's new file is
being written: every round must end with the file complete and sorted (under each of
its names), a run that failed must say why, and no new file may stay behind.

Run by hand for the long race (the suite runs a short one from test_rewrite.py):

    /usr/bin/python3 tests/e2e/race_onto_itself.py --binary build/vurn --rounds 20

The Windows build runs under Wine as in the suites, with the environment that ctest
gives them (VURN_EMULATOR and the tools' variables, see tests/wine/WineTests.cmake).

Exit status 0 when every round held; each round is printed."""
import argparse
import os
import random
import subprocess
import sys
import tempfile

from vurn_e2e import WINDOWS, command

SHARING_VIOLATION = 32

# A run: its argument words, whether its standard input is T.TXT, whether its standard
# output goes into OUT.TXT, the line it stops with when the file stayed held, and its
# prompt on the screen.
NAMED = (["/N", "T.TXT", "T.TXT"], False, False, b"Cannot open input file T.TXT 32\r\n", b"")
CON = (["/N", "CON", "T.TXT"], True, False, b"Cannot open input file CON 32\r\n", b"")
READER = (["/N", "T.TXT", "OUT.TXT"], False, False, b"Cannot open input file T.TXT 32\r\n", b"")
STDIN_READER = (["/N"], True, True, b"Cannot open input file stdio 32\r\n", b"Taking input from stdin...\r\n")

# The first run sorts T.TXT onto itself; the second starts while the first one's new
# file is being written. Then: the first run, the second, whether T.TXT has a hard link.
KINDS = {
    "hard link": (NAMED, NAMED, True),             # copy-back over H.TXT's inode
    "rename": (NAMED, NAMED, False),               # new file renamed over T.TXT
    "reader": (NAMED, READER, True),               # reads while the first copies back
    "CON, hard link": (CON, CON, True),            # both read T.TXT as standard input
    "named and CON, hard link": (NAMED, CON, True),
    "standard input reader": (NAMED, STDIN_READER, True),
}


def text_of(count, rnd):
    return b"".join(b"%07d line\r\n" % rnd.randrange(10 ** 7) for _ in range(count))


def start(binary, folder, spec):
    args, from_file, into_file = spec[:3]
    if WINDOWS:   # the files opened by the Windows parent
        return subprocess.Popen(command(args, binary, stdin_path=from_file and os.path.join(folder, "T.TXT"),
                                        stdout_path=into_file and os.path.join(folder, "OUT.TXT")),
                                cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    stdin = open(os.path.join(folder, "T.TXT"), "rb") if from_file else subprocess.DEVNULL
    stdout = open(os.path.join(folder, "OUT.TXT"), "wb") if into_file else subprocess.PIPE
    try:
        return subprocess.Popen(command(args, binary), cwd=folder, stdin=stdin, stdout=stdout,
                                stderr=subprocess.PIPE)
    finally:
        for f in (stdin, stdout):
            if not isinstance(f, int):
                f.close()


def start_when_new_file_reaches(folder, size, first, second, binary):
    """Starts the second run once the first run's new file holds size bytes (or the
    first run ended)."""
    while first.poll() is None:
        news = [n for n in os.listdir(folder) if n.startswith(".vurn-")]
        try:
            if news and os.stat(os.path.join(folder, news[0])).st_size >= size:
                break
        except FileNotFoundError:
            pass
    return start(binary, folder, second)


def one_round(binary, folder, data, want, kind, rnd):
    """Runs one race; gives the list of what went wrong (empty when it held) and the
    two runs' exit codes."""
    first_spec, second_spec, hard_link = KINDS[kind]
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    with open(os.path.join(folder, "T.TXT"), "wb") as f:
        f.write(data)
    if hard_link:
        os.link(os.path.join(folder, "T.TXT"), os.path.join(folder, "H.TXT"))
    first = start(binary, folder, first_spec)
    reader = second_spec in (READER, STDIN_READER)
    low = 0.9 if reader else 0.3   # a reader must meet the copy-back
    second = start_when_new_file_reaches(folder, rnd.uniform(low, 1.0) * len(want), first,
                                         second_spec, binary)
    wrong = []
    for what, p, spec in (("first", first, first_spec), ("second", second, second_spec)):
        out, err = p.communicate(timeout=120)
        held, prompt = spec[3:]
        if not err.startswith(prompt):
            wrong.append("%s run without its prompt: %r" % (what, err[-200:]))
        err = err[len(prompt):]
        if p.returncode == SHARING_VIOLATION:
            said = err
            if spec[2]:
                with open(os.path.join(folder, "OUT.TXT"), "rb") as f:
                    said = f.read()      # the line goes with the output
            if said != held:
                wrong.append("%s run failed without its line: %r" % (what, said))
        elif p.returncode != 0 or err or out:
            wrong.append("%s run: exit %d, %r" % (what, p.returncode, err[-200:]))
    names = ["T.TXT", "H.TXT"] if hard_link else ["T.TXT"]
    if reader and second.returncode == 0:
        names.append("OUT.TXT")
    for name in names:
        with open(os.path.join(folder, name), "rb") as f:
            got = f.read()
        if got != want:
            wrong.append("%s holds %d of %d lines, %s" % (name, got.count(b"\r\n"), want.count(b"\r\n"),
                                                           "sorted" if got == b"".join(sorted(
                                                               got.splitlines(keepends=True))) else "unsorted"))
    left = [n for n in os.listdir(folder) if n.startswith(".vurn-")]
    if left:
        wrong.append("new files left: %r" % left)
    return wrong, (first.returncode, second.returncode)


def race(binary, rounds, count, kinds=tuple(KINDS), seed=7, report=None):
    """rounds races of each kind on a file of count lines; gives the failed rounds."""
    rnd = random.Random(seed)
    data = text_of(count, rnd)
    want = b"".join(sorted(data.splitlines(keepends=True)))
    failed = []
    with tempfile.TemporaryDirectory() as folder:
        for k in range(rounds):
            for kind in kinds:
                wrong, codes = one_round(binary, folder, data, want, kind, rnd)
                if report:
                    report("round %d, %s: exit %d and %d, %s" % ((k + 1, kind) + codes +
                                                                 ("; ".join(wrong) or "held",)))
                if wrong:
                    failed.append((k + 1, kind, wrong))
    return failed


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", default="build/vurn")
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("--lines", type=int, default=819200)
    ap.add_argument("--kind", choices=sorted(KINDS), action="append")
    args = ap.parse_args()
    failed = race(os.path.abspath(args.binary), args.rounds, args.lines, tuple(args.kind or KINDS), report=print)
    print("%d of %d rounds failed" % (len(failed), args.rounds * len(args.kind or KINDS)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
