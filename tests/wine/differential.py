#!/usr/bin/python3
"""Randomised differential runs: the Linux build and the Windows build under Wine on
the same seeded inputs and command lines, compared byte for byte.

Each run makes an input of one shape (random printable lines, duplicates, lines near
and over 255 characters, CR LF / CR / LF / mixed line ends, ^Z inside and as padding,
empty input, blanks and tabs for /W, bytes 80h-FFh, now and then a large one), a set
of switches (/I /D /W /+n /N /F /X /X- and their combinations, the storage mode among
them), and one way to run (file to file, standard input to standard output, a file to
standard output, a file sorted onto itself). Both programs run it in folders of their
own; the exit codes, standard output, standard error and every file left in the
folder must be the same bytes. One figure differs by host and is masked: the sort
time of the report (its digits). A run that outlasts --timeout counts as a difference.

    /usr/bin/python3 tests/wine/differential.py --runs 2000 --seed 1 \\
        --linux-bin build/vurn --exe build-win/vurn.exe

The Windows side runs in one Wine session (tests/wine/session.sh: a fresh prefix and one
persistent wineserver) that this script starts and ends. With --wine none the second
program runs natively: two Linux builds compared, e.g. build/vurn against
build/tests/vurn_onethread. Prints the figures (runs, equal, differ) and the first
differences; --only K runs the K-th run of the seed alone, to look at it again. Exit
status 0 when every run was equal.
"""
import argparse
import os
import random
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SESSION = os.path.join(HERE, "session.sh")
SORT_TIME = re.compile(rb"(Sort time  : )[0-9]+\.[0-9]+( milliseconds\.)")
PRINTABLE = bytes(range(0x20, 0x7F))
HIGH = bytes(range(0x80, 0x100))

# ---------------------------------------------------------------- inputs


def printable(rng, n, lo=0, hi=60):
    return [bytes(rng.choice(PRINTABLE) for _ in range(rng.randint(lo, hi))) for _ in range(n)]


def shape_printable(rng):
    return printable(rng, rng.randint(1, 400))


def shape_duplicates(rng):
    words = printable(rng, rng.randint(1, 8), 0, 12)
    words += [w.swapcase() for w in words if rng.random() < 0.5]
    return [rng.choice(words) for _ in range(rng.randint(1, 600))]


def shape_long(rng):
    def length():
        return rng.choice([rng.randint(250, 260), 254, 255, 256, 300, 511, 1000, rng.randint(0, 20)])
    return [bytes(rng.choice(PRINTABLE) for _ in range(length())) for _ in range(rng.randint(1, 60))]


def shape_blanks(rng):
    out = []
    for _ in range(rng.randint(1, 300)):
        pad = lambda: bytes(rng.choice(b" \t") for _ in range(rng.randint(0, 4)))
        body = b"" if rng.random() < 0.15 else bytes(rng.choice(PRINTABLE) for _ in range(rng.randint(0, 20)))
        out.append(pad() + body + pad())
    return out


def shape_high(rng):
    alphabet = HIGH + b"aAzZ09 "
    return [bytes(rng.choice(alphabet) for _ in range(rng.randint(0, 30))) for _ in range(rng.randint(1, 300))]


def shape_empty(rng):
    return [] if rng.random() < 0.5 else [b""] * rng.randint(1, 5)


def shape_large(rng):
    # Large enough for the sort to use its helper threads and several pointer blocks.
    n = rng.randint(20000, 60000)
    pool = rng.randbytes(n * 24).translate(bytes(0x20 + b % 95 for b in range(256)))
    return [pool[k * 24:k * 24 + rng.randint(0, 24)] for k in range(n)]


SHAPES = [("printable", shape_printable, 20), ("duplicates", shape_duplicates, 15), ("long", shape_long, 15),
          ("blanks", shape_blanks, 15), ("high", shape_high, 15), ("empty", shape_empty, 5),
          ("large", shape_large, 3)]
ENDINGS = [("CR LF", 60), ("CR", 12), ("LF", 12), ("mixed", 16)]


