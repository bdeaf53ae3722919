"""The sort on several threads: byte for byte the output of the one-thread machine
under every option, and a break while the threads are at work ends the run as a
break always does."""
import os
import random
import signal
import subprocess
import time
import unittest

from vurn_e2e import VURN, VURN_NOXMS, VURN_ONETHREAD, TempDirTest, run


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


def threads_of(pid):
    try:
        return len(os.listdir("/proc/%d/task" % pid))
    except OSError:
        return 0


class BreakDuringThreadedSort(TempDirTest):
    def test_break_ends_the_run_and_leaves_the_input(self):
        # Every key alike in its first bytes: each comparison reads the texts, so the
        # sort lasts long enough to be caught with its helper threads running.
        for count in (60000, 120000, 240000):
            data = generated(count, 11, head=b"shared head of every line ")
            self.write("IN.TXT", data)
            p = subprocess.Popen([VURN, "/F", "IN.TXT", "IN.TXT"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            caught = False
            while p.poll() is None:
                if threads_of(p.pid) > 1:
                    p.send_signal(signal.SIGINT)
                    caught = True
                    break
                time.sleep(0.0005)
            out, err = p.communicate(timeout=120)
            if not caught:
                self.assertEqual(p.returncode, 0, err)
                continue
            self.assertEqual(p.returncode, -signal.SIGINT, err)   # the stop done, ended by the signal
            self.assertTrue(err.endswith(b"^C\r\n"), err[-200:])
            self.assertEqual(self.read("IN.TXT"), data)
            self.assertEqual(sorted(os.listdir(self.dir)), ["IN.TXT"])
            return
        self.skipTest("every sort ended before its threads could be caught")


if __name__ == "__main__":
    unittest.main()
