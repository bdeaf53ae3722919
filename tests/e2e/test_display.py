"""The depth marks and the debug trace of the real binary: trace lines on the screen,
never in the output; the password rules; under a pseudo terminal the marks stand on
the cursor's row and are gone after the sort, and /F draws nothing."""
import re
import unittest

import vurn_e2e as model
from vurn_e2e import (BREAK_END, PASSWORD, VURN, VURN_NOXMS, WINDOWS, PtyRun, TempDirTest, run, run_pty, run_with_break,
                      wine_skip)

TRACE = re.compile(rb"^(\d+)   L (-?\d+),   R (-?\d+)   memleft (-?\d+)   SP (\d+)$")
MACHINES = [("xms", VURN, []), ("conventional", VURN, ["/X-"]), ("noxms", VURN_NOXMS, [])]


def trace_lines(err):
    return [TRACE.match(line) for line in err.split(b"\r\n") if TRACE.match(line)]


class DebugTrace(TempDirTest):
    def test_one_line_gives_one_trace_line(self):
        for name, binary, extra in MACHINES:
            with self.subTest(machine=name):
                r = run(extra + ["/@0=" + PASSWORD], stdin=b"only\r\n", binary=binary)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.out, b"only\r\n")
                lines = [l for l in r.err.split(b"\r\n") if b"   L " in l]
                self.assertEqual(len(lines), 1, r)
                m = TRACE.match(lines[0])
                self.assertIsNotNone(m, lines[0])
                self.assertEqual(m.group(1, 2, 3, 5), (b"1", b"0", b"0", b"15344"))
                self.assertGreater(int(m.group(4)), 0)

    def test_trace_follows_the_stack_down_to_the_guard(self):
        data = model.dos_text(model.worst_case_lines(1000))
        self.write("IN.TXT", data)
        for name, binary, extra in MACHINES:
            with self.subTest(machine=name):
                r = run(extra + ["/@=" + PASSWORD, "IN.TXT", "OUT.TXT"], cwd=self.dir, binary=binary)
                self.assertEqual(r.rc, 255, r)
                trace = trace_lines(r.err)
                self.assertEqual(len(trace), 910)
                memleft = trace[0].group(4)
                for d, m in enumerate(trace, start=1):
                    self.assertEqual(m.groups(), (b"%d" % (d % 256), b"%d" % (d - 1), b"999", memleft,
                                                  b"%d" % (16384 - 1024 - 16 * d)))
                tail = r.err.split(b"\r\n")
                self.assertIn(b"Fatal error:  Stack space critically low ", tail)
                self.assertGreater(tail.index(b"Fatal error:  Stack space critically low "),
                                   tail.index(trace[-1].group(0)))
                self.assertEqual(self.read("OUT.TXT"), b"")

    def test_trace_counts_every_call(self):
        lines = model.random_lines(4, 400, 5)
        want = model.dos_text(model.quicksort(lines, 2, True)[0])
        r = run(["/@0=" + PASSWORD, "/+2", "/I"], stdin=model.dos_text(lines))
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.out, want)
        self.assertNotIn(b"   L ", r.out)
        calls = []
        model.quicksort(lines, 2, True, calls)
        self.assertEqual([(int(m.group(1)) % 256, int(m.group(2)), int(m.group(3))) for m in trace_lines(r.err)],
                         [(d % 256, lo, hi) for d, lo, hi in calls])

    def test_password_rules(self):
        lines = [b"b", b"c", b"a", b"b "]
        data = model.dos_text(lines)
        input_order = data
        sorted_ = model.dos_text(sorted(lines))
        cases = [
            ("no sort", ["/@-1=" + PASSWORD], input_order, False),
            ("no sort, descending", ["/@-1=" + PASSWORD, "/D"], model.dos_text(lines[::-1]), False),
            ("no sort, fast", ["/F", "/@-1=" + PASSWORD], input_order, False),
            ("trace", ["/@0=" + PASSWORD], sorted_, True),
            ("trace, fast: none shown", ["/F", "/@0=" + PASSWORD], sorted_, False),
            ("wrong password", ["/@-1=" + PASSWORD + "x"], sorted_, False),
            ("short password", ["/@-1=" + PASSWORD[:-1]], sorted_, False),
            ("password in another case", ["/@-1=" + PASSWORD.upper()], sorted_, False),
            ("quoted password", ['/@-1="' + PASSWORD + '"'], sorted_, False),
            ("quoted password, trace", ['/@0="' + PASSWORD + '"'], sorted_, False),
        ]
        for name, args, want, traced in cases:
            with self.subTest(name):
                r = run(args, stdin=data)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.out, want)
                self.assertEqual(bool(trace_lines(r.err)), traced, r)
                self.assertIn(b" Sort statistics:", r.err)


class BreakDuringAPause(TempDirTest):
    def test_a_break_during_the_pause_ends_the_run_at_once(self):
        # A pause of a minute follows the first trace line; the break comes during it.
        # Were the pause sat out, the run would outlast the wait below.
        self.write("IN.TXT", model.dos_text([b"pear", b"apple", b"fig"]))
        r = run_with_break(["/@60000=" + PASSWORD, "IN.TXT", "OUT.TXT"],
                           lambda err: b"   SP " in err and err.endswith(b"\r\n"),
                           cwd=self.dir, timeout=30)
        err = r.err
        self.assertTrue(r.broken, err)
        self.assertEqual(r.rc, BREAK_END, err)   # the stop done, ended by the signal (Windows: 255)
        self.assertEqual(len(trace_lines(err)), 1, err)
        self.assertTrue(err.endswith(b"   SP 15344\r\n^C\r\n"), err[-200:])
        self.assertNotIn(b"Sort time", err)