def weighted(rng, table):
    return rng.choices([row[:-1] for row in table], weights=[row[-1] for row in table])[0]


def make_input(rng):
    """The input's bytes and a few words on how it was made."""
    name, make = weighted(rng, SHAPES)
    lines = make(rng)
    (ending,) = weighted(rng, ENDINGS)
    ends = {"CR LF": [b"\r\n"], "CR": [b"\r"], "LF": [b"\n"], "mixed": [b"\r\n", b"\r", b"\n", b"\n\r"]}[ending]
    data = b"".join(line + rng.choice(ends) for line in lines)
    if data and rng.random() < 0.2:
        data = data[:-1]                                  # the last line end cut off
    words = [name, ending]
    if rng.random() < 0.12:
        at = rng.randint(0, len(data))
        data = data[:at] + b"\x1a" + data[at:]
        words.append("^Z inside")
    if rng.random() < 0.1:
        data += b"\x1a" * rng.randint(1, 200)
        words.append("^Z padding")
    return data, " ".join(words)


# ---------------------------------------------------------------- command lines

MODES = ["file to file", "standard input to output", "file to output", "onto itself"]


def make_switches(rng):
    words = []
    for switch in ("/I", "/D", "/W", "/N", "/F"):
        if rng.random() < 0.3:
            words.append(switch.lower() if rng.random() < 0.2 else switch)
    if rng.random() < 0.4:
        words.append("/+%d" % rng.choice([0, 1, 2, 3, 5, 8, 20, 254, 255, 256, 300, 65537]))
    words.append(rng.choice(["", "", "/X", "/X-", "/x-"]))
    words = [w for w in words if w]
    rng.shuffle(words)
    if len(words) > 1 and rng.random() < 0.2:             # two switches in one word
        words[:2] = [words[0] + words[1]]
    return words


def make_run(rng):
    data, shape = make_input(rng)
    switches = make_switches(rng)
    mode = rng.choice(MODES)
    names = {"file to file": ["IN.TXT", "OUT.TXT"], "standard input to output": [],
             "file to output": ["IN.TXT"], "onto itself": ["IN.TXT", rng.choice(["IN.TXT", "in.txt"])]}[mode]
    args = switches + names if rng.random() < 0.7 else names + switches
    return data, shape, mode, args


# ---------------------------------------------------------------- running


def fixed_layout():
    """The words that start Wine without address randomisation where the host allows it:
    Debian's Wine has no preloader, and a randomised start now and then ends 1 at once."""
    words = ["/usr/bin/setarch", "x86_64", "-R"]
    ok = os.path.exists(words[0]) and subprocess.run(words + ["/bin/true"], stderr=subprocess.DEVNULL).returncode == 0
    return words if ok else []


class Program:
    """A program and how to start it: natively, or as a .exe under a Wine loader."""

    def __init__(self, path, wine=None, prefix=None):
        self.path, self.wine, self.prefix = os.path.abspath(path), wine, prefix
        self.launch = fixed_layout() if wine else []

    def command(self, args):
        if not self.wine:
            return [self.path] + args
        return self.launch + [self.wine, self.path] + args

    def env(self):
        env = dict(os.environ)
        if self.wine:
            env.update(WINEPREFIX=self.prefix, WINEDEBUG="-all")
        return env


