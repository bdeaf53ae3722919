"""The sort on several threads: byte for byte the output of the one-thread machine
under every option; a break while the threads are at work, or while the terminal's
output is stopped, ends the run as a break always does; and a thread, memory or
stack that the host will not give ends in a sorted file or the design's message."""
import os
import random
import resource
import shutil
import signal
import subprocess
import time
import unittest

from vurn_e2e import (BREAK_END, SANITIZED, VURN, VURN_NOXMS, VURN_ONETHREAD, PtyRun, TempDirTest, command,
                      dos_text, quicksort, run, start_run, wine_skip, worst_case_lines)


def generated(count, seed, head=b""):
    rnd = random.Random(seed)
    alphabet = b"aAbBzZ [_`{~\t09\x80\xe9"
    out = []
    for _ in range(count):
        n = rnd.randint(0, 14)
        out.append(head + bytes(rnd.choice(alphabet) for _ in range(n)))
    return b"".join(s + b"\r\n" for s in out)


class SameOutputOnAnyThreads(TempDirTest):
    def test_every_option_both_modes(self):
        # Large enough for parts of a partition to go to other threads; rich in ties.
        self.write("IN.TXT", generated(20000, 5))
        options = [[], ["/I"], ["/+3"], ["/D"], ["/W"], ["/I", "/+2", "/D"], ["/W", "/I", "/+4"]]
        for opts in options:
            with self.subTest(opts=opts):
                outs = []
                for binary in (VURN_ONETHREAD, VURN, VURN_NOXMS):
                    r = run(["/N", "/F"] + opts + ["IN.TXT", "OUT.TXT"], cwd=self.dir, binary=binary)
                    self.assertEqual(r.rc, 0, r)
                    outs.append(self.read("OUT.TXT"))
                self.assertEqual(outs[0], outs[1])
                self.assertEqual(outs[0], outs[2])


def thread_names(pid):
    """The names of the process's threads (the program names its helpers)."""
    names = []
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return names
    for tid in tasks:
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


def task_field(pid, tid, name):
    try:
        with open("/proc/%d/task/%s/%s" % (pid, tid, name)) as f:
            return f.read()
    except OSError:
        return ""


def sorting_on_helpers(pid):
    return "vurn sort" in thread_names(pid)


def blocked_in_write(pid):
    """Some thread of the process waits inside write()."""
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return False
    return any(task_field(pid, tid, "syscall").split()[:1] == ["1"] for tid in tasks)


def all_stopped(pid):
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return False
    return all(task_field(pid, tid, "stat").rpartition(")")[2].split()[:1] == ["T"] for tid in tasks)


def wait_until(condition, proc, timeout=120):
    """Look at the process until condition() holds (True) or the process ends (False)."""
    end = time.monotonic() + timeout
    while proc.poll() is None and time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.0005)
    return False


def big_random_lines(count, seed):
    """Distinct printable lines of 9 to 60 characters, fast to make."""
    rnd = random.Random(seed)
    printable = bytes(0x20 + b % 95 for b in range(256))
    pool = rnd.randbytes(count * 52).translate(printable)
    return [b"%s%08d" % (pool[k * 52:k * 52 + rnd.randint(1, 52)], k) for k in range(count)]


