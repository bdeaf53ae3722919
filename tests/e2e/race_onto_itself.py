"""Two runs on one file at once, the second started while the first one's new file is
being written: every round must end with the file complete and sorted (under each of
its names), a run that failed must say why, and no new file may stay behind.

Run by hand for the long race (the suite runs a short one from test_rewrite.py):

    /usr/bin/python3 tests/e2e/race_onto_itself.py --binary build/vurn --rounds 20

Exit status 0 when every round held; each round is printed."""
import argparse
import os
import random
import subprocess
import sys
import tempfile

SHARING_VIOLATION = 32

# What the second run does while the first sorts T.TXT onto itself.
KINDS = {
    "hard link": (["/N", "T.TXT", "T.TXT"], True),     # copy-back over H.TXT's inode
    "rename": (["/N", "T.TXT", "T.TXT"], False),       # new file renamed over T.TXT
    "reader": (["/N", "T.TXT", "OUT.TXT"], True),      # reads while the first copies back
}


def text_of(count, rnd):
    return b"".join(b"%07d line\r\n" % rnd.randrange(10 ** 7) for _ in range(count))


def start_when_new_file_reaches(folder, size, first, second_args, binary):
    """Starts the second run once the first run's new file holds size bytes (or the
    first run ended)."""
    while first.poll() is None:
        news = [n for n in os.listdir(folder) if n.startswith(".vurn-")]
        try:
            if news and os.stat(os.path.join(folder, news[0])).st_size >= size:
                break
        except FileNotFoundError:
            pass
    return subprocess.Popen([binary] + second_args, cwd=folder, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def one_round(binary, folder, data, want, kind, rnd):
    """Runs one race; gives the list of what went wrong (empty when it held) and the
    two runs' exit codes."""
    second_args, hard_link = KINDS[kind]
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    with open(os.path.join(folder, "T.TXT"), "wb") as f:
        f.write(data)
    if hard_link:
        os.link(os.path.join(folder, "T.TXT"), os.path.join(folder, "H.TXT"))
    first = subprocess.Popen([binary, "/N", "T.TXT", "T.TXT"], cwd=folder, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    low = 0.9 if kind == "reader" else 0.3   # a reader must meet the copy-back
    second = start_when_new_file_reaches(folder, rnd.uniform(low, 1.0) * len(want), first,
                                         second_args, binary)
    wrong = []
    for what, p in (("first", first), ("second", second)):
        out, err = p.communicate(timeout=120)
        if p.returncode == SHARING_VIOLATION:
            if err != b"Cannot open input file T.TXT 32\r\n":
                wrong.append("%s run failed without its line: %r" % (what, err))
        elif p.returncode != 0 or err or out:
            wrong.append("%s run: exit %d, %r" % (what, p.returncode, err[-200:]))
    names = ["T.TXT", "H.TXT"] if hard_link else ["T.TXT"]
    if kind == "reader" and second.returncode == 0:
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
    failed = race(args.binary, args.rounds, args.lines, tuple(args.kind or KINDS), report=print)
    print("%d of %d rounds failed" % (len(failed), args.rounds * len(args.kind or KINDS)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