# What the shell left on the screen before the run: the cursor stands on the row below.
# None under Wine, whose console believes it starts at the top left.
SHELL_ROWS = [] if WINDOWS else ["C:\\> vurn"]


class RecordingRun(PtyRun):
    """A pseudo-terminal run whose screen notes every character drawn, with its place;
    the screen shows SHELL_ROWS at the start."""

    def __init__(self, args, **kw):
        super().__init__(args, **kw)
        import pyte

        draws = self.draws = []

        class Screen(pyte.Screen):
            def draw(self, data):
                for ch in data:
                    draws.append((self.cursor.y, self.cursor.x, ch))
                    super().draw(ch)

        self.screen = Screen(self.cols, self.rows)
        self.stream = pyte.ByteStream(self.screen)
        self.stream.feed(b"".join(row.encode() + b"\r\n" for row in SHELL_ROWS))
        del draws[:]

    def result(self):
        self.wait_started()
        return self.finish()


class MarksOnTheScreen(TempDirTest):
    def setUp(self):
        super().setUp()
        lines = model.random_lines(8, 20000, 12)
        self.write("IN.TXT", model.dos_text(lines))
        self.want = model.dos_text(model.quicksort(lines)[0])

    def test_marks_stand_on_the_cursor_row_and_are_gone_after(self):
        for name, binary, extra in MACHINES:
            with self.subTest(machine=name):
                p = RecordingRun(extra + ["/N", "IN.TXT", "OUT.TXT"], cwd=self.dir, binary=binary)
                r = p.result()
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(self.read("OUT.TXT"), self.want)
                below = len(SHELL_ROWS)
                self.assertEqual(r.screen[:below], SHELL_ROWS)
                self.assertEqual([row for row in r.screen[below:] if row], [], r)
                # Wine's console sends the terminal only what changed since it last drew:
                # marks blanked before then never reach it.
                if not WINDOWS:
                    self.assertTrue(p.draws, "the progress field is blanked")
                self.assertTrue({(y, ch in ". ") for y, _, ch in p.draws} <= {(below, True)}, p.draws[:20])
                self.assertEqual(r.cursor, (below + 1, 1))

    @wine_skip
    def test_the_rest_of_the_screen_stays(self):
        # A screen full of text above the cursor; 200 lines of the worst case go 199
        # calls deep, so the marks run on over two more rows before they are blanked.
        preset = ["%02d " % k + chr(0x41 + k) * 77 for k in range(10)]
        self.write("DEEP.TXT", model.dos_text(model.worst_case_lines(200)))
        for name, args in (("deep, with the report", ["DEEP.TXT", "OUT.TXT"]),
                           ("deep, no report", ["/N", "DEEP.TXT", "OUT.TXT"]),
                           ("wide, with the report", ["IN.TXT", "OUT.TXT"]),
                           ("fast", ["/F", "IN.TXT", "OUT.TXT"])):
            with self.subTest(name):
                r = run_pty(args, cwd=self.dir, preset_rows=preset)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.screen[:10], preset)
                rest = [row for row in r.screen[10:] if row]
                if "/N" in args:
                    self.assertEqual(rest, [])
                    self.assertEqual(r.cursor, (11, 1))
                    continue
                self.assertEqual(len(rest), 6, r)
                self.assertEqual(rest[0], "\u2500" * 47)
                self.assertEqual(rest[1], " Sort statistics:")
                self.assertRegex(rest[2], r"^      Input file : (DEEP|IN)\.TXT, (200|20000) lines\.$")
                self.assertRegex(rest[3], r"^      Sort time  : \d+\.\d{3} milliseconds\.$")
                self.assertRegex(rest[4], r"^      Low memory : \d+ bytes <REAL>, \d+ <XMS>\.$")
                self.assertRegex(rest[5], r"^      Output file: OUT\.TXT, (200|20000) lines\.$")
                self.assertEqual(r.screen[10:16], rest)
                self.assertEqual(r.cursor, (17, 1))

    def test_fast_mode_draws_nothing(self):
        for name, binary, extra in MACHINES:
            with self.subTest(machine=name):
                p = RecordingRun(extra + ["/N", "/F", "IN.TXT", "OUT.TXT"], cwd=self.dir, binary=binary)
                r = p.result()
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(self.read("OUT.TXT"), self.want)
                self.assertEqual(p.draws, [])
                self.assertEqual(r.screen[:len(SHELL_ROWS)], SHELL_ROWS)

    def test_debug_marks_follow_the_trace(self):
        lines = [b"d", b"f", b"a", b"c", b"e", b"b", b"g"]
        self.write("SMALL.TXT", model.dos_text(lines))
        p = RecordingRun(["/N", "/@0=" + PASSWORD, "SMALL.TXT", "OUT.TXT"], cwd=self.dir)
        r = p.result()
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(self.read("OUT.TXT"), model.dos_text(sorted(lines)))
        rows = [(y, row) for y, row in enumerate(r.screen) if "   L " in row]
        calls = []
        model.quicksort(lines, calls=calls)
        self.assertEqual([tuple(int(x) for x in row.replace(",", "").split()[0:5:2]) for _, row in rows], calls)
        self.assertGreater(len(rows), 2)
        # A call's mark lands in its depth's column on the row below its trace line; it
        # is still there (not yet blanked) when the next, deeper call writes its line.
        for (y, row), (_, after) in zip(rows, rows[1:]):
            depth = int(row.split()[0])
            self.assertTrue(row.endswith("   SP %d" % (16384 - 1024 - 16 * depth)), row)
            if int(after.split()[0]) == depth + 1:
                self.assertIn((y + 1, depth - 1, "."), p.draws)
        self.assertNotIn(".", r.screen[rows[-1][0] + 1])

if __name__ == "__main__":
    unittest.main()