def one_side(program, folder, data, mode, args, timeout):
    """Runs the program in folder (emptied first); gives what it left behind."""
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    if mode != "standard input to output":
        with open(os.path.join(folder, "IN.TXT"), "wb") as f:
            f.write(data)
    stdin = data if mode == "standard input to output" else b""
    try:
        p = subprocess.run(program.command(args), input=stdin, cwd=folder, env=program.env(),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        rc, out, err = p.returncode, p.stdout, p.stderr
    except subprocess.TimeoutExpired as e:
        rc, out, err = "timeout after %d s" % timeout, e.stdout or b"", e.stderr or b""
    files = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            files[name] = f.read()
    return {"exit code": rc, "standard output": SORT_TIME.sub(rb"\1#.###\2", out),
            "standard error": SORT_TIME.sub(rb"\1#.###\2", err), "files": files}


def first_difference(a, b):
    """Where two byte strings part, shown with a little of each."""
    at = next((k for k in range(min(len(a), len(b))) if a[k] != b[k]), min(len(a), len(b)))
    return "at byte %d of %d/%d: %r / %r" % (at, len(a), len(b), a[max(0, at - 20):at + 40],
                                           b[max(0, at - 20):at + 40])


def differences(a, b):
    found = []
    for what in ("exit code", "standard output", "standard error"):
        if a[what] != b[what]:
            found.append("%s: %s" % (what, first_difference(a[what], b[what]) if isinstance(a[what], bytes) and
                                      isinstance(b[what], bytes) else "%r / %r" % (a[what], b[what])))
    if sorted(a["files"]) != sorted(b["files"]):
        found.append("files: %r / %r" % (sorted(a["files"]), sorted(b["files"])))
    for name in sorted(set(a["files"]) & set(b["files"])):
        if a["files"][name] != b["files"][name]:
            found.append("%s: %s" % (name, first_difference(a["files"][name], b["files"][name])))
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=200)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--linux-bin", default="build/vurn", help="the first program (native)")
    ap.add_argument("--exe", default="build-win/vurn.exe", help="the second program")
    ap.add_argument("--wine", default="/usr/lib/wine/wine64",
                    help="the Wine loader that runs --exe; 'none' runs it natively")
    ap.add_argument("--prefix", help="the Wine prefix to make for the runs (default: beside --exe)")
    ap.add_argument("--timeout", type=int, default=60, help="seconds a run may take")
    ap.add_argument("--show", type=int, default=5, help="differences shown in full")
    ap.add_argument("--only", type=int, help="run the K-th run of the seed alone (from 1)")
    args = ap.parse_args()

    wine = None if args.wine in ("", "none") else args.wine
    prefix = os.path.abspath(args.prefix or os.path.join(os.path.dirname(os.path.abspath(args.exe)),
                                                         "wineprefix-differential"))
    first, second = Program(args.linux_bin), Program(args.exe, wine, prefix)
    for program in (first, second):
        if not os.path.isfile(program.path):
            sys.exit("no such program: %s" % program.path)
    session_env = dict(os.environ, VURN_WINE=wine or "", VURN_WINE_NOBODY="0")
    if wine:
        subprocess.run([SESSION, "start", prefix], env=session_env, check=True)
    figures = {"runs": 0, "equal": 0, "differ": 0}
    shown, began = [], time.monotonic()
    try:
        with tempfile.TemporaryDirectory(prefix="vurn-differential-") as scratch:
            folders = [os.path.join(scratch, side) for side in ("first", "second")]
            for folder in folders:
                os.mkdir(folder)
            rng = random.Random(args.seed)
            for k in range(1, args.runs + 1):
                data, shape, mode, words = make_run(rng)
                if args.only and k != args.only:
                    continue
                a = one_side(first, folders[0], data, mode, words, args.timeout)
                b = one_side(second, folders[1], data, mode, words, args.timeout)
                found = differences(a, b)
                figures["runs"] += 1
                figures["differ" if found else "equal"] += 1
                if found and len(shown) < args.show:
                    shown.append("run %d (seed %d): %s; %s; vurn %s; %d bytes of input\n    %s" % (
                        k, args.seed, shape, mode, " ".join(words), len(data), "\n    ".join(found)))
    finally:
        if wine:
            subprocess.run([SESSION, "stop", prefix], env=session_env)
    print("%s against %s%s, seed %d: %d runs, %d equal, %d differ (%.0f s)" % (
        first.path, second.path, " under " + wine if wine else "", args.seed, figures["runs"],
        figures["equal"], figures["differ"], time.monotonic() - began))
    for text in shown:
        print(text)
    return 1 if figures["differ"] else 0


if __name__ == "__main__":
    sys.exit(main())
