#!/usr/bin/python3
"""The Windows build under Wine beside the Linux build, on the same machine and the same
file of 819200 lines: a figure for a person to read, with no target (Wine is not
Windows) and nothing asserted about time.

    /usr/bin/python3 bench/wine_speed.py --linux-bin build/vurn --exe build-win/vurn.exe

Writes one seeded input (819200 lines of 1 to 80 printable characters, CR LF, as
bench/run's "random"), starts one Wine session (tests/wine/session.sh: a fresh prefix,
one persistent wineserver) and runs each command once untimed (the warm-up, whose
output must be the Linux build's bytes) and then --rounds times, the order rotated by
one each round. The commands: `vurn /N IN OUT` on the default build (the texts in
extended memory) and on the build without an XMS driver whose heap holds the input
(conventional memory, the tests' vurn_noxms), each for Linux and for Windows, and
`vurn.exe /?` under Wine alone, which is what a start under Wine costs. Prints the
median and the fastest wall time of each, and the ratio of the medians. A run that
outlasts --timeout is counted as hung and left out of the figures.
"""
import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
SESSION = os.path.join(ROOT, "tests", "wine", "session.sh")
PRINTABLE = bytes(0x20 + b % 95 for b in range(256))


def fixed_layout():
    """The words that start Wine without address randomisation where the host allows it,
    as the tests start it (tests/wine/session.sh)."""
    words = ["/usr/bin/setarch", "x86_64", "-R"]
    ok = os.path.exists(words[0]) and subprocess.run(words + ["/bin/true"], stderr=subprocess.DEVNULL).returncode == 0
    return words if ok else []


def random_text(seed, count):
    rng = random.Random(seed)
    lengths = [rng.randint(1, 80) for _ in range(count)]
    pool = rng.randbytes(sum(lengths)).translate(PRINTABLE)
    out, at = [], 0
    for n in lengths:
        out.append(pool[at:at + n] + b"\r\n")
        at += n
    return b"".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--linux-bin", default=os.path.join(ROOT, "build", "vurn"))
    ap.add_argument("--exe", default=os.path.join(ROOT, "build-win", "vurn.exe"))
    ap.add_argument("--linux-conv-bin", default=os.path.join(ROOT, "build", "tests", "vurn_noxms"))
    ap.add_argument("--exe-conv", default=os.path.join(ROOT, "build-win", "tests", "vurn_noxms.exe"))
    ap.add_argument("--wine", default="/usr/lib/wine/wine64", help="the Wine loader")
    ap.add_argument("--prefix", help="the Wine prefix to make (default: beside --exe)")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--lines", type=int, default=819200)
    ap.add_argument("--seed", type=int, default=1990)
    ap.add_argument("--timeout", type=int, default=120, help="seconds a run may take")
    args = ap.parse_args()

    linux, exe = os.path.abspath(args.linux_bin), os.path.abspath(args.exe)
    linux_conv, exe_conv = os.path.abspath(args.linux_conv_bin), os.path.abspath(args.exe_conv)
    for path in (linux, exe, linux_conv, exe_conv, args.wine):
        if not os.path.isfile(path):
            sys.exit("bench/wine_speed.py: no such program: %s" % path)
    prefix = os.path.abspath(args.prefix or os.path.join(os.path.dirname(exe), "wineprefix-speed"))
    wine_env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
    session_env = dict(os.environ, VURN_WINE=args.wine, VURN_WINE_NOBODY="0")
    wine = fixed_layout() + [args.wine]
    # name, command, output file (None: the output is not kept), environment
    commands = [
        ("linux xms", [linux, "/N", "IN.TXT", "OL.TXT"], "OL.TXT", None),
        ("linux conventional", [linux_conv, "/N", "IN.TXT", "OLC.TXT"], "OLC.TXT", None),
        ("wine xms", wine + [exe, "/N", "IN.TXT", "OW.TXT"], "OW.TXT", wine_env),
        ("wine conventional", wine + [exe_conv, "/N", "IN.TXT", "OWC.TXT"], "OWC.TXT", wine_env),
        ("wine start-up (/?)", wine + [exe, "/?"], None, wine_env),
    ]
    times = {name: [] for name, _, _, _ in commands}
    hung = {name: 0 for name, _, _, _ in commands}

    def once(cmd, env, work):
        began = time.monotonic()
        try:
            p = subprocess.run(cmd, cwd=work, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, timeout=args.timeout)
        except subprocess.TimeoutExpired:
            return None
        if p.returncode != 0:
            sys.exit("bench/wine_speed.py: %s ended with %d: %r" % (" ".join(cmd), p.returncode, p.stderr[-300:]))
        return time.monotonic() - began

    subprocess.run([SESSION, "start", prefix], env=session_env, check=True)
    try:
        with tempfile.TemporaryDirectory(prefix="vurn-wine-speed-") as work:
            with open(os.path.join(work, "IN.TXT"), "wb") as f:
                f.write(random_text(args.seed, args.lines))
            for name, cmd, out, env in commands:          # the warm-up, and the outputs
                if once(cmd, env, work) is None:
                    hung[name] += 1
            outputs = {}
            for name, _, out, _ in commands:
                if out and os.path.exists(os.path.join(work, out)):
                    with open(os.path.join(work, out), "rb") as f:
                        outputs[name] = f.read()
            for name in outputs:
                if outputs[name] != outputs["linux xms"]:
                    sys.exit("bench/wine_speed.py: the output of %s is not the Linux build's" % name)
            for k in range(args.rounds):
                for name, cmd, _, env in commands[k % len(commands):] + commands[:k % len(commands)]:
                    seconds = once(cmd, env, work)
                    if seconds is None:
                        hung[name] += 1
                    else:
                        times[name].append(seconds)
    finally:
        subprocess.run([SESSION, "stop", prefix], env=session_env)

    print("%d lines, %d rounds; wall seconds (no target: Wine is not Windows)" % (args.lines, args.rounds))
    print("%-22s %8s %8s %8s" % ("command", "median", "fastest", "hung"))
    medians = {}
    for name, _, _, _ in commands:
        if times[name]:
            medians[name] = statistics.median(times[name])
            print("%-22s %8.3f %8.3f %8d" % (name, medians[name], min(times[name]), hung[name]))
        else:
            print("%-22s %8s %8s %8d" % (name, "-", "-", hung[name]))
    for mode in ("xms", "conventional"):
        a, b = medians.get("linux " + mode), medians.get("wine " + mode)
        if a and b:
            print("wine/linux, %-12s %.1f times (%.3f s of it the start under Wine)" % (
                mode + ":", b / a, medians.get("wine start-up (/?)", 0.0)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
