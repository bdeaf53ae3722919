"""The sort's marks are gone from the screen before the first output line is written,
however slowly the output is read: `vurn BIG.TXT | (sleep 4; wc -l)` leaves no row of
dots while the output drains."""
import os
import select
import time
import unittest

from vurn_e2e import VURN, VURN_ONETHREAD, WINDOWS, PtyRun, TempDirTest

MACHINES = [("threads", VURN), ("one thread", VURN_ONETHREAD)]
SHELL = "$ vurn BIG.TXT | (sleep 4; wc -l)"
# The shell's line stands on the screen before the run; not under Wine, whose console
# believes it starts at the top left.
PRESET = [] if WINDOWS else [SHELL]
LINES = 500000   # a sort long enough for its marks to be shown while it runs


class HeldOutputRun(PtyRun):
    """A run on a pseudo terminal whose standard output is a pipe that nobody reads
    until release(): once the pipe is full the program waits on it."""

    def __init__(self, args, **kw):
        super().__init__(args, stdout_pipe=True, **kw)
        self.held, self._pipe = self._pipe, None   # the pump leaves the pipe alone

    def wait_for_output(self, timeout=120):
        """Take what the screen is sent (answering the cursor query) until the first
        output bytes are in the pipe."""
        end = time.monotonic() + timeout
        while True:
            watched = [self.held] + ([] if self._eof else [self.master])
            ready = select.select(watched, [], [], max(0.0, end - time.monotonic()))[0]
            if self.held in ready:
                return True
            if not ready:
                return False
            self._pump(0)

    def drain(self):
        """Everything the program has sent to the screen so far onto the screen (a read
        of a pseudo terminal takes in what its other side wrote before)."""
        os.set_blocking(self.master, False)
        try:
            while True:
                try:
                    data = os.read(self.master, 65536)
                except (BlockingIOError, OSError):
                    break
                if not data:
                    break
                self.raw += data
        finally:
            os.set_blocking(self.master, True)
        self.stream.feed(bytes(self.raw[self._scan_from:]))
        self._scan_from = len(self.raw)

    def release(self):
        """Read the output to its end; it is returned."""
        out = bytearray()
        while True:
            data = os.read(self.held, 65536)
            if not data:
                return bytes(out)
            out += data


class MarksBeforeTheOutput(TempDirTest):
    def setUp(self):
        super().setUp()
        numbers = [(k * 7919) % LINES for k in range(LINES)]   # each number once
        self.write("BIG.TXT", b"".join(b"%06d\r\n" % n for n in numbers))
        self.want = b"".join(b"%06d\r\n" % n for n in range(LINES))

    def test_no_marks_on_the_screen_once_the_output_is_written(self):
        for name, binary in MACHINES:
            for args in (["/N", "BIG.TXT"], ["BIG.TXT"]):
                with self.subTest(machine=name, args=args):
                    # A terminal that places text: the marks are drawn.
                    run = HeldOutputRun(args, cwd=self.dir, binary=binary, preset_rows=PRESET,
                                        env=dict(os.environ, TERM="xterm"))
                    came = run.wait_for_output()
                    run.drain()
                    shown = [row.rstrip() for row in run.screen.display]
                    out = run.release()
                    r = run.finish()
                    self.assertTrue(came, "no output came")
                    self.assertEqual([row for row in shown if row], PRESET, "at the first output line")
                    self.assertEqual(r.rc, 0, r)
                    self.assertEqual(out, self.want)
                    rows = [row for row in r.screen if row]
                    if "/N" in args:
                        self.assertEqual(rows, PRESET, r)
                    else:
                        self.assertEqual(rows[:len(PRESET)], PRESET, r)
                        self.assertEqual(len(rows), len(PRESET) + 6, r)
                        self.assertEqual(rows[len(PRESET)], "\u2500" * 47)
                        self.assertEqual(rows[-1], "      Output file: stdio, %d lines." % LINES)


if __name__ == "__main__":
    unittest.main()