class BreakDuringThreadedSort(TempDirTest):
    def test_break_ends_the_run_and_leaves_the_input(self):
        # Every key alike in its first bytes: each comparison reads the texts. The run
        # is held still while its sort helpers are there, the break sent, and the run
        # let go: the break lands in the sort. A run held only after its helpers were
        # gone sorted to its end; another run is made then. (Under Wine the helpers
        # carry their names too, and Ctrl-C is SIGINT to the program's process.)
        data = generated(120000, 11, head=b"shared head of every line ")
        for attempt in range(5):
            self.write("IN.TXT", data)
            p, pid = start_run(["/F", "IN.TXT", "IN.TXT"], cwd=self.dir, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            caught = False
            if pid is not None and wait_until(lambda: sorting_on_helpers(pid), p):
                os.kill(pid, signal.SIGSTOP)
                wait_until(lambda: all_stopped(pid), p)
                caught = sorting_on_helpers(pid)
                if caught:
                    os.kill(pid, signal.SIGINT)
                os.kill(pid, signal.SIGCONT)
            out, err = p.communicate(timeout=120)
            if not caught:
                self.assertEqual(p.returncode, 0, err)
                continue
            self.assertEqual(p.returncode, BREAK_END, err)   # the stop done, ended by the signal
            self.assertTrue(err.endswith(b"^C\r\n"), err[-200:])
            self.assertEqual(self.read("IN.TXT"), data)
            self.assertEqual(sorted(os.listdir(self.dir)), ["IN.TXT"])
            return
        self.fail("no run was caught with its sort helpers at work")


def walking_on_helpers(pid):
    return "vurn walk" in thread_names(pid)


class BreakDuringTheWalk(TempDirTest):
    def test_break_leaves_the_lines_written_and_no_old_tail(self):
        # An existing output longer than the sorted lines is written over from its
        # start. A break while helpers lay out the lines for the writer (the run held
        # still there, the break sent, the run let go) ends the run with the lines
        # written so far, as an emptied file would hold them: never with the old
        # file's tail behind them. A break that came too early leaves the old file;
        # one that came too late, the whole sorted text.
        lines = big_random_lines(300000, 17)
        data = dos_text(lines)
        want = dos_text(sorted(lines))
        old = b"an old line of a longer file, to be written over\r\n" * (2 * len(want) // 50)
        self.assertGreater(len(old), len(want))
        for attempt in range(5):
            self.write("IN.TXT", data)
            self.write("OUT.TXT", old)
            p, pid = start_run(["/N", "IN.TXT", "OUT.TXT"], cwd=self.dir, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            caught = False
            if pid is not None and wait_until(lambda: walking_on_helpers(pid) and self.written_over(old), p):
                os.kill(pid, signal.SIGSTOP)
                wait_until(lambda: all_stopped(pid), p)
                caught = walking_on_helpers(pid)
                if caught:
                    os.kill(pid, signal.SIGINT)
                os.kill(pid, signal.SIGCONT)
            out, err = p.communicate(timeout=120)
            got = self.read("OUT.TXT")
            self.assertTrue(got == old or want.startswith(got), "%d bytes, ending %r" % (len(got), got[-60:]))
            self.assertEqual(sorted(os.listdir(self.dir)), ["IN.TXT", "OUT.TXT"])
            if not caught:
                self.assertEqual((p.returncode, got), (0, want), err)
                continue
            if got == want:
                # Too late after all: under Wine the signal becomes a console event on a
                # thread of its own, noted only once the stop is under way (which it still
                # ends by the break's code, without taking it) or once the process ended.
                self.assertIn(p.returncode, (0, BREAK_END), err)
                continue
            self.assertEqual(p.returncode, BREAK_END, err)
            self.assertTrue(err.endswith(b"^C\r\n"), err[-200:])
            if 0 < len(got) < len(want):
                return
        self.fail("no run was caught with its walk helpers at work and some lines written")

    def written_over(self, old):
        """The first sorted lines went out: the output no longer starts as it did."""
        with open(self.path("OUT.TXT"), "rb") as f:
            return f.read(64) != old[:64]


@unittest.skipIf(SANITIZED, "full-size runs are too slow under the sanitizers")
@wine_skip
class BreakWhileTheTerminalIsStopped(TempDirTest):
    """Ctrl-S stops the terminal's output: the next marks the program draws wait in
    write(). Ctrl-C must still end the run at once, the input intact, as it
    does on one thread."""

    def run_until_held(self, binary, data):
        """One run: the terminal stopped as soon as the program set up its screen. True
        when a write to it was held up during the sort and the break ended the run."""
        self.write("BIG.TXT", data)
        # The marks go out at most every 30 ms: on two cores the sort outlasts that
        # however fast the load before it, so some of them are written while it runs.
        cmd = command(["/N", "BIG.TXT", "BIG.TXT"], binary)
        cpus = sorted(os.sched_getaffinity(0))
        if len(cpus) > 2 and shutil.which("taskset"):
            cmd = [shutil.which("taskset"), "-c", "%d,%d" % (cpus[-2], cpus[-1])] + cmd
        p = PtyRun(["/N", "BIG.TXT", "BIG.TXT"], binary=binary, cwd=self.dir, cmd=cmd)
        p.wait_for(b"\x1b[6n")       # the cursor query, answered: the screen is set up
        p.send(b"\x13")
        # Nothing is written to the screen from then until the sort's marks, and a
        # write to the stopped terminal waits until Ctrl-Q. On the threaded build the
        # sort is where its helpers run beside the writer (between helpers a thread
        # is kept under another name); on one thread the marks go out from the sort's
        # start.
        pid = p.proc.pid
        held = wait_until(lambda: blocked_in_write(pid), p.proc)
        if held and binary != VURN_ONETHREAD:
            held = sorting_on_helpers(pid)
        if held:
            p.proc.send_signal(signal.SIGINT)
            try:
                rc = p.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                rc = "still running 60 s after the break"
        p.send(b"\x11")
        r = p.finish(timeout=120)
        self.assertEqual([n for n in os.listdir(self.dir) if n != "BIG.TXT"], [])
        if not held:
            # Written before any mark was held up: the run sorted to its end.
            self.assertEqual(r.rc, 0, r)
            self.assertEqual(self.read("BIG.TXT"), b"".join(sorted(data.splitlines(True))))
            return False
        self.assertEqual(rc, -signal.SIGINT, r)   # the stop done, ended by the signal
        self.assertEqual(self.read("BIG.TXT"), data)
        return True

    def test_break_with_the_output_stopped(self):
        data = dos_text(big_random_lines(819200, 3))
        for name, binary in (("default", VURN), ("one thread", VURN_ONETHREAD)):
            with self.subTest(machine=name):
                self.assertTrue(any(self.run_until_held(binary, data) for _ in range(3)),
                                "the marks were never held up during the sort")


def limited(address_space=None, stack=None):
    """A preexec_fn that sets the child's limits, in bytes (as ulimit -v and -s do)."""
    def apply():
        if address_space is not None:
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
        if stack is not None:
            resource.setrlimit(resource.RLIMIT_STACK, (stack, stack))
    return apply


BINARIES = (("default", VURN), ("one thread", VURN_ONETHREAD))
NO_FILE_LEFT = "no .vurn- file left behind"


class WhatTheHostRefuses(TempDirTest):
    """A thread, memory or stack the host will not give ends in a sorted file or the
    design's message and code: never an abort, never a file left behind."""

    def assertNoStray(self, *kept):
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(kept), NO_FILE_LEFT)

    @unittest.skipUnless(os.geteuid() == 0, "needs to run as another user")
    @unittest.skipIf(SANITIZED, "the sanitizers' own threads need the process limit")
    @wine_skip
    def test_no_thread_to_be_had(self):
        # As an unprivileged user with one process allowed, no helper thread can start.
        os.chmod(self.dir, 0o777)
        for count in (2, 300000):
            lines = big_random_lines(count, count)
            data = dos_text(lines)
            want = dos_text(sorted(lines))
            for name, binary in BINARIES:
                with self.subTest(machine=name, lines=count):
                    self.write("IN.TXT", data)
                    os.chmod(self.path("IN.TXT"), 0o666)
                    for args, result in ((["IN.TXT", "OUT.TXT"], "OUT.TXT"), (["IN.TXT", "IN.TXT"], "IN.TXT")):
                        p = subprocess.run(command(["/N"] + args, binary, nobody=True,
                                                   limit=["prlimit", "--nproc=1"]),
                                           cwd=self.dir,
                                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, timeout=120)
                        self.assertEqual(p.returncode, 0, p.stderr[-300:])
                        self.assertEqual(p.stderr, b"")
                        self.assertEqual(self.read(result), want)
                    self.assertNoStray("IN.TXT", "OUT.TXT")
                    os.unlink(self.path("OUT.TXT"))

    @unittest.skipIf(SANITIZED, "the sanitizers reserve more address space than these limits")
    @wine_skip
    def test_little_address_space(self):
        lines = big_random_lines(120000, 5)
        data = dos_text(lines)
        want = dos_text(sorted(lines))
        for kb in (100000, 150000, 200000, 300000):
            for name, binary in BINARIES:
                with self.subTest(machine=name, limit_kb=kb):
                    self.write("IN.TXT", data)
                    p = subprocess.run(command(["/N", "IN.TXT", "OUT.TXT"], binary), cwd=self.dir,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       timeout=120, preexec_fn=limited(address_space=kb * 1024))
                    self.assertIn(p.returncode, (0, 203), p.stderr[-300:])
                    if p.returncode == 0:
                        self.assertEqual(self.read("OUT.TXT"), want)
                    else:
                        self.assertIn(b"Unloading TSRs", self.read("OUT.TXT"))
                    p = subprocess.run(command(["/N", "IN.TXT", "IN.TXT"], binary), cwd=self.dir,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       timeout=120, preexec_fn=limited(address_space=kb * 1024))
                    self.assertIn(p.returncode, (0, 203), p.stderr[-300:])
                    self.assertEqual(self.read("IN.TXT"), want if p.returncode == 0 else data)
                    self.assertNoStray("IN.TXT", "OUT.TXT")

    @wine_skip
    def test_small_process_stack(self):
        # The recursion has a stack of its own: 64 KB of process stack hold neither the
        # deepest path the guard allows nor the one it stops.
        small = limited(stack=64 * 1024)
        # Depth 901 and 911 on one thread; deep in a part another thread may take.
        for lines in (worst_case_lines(902), worst_case_lines(912), deep_in_the_upper_part(872),
                      deep_in_the_upper_part(900)):
            _, depth = quicksort(lines)
            self.write("K.TXT", dos_text(lines))
            for name, binary in BINARIES:
                with self.subTest(machine=name, depth=depth, lines=len(lines)):
                    p = subprocess.run(command(["/N", "K.TXT", "NUL"], binary), cwd=self.dir, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                                       preexec_fn=small)
                    if depth < 911:
                        self.assertEqual((p.returncode, p.stderr), (0, b""))
                        p = subprocess.run(command(["/N", "K.TXT", "OUT.TXT"], binary), cwd=self.dir,
                                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, timeout=120, preexec_fn=small)
                        self.assertEqual(p.returncode, 0, p.stderr)
                        self.assertEqual(self.read("OUT.TXT"), dos_text(sorted(lines)))
                    else:
                        self.assertEqual(p.returncode, 255, p.stderr)
                        self.assertEqual(p.stderr, STACK_MESSAGE)


STACK_MESSAGE = b"Fatal error:  Stack space critically low \r\n"


def deep_in_the_upper_part(chain):
    """8000 sorted lines, "m" in the middle, and 8000 lines above it that peel off one
    line a call for chain calls, then sort in a few levels: a first partition that moves
    nothing and leaves two parts large enough for two threads, the deep one above."""
    n = 8000
    rnd = random.Random(chain)
    rest = list(range(chain, n))
    rnd.shuffle(rest)
    v = list(range(chain)) + rest
    for k in range(chain - 1, -1, -1):
        m = (k + n - 1) // 2
        v[k], v[m] = v[m], v[k]
    return [b"a%06d" % k for k in range(n)] + [b"m"] + [b"z%06d" % k for k in v]


if __name__ == "__main__":
    unittest.main()
