"""End-to-end: a file being written is held. A run that writes an existing file holds
it from its open until it is closed, as a run that sorts a file onto itself does, so
that two runs on one file always end with one whole result and honest exit codes; a
file that another program changed while it was sorted onto itself is not replaced. On
Windows (under Wine) the runs' lock is taken by a Windows holder, and a file is given
to a run as its standard input by a Unix shell."""
import fcntl
import os
import subprocess
import sys
import threading
import time
import unittest

from test_rewrite import WindowsHold
from vurn_e2e import PASSWORD, SANITIZED, WINDOWS, TempDirTest, command, lines

ACTOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "shared_folder_actor.py")


def numbered(count, seed):
    return b"".join(b"%07d line %d\r\n" % ((k * seed) % count, seed) for k in range(count))


def dos_sorted(data):
    return b"".join(r + b"\r\n" for r in sorted(data.split(b"\r\n")[:-1]))


class HeldWhileWritten(TempDirTest):

    def start(self, args, **popen):
        p = subprocess.Popen(command(args), cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **popen)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        return p

    def held_alone(self, name, seconds):
        """name held alone for seconds by another program, as a run holds it."""
        if WINDOWS:
            holder = WindowsHold(self.dir, name, False)
            self.addCleanup(holder.let_go)
            t = threading.Timer(seconds, holder.let_go)
        else:
            f = open(self.path(name), "rb")
            fcntl.flock(f, fcntl.LOCK_EX)
            self.addCleanup(f.close)
            t = threading.Timer(seconds, f.close)
        t.start()
        self.addCleanup(t.join)
        self.addCleanup(t.cancel)

    def test_an_output_held_by_another_is_waited_for(self):
        # Held a moment: the run waits and writes. Held past the wait of ten seconds:
        # "Cannot create", 32, and the file as it was.
        for seconds, rc, err, after in ((0.5, 0, b"", "sorted"), (12, 32, b"Cannot create OUT.TXT 32\r\n", "kept")):
            with self.subTest(held=seconds):
                self.write("IN.TXT", lines("pear", "apple"))
                self.write("OUT.TXT", lines("kept", "as it was"))
                self.held_alone("OUT.TXT", seconds)
                begun = time.monotonic()
                p = self.start(["/N", "IN.TXT", "OUT.TXT"], stdin=subprocess.DEVNULL)
                out, got = p.communicate(timeout=120)
                self.assertEqual((p.returncode, got, out), (rc, err, b""))
                want = lines("apple", "pear") if after == "sorted" else lines("kept", "as it was")
                self.assertEqual(self.read("OUT.TXT"), want)
                if rc:
                    self.assertGreater(time.monotonic() - begun, 9, "it waited for the hold")
                self.doCleanups()

    @unittest.skipIf(SANITIZED, "the race needs big files and full speed")
    def test_two_runs_on_one_file_end_with_one_whole_result(self):
        # One run sorts RACE.TXT onto itself, another writes OTHER.TXT's lines into it,
        # started a few milliseconds apart in either order: whichever holds the file
        # first, the other waits, and the file ends as one whole sorted text. (Windows
        # lets go of a file sorted onto itself to replace it, so a writer may come
        # between: the sort onto itself then finds the file changed and says so.)
        race, other = numbered(200000, 7919), numbered(100000, 104729)
        want = dos_sorted(other)
        changed = ((b"", b"Cannot write RACE.TXT 32\r\n"), 32)
        for first in ("onto itself", "into it"):
            for gap in (0, 0.01, 0.02, 0.03):
                with self.subTest(first=first, gap=gap):
                    self.write("RACE.TXT", race)
                    self.write("OTHER.TXT", other)
                    runs = [["/N", "RACE.TXT", "RACE.TXT"], ["/N", "OTHER.TXT", "RACE.TXT"]]
                    if first == "into it":
                        runs.reverse()
                    a = self.start(runs[0], stdin=subprocess.DEVNULL)
                    time.sleep(gap)
                    b = self.start(runs[1], stdin=subprocess.DEVNULL)
                    ends = [(p.communicate(timeout=120), p.returncode) for p in (a, b)]
                    onto, into = ends if first == "onto itself" else ends[::-1]
                    self.assertEqual(into, ((b"", b""), 0))
                    self.assertIn(onto, [((b"", b""), 0)] + ([changed] if WINDOWS else []))
                    self.assertEqual(self.read("RACE.TXT"), want)
                    self.assertEqual(sorted(os.listdir(self.dir)), ["OTHER.TXT", "RACE.TXT"])

    def test_a_new_output_written_by_another_run_meanwhile_holds_only_this_runs_lines(self):
        # The first run creates NEW.TXT and holds it while it waits for its input; the
        # second opens the name (still empty) and waits for the hold. Once the first
        # has written its many lines, the second's few replace them all: no tail of
        # the first run's text is left behind the second's lines.
        first = numbered(20000, 7919)
        self.write("SHORT.TXT", lines("pear", "apple"))
        a = self.start(["/N", "CON", "NEW.TXT"], stdin=subprocess.PIPE)
        self.wait_for(lambda: os.path.exists(self.path("NEW.TXT")), "the first run created its output")
        b = self.start(["/N", "SHORT.TXT", "NEW.TXT"], stdin=subprocess.DEVNULL)
        if WINDOWS:
            time.sleep(2)
        else:
            self.wait_for(lambda: self.has_open(b, "NEW.TXT"), "the second run opened the output")
        a_ends = a.communicate(first, timeout=120)
        self.assertEqual((a_ends, a.returncode), ((b"", b""), 0))
        self.assertEqual((b.communicate(timeout=120), b.returncode), ((b"", b""), 0))
        self.assertEqual(self.read("NEW.TXT"), lines("apple", "pear"))
        self.assertEqual(sorted(os.listdir(self.dir)), ["NEW.TXT", "SHORT.TXT"])

    def wait_for(self, done, what):
        deadline = time.monotonic() + 60
        while not done():
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.02)

    @staticmethod
    def has_open(p, name):
        folder = "/proc/%d/fd" % p.pid
        try:
            return any(os.readlink(os.path.join(folder, fd)).endswith("/" + name) for fd in os.listdir(folder))
        except OSError:
            return False

    def test_a_file_appended_to_while_it_is_sorted_onto_itself_is_not_replaced(self):
        # Another program (a log writer, which takes no lock) appends to the file once
        # the run writes its new file: the run stops with 32 and every line stays.
        data = numbered(300000 if not SANITIZED else 60000, 7919)
        self.write("F.TXT", data)
        actor = subprocess.Popen([sys.executable, ACTOR, self.dir, "watch", "ready", "create:.vurn-",
                                  "append:F.TXT:400"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: actor.poll() is None and actor.kill())
        self.assertEqual(actor.stdout.readline(), b"ready\n")
        p = self.start(["/N", "F.TXT", "F.TXT"], stdin=subprocess.DEVNULL)
        out, err = p.communicate(timeout=120)
        said, why = actor.communicate(timeout=120)
        self.assertEqual((actor.returncode, said), (0, b"done\n"), why)
        appended = b"".join(b"appended line %04d\r\n" % k for k in range(400))
        self.assertEqual((p.returncode, err, out), (32, b"Cannot write F.TXT 32\r\n", b""))
        self.assertEqual(self.read("F.TXT"), data + appended)
        self.assertEqual(os.listdir(self.dir), ["F.TXT"])

    @unittest.skipUnless(WINDOWS, "Linux locks are advisory: any program may write a held file (the appender "
                                  "above shows what a run does then)")
    def test_a_file_sorted_onto_itself_cannot_be_written_by_another_program_meanwhile(self):
        # The debug trace's pause of four seconds a sort call keeps the run in its sort,
        # the file held; a Windows program that opens it for writing meanwhile is refused.
        if not PASSWORD:
            self.skipTest("VURN_TEST_PASSWORD is not set")
        self.write("F.TXT", lines("pear", "apple"))
        p = self.start(["/N", "/@4000=" + PASSWORD, "F.TXT", "F.TXT"], stdin=subprocess.DEVNULL)
        time.sleep(1.5)
        self.assertIsNone(p.poll(), "the run ended before the file was tried")
        with self.assertRaises(AssertionError):
            WindowsHold(self.dir, "F.TXT", False).let_go()
        self.assertIsNone(p.poll(), "refused while the run held the file, not after it")
        _, err = p.communicate(timeout=120)
        self.assertEqual(p.returncode, 0, err)
        self.assertEqual(self.read("F.TXT"), lines("apple", "pear"))


class StandardInputOfAUnixShell(TempDirTest):

    def test_the_file_standard_input_reads_is_taken_as_the_output_named(self):
        # `vurn CON F.TXT < F.TXT` from a Unix shell. Under Wine the identity of such a
        # standard input cannot be read; it is taken as the file named, so the rules of
        # a file sorted onto itself hold: sorted back whole, or (a line too long to keep)
        # the warning and the file as it was, never emptied.
        long_line = b"x" * 300 + b"\r\nb\r\n"
        cases = [
            ("sorted back", lines("b", "a"), 0, b"", lines("a", "b")),
            ("a line too long to keep", long_line, 255,
             b"Warning: lines longer than 255 characters were cut: 1\r\n", long_line),
        ]
        for what, data, rc, err, after in cases:
            with self.subTest(what):
                self.write("F.TXT", data)
                with open(self.path("F.TXT"), "rb") as f:
                    p = subprocess.run(command(["/N", "CON", "F.TXT"]), cwd=self.dir, stdin=f,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
                self.assertEqual((p.returncode, p.stderr, p.stdout), (rc, err, b""))
                self.assertEqual(self.read("F.TXT"), after)
                self.assertEqual(os.listdir(self.dir), ["F.TXT"])


if __name__ == "__main__":
    unittest.main()
