"""End-to-end: how a run ends on a signal, as a shell sees it. Every ending signal is
a break; once the stop is done (the files safe, "^C" shown) the process ends by that
signal, so the shell sees 128 + its number, and a loop around the program stops at
the first Ctrl-C. On Windows the one break is Ctrl-C and the run ends with 255."""
import os
import shutil
import signal
import subprocess
import unittest

import time

from vurn_e2e import (BREAK_END, SANITIZED, WINDOWS, TempDirTest, command, dos_text, end_run, start_run,
                      tagged_environment, windows_runs, wine_skip)

PROMPT = b"Taking input from stdin...\r\n"


def children_of(pid):
    """The processes whose parent is pid."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
            found.append(int(name))
    return found


class ShellSeesTheSignal(TempDirTest):

    def start(self, shell, script):
        """Runs script in shell -c with "$0" "$@" the command of vurn /N, in a process group
        of its own (as a terminal's job), its standard input a pipe that stays empty;
        gives the shell's process once the program reads that input, with the program's
        pid. (Under Wine the program's own pipe is a Windows pipe between, and Wine starts
        it in a process session of its own.)"""
        tag, env = tagged_environment()
        p = subprocess.Popen([shell, "-c", script] + command(["/N"], windows_pipe=True), cwd=self.dir, env=env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             start_new_session=True)
        self.addCleanup(lambda: p.poll() is None and os.killpg(p.pid, signal.SIGKILL))
        err = b""
        while not err.endswith(PROMPT):
            chunk = os.read(p.stderr.fileno(), 4096)
            self.assertTrue(chunk, err)
            err += chunk
        runs = windows_runs(tag) if WINDOWS else children_of(p.pid)
        self.assertEqual(len(runs), 1, runs)
        return p, runs[0], err

    def test_the_shell_sees_128_and_the_signal(self):
        cases = [("SIGINT", signal.SIGINT, 255 if WINDOWS else 130), ("SIGTERM", signal.SIGTERM, 143),
                 ("SIGHUP", signal.SIGHUP, 129), ("SIGUSR1", signal.SIGUSR1, 138), ("SIGALRM", signal.SIGALRM, 142),
                 ("SIGRTMIN+3", signal.SIGRTMIN + 3, 128 + signal.SIGRTMIN + 3)]
        for name, sig, status in cases:
            with self.subTest(signal=name):
                wine_skip(self, name)
                p, run, err = self.start("sh", '"$0" "$@"; echo "status $?"')
                os.kill(run, sig)
                out = p.stdout.read()        # the input stays open: the break ends the read
                rest = p.stderr.read()
                p.stdin.close()
                p.wait(timeout=60)
                self.assertEqual(out, b"status %d\n" % status, err + rest)
                self.assertTrue(rest.startswith(b"^C\r\n"), rest)   # then maybe the shell's own word

    def test_one_ctrl_c_stops_a_loop(self):
        # Ctrl-C signals the whole job: the shell and the program. Bash goes on with the
        # loop after a program that took the break and ended with a code of its own: on
        # Windows, where the run ends with 255 (and cmd.exe asks whether to end the batch
        # job), a shell that waits for it goes on, one that dies of the Ctrl-C does not.
        for shell in ("sh", "bash"):
            if not shutil.which(shell):
                continue
            with self.subTest(shell=shell):
                p, run, err = self.start(shell, 'for i in 1 2 3; do echo "start $i"; "$0" "$@"; done; '
                                                'echo "loop done"')
                os.killpg(p.pid, signal.SIGINT)
                if WINDOWS:
                    os.kill(run, signal.SIGINT)   # the console's Ctrl-C reaches every process on it
                out = b""
                while b"start 2" not in out:
                    chunk = os.read(p.stdout.fileno(), 4096)
                    if not chunk:
                        break
                    out += chunk
                p.stdin.close()              # a loop that went on ends at once
                out += p.stdout.read()
                rest = p.stderr.read()
                p.wait(timeout=60)
                if WINDOWS:
                    self.assertIn(out, (b"start 1\n", b"start 1\nstart 2\nstart 3\nloop done\n"), err + rest)
                    self.assertIn(p.returncode, (-signal.SIGINT, 130) if out == b"start 1\n" else (0,))
                else:
                    self.assertEqual(out, b"start 1\n", err + rest)
                    self.assertIn(p.returncode, (-signal.SIGINT, 130))
                self.assertTrue(rest.startswith(b"^C\r\n"), rest)


class BreakEndsAWait(TempDirTest):
    """A break ends a run blocked on a pipe, whichever way and whatever pipe: output that
    nobody reads, input that brings nothing. Under Wine each runs under a Windows parent,
    on a Windows pipe and on Wine's view of a Unix pipe (which cannot say what it holds)."""

    def test_a_break_ends_a_blocked_read_or_write(self):
        data = dos_text([b"%07d line of the test" % ((k * 7919) % 100000) for k in range(100000)])
        self.write("IN.TXT", data)
        # name, argument words, standard input a pipe that stays open, a Windows pipe
        # between (under Wine) for standard input, for standard output
        cases = [
            ("output nobody reads, a Unix pipe", ["/N", "IN.TXT"], False, False, False),
            ("output nobody reads, a Windows pipe", ["/N", "IN.TXT"], False, False, True),
            ("input that brings nothing, a Unix pipe", ["/N"], True, False, False),
            ("input that brings nothing, a Windows pipe", ["/N"], True, True, False),
        ]
        for name, args, reads, pipe_in, pipe_out in cases:
            with self.subTest(name):
                p, pid = start_run(args, cwd=self.dir, windows_pipe=pipe_in, windows_pipe_out=pipe_out,
                                   stdin=subprocess.PIPE if reads else subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    self.assertIsNotNone(pid, "the program was not seen running")
                    err = b""
                    if reads:   # it reads the pipe once it said so
                        while not err.endswith(PROMPT):
                            chunk = os.read(p.stderr.fileno(), 4096)
                            self.assertTrue(chunk, err)
                            err += chunk
                    else:       # it writes: the first bytes read, then nobody reads
                        self.assertTrue(os.read(p.stdout.fileno(), 1))
                    time.sleep(0.5)
                    began = time.monotonic()
                    os.kill(pid, signal.SIGINT)
                    rc = p.wait(timeout=60)
                    took = time.monotonic() - began
                    err += p.stderr.read()
                finally:
                    if p.poll() is None:
                        end_run(p, pid)
                    if p.stdin:
                        p.stdin.close()
                    p.stdout.close()
                    p.stderr.close()
                self.assertEqual(rc, BREAK_END, err[-300:])
                self.assertIn(b"^C\r\n", err)
                self.assertLess(took, 30, "the break ended the run only after %.1f s" % took)
                self.assertEqual(self.read("IN.TXT"), data)


@unittest.skipIf(WINDOWS, "the signals of a fault or an abort sent from outside are a POSIX host's")
@unittest.skipUnless(shutil.which("strace"), "strace is not installed: it sends the signal at a given write")
class FaultWhileWriting(TempDirTest):
    """A run that a fault or an abort ends while it writes an existing longer output
    leaves the lines written so far and none of the old ones after them, as a break does."""

    def test_the_old_tail_is_cut_at_a_fault_or_an_abort(self):
        texts = [b"%07d line of the test" % ((k * 7919) % 100000) for k in range(100000)]
        self.write("IN.TXT", dos_text(texts))
        want = b"".join(sorted(t + b"\r\n" for t in texts))
        old = b"an old line that must not stay\r\n" * (2 * len(want) // 32)
        out = os.path.join(self.dir, "OUT.TXT")
        # A sanitizer keeps its own fault handlers, which end the run in their own way.
        faults = (signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE) if not SANITIZED else ()
        for sig in (signal.SIGINT, signal.SIGABRT) + faults:
            with self.subTest(sig.name):
                self.write("OUT.TXT", old)
                # The signal comes as the second write to the output begins: it ends the
                # run with the first buffer written, the second perhaps too.
                cmd = ["strace", "-f", "-qq", "-o", os.devnull, "-P", out, "-e", "trace=write",
                       "-e", "inject=write:signal=%s:when=2" % sig.name] + command(["/N", "IN.TXT", "OUT.TXT"])
                p = subprocess.run(cmd, cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
                if p.returncode == 1 and b"ptrace" in p.stderr:
                    self.skipTest("strace may not trace here: " + p.stderr.decode(errors="replace")[-200:])
                self.assertIn(p.returncode, (-sig, 128 + sig), p.stderr[-300:])
                got = self.read("OUT.TXT")
                self.assertTrue(0 < len(got) < len(want), len(got))
                self.assertEqual(got, want[:len(got)])


if __name__ == "__main__":
    unittest.main()
