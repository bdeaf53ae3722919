"""The terminal under a hostile user: text for a terminal, whatever name reaches it,
shows as the console shows it; a slow answer to the cursor query is never data and
never left behind; the marks never leave the cursor's row nor outlive a break; every
signal that ends the run puts the terminal back."""
import os
import signal
import unittest

import pyte

import vurn_e2e as model
from vurn_e2e import VURN_ONETHREAD, PtyRun, TempDirTest, lines, run_pty

# Clears the screen, turns the text red and sets the window title when sent raw.
EVIL = b"\x1b[2J\x1b[31mred\x1b]0;owned\x07\r\nplain\r\n"
EVIL_SHOWN = ["\u2190[2J\u2190[31mred\u2190]0;owned", "plain"]
CONTROLS = (b"\x1b[2J", b"\x1b[31m", b"\x1b]0;")


def given_back_allowed():
    """Keys may be put back on a terminal's input (as root, or where the kernel allows it)."""
    try:
        with open("/proc/sys/dev/tty/legacy_tiocsti") as f:
            return os.geteuid() == 0 or f.read().strip() != "0"
    except OSError:
        return True


class NamedTerminals(TempDirTest):
    def test_output_to_the_screen_by_any_name_shows_glyphs(self):
        self.write("EVIL.TXT", EVIL)
        preset = ["keep1", "keep2"]
        for name in ("CON", "\\dev\\tty", "\\dev\\stderr", "\\proc\\self\\fd\\2", None):
            with self.subTest(output=name):
                r = run_pty(["/N", "EVIL.TXT"] + ([name] if name else []), cwd=self.dir, preset_rows=preset)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.screen[:5], preset + EVIL_SHOWN + [""], r)
                self.assertEqual(r.cursor, (5, 1))
                for control in CONTROLS:
                    self.assertNotIn(control, r.raw)
                self.assertEqual(sorted(os.listdir(self.dir)), ["EVIL.TXT"])
                self.assertEqual(self.read("EVIL.TXT"), EVIL)

    def test_output_to_another_terminal_shows_glyphs_there(self):
        self.write("EVIL.TXT", EVIL)
        master, slave = os.openpty()
        try:
            name = os.ttyname(slave).replace("/", "\\")
            r = run_pty(["/N", "EVIL.TXT", name], cwd=self.dir, preset_rows=["keep"])
            os.set_blocking(master, False)
            raw = os.read(master, 65536)
        finally:
            os.close(slave)
            os.close(master)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.text, "keep")
        screen = pyte.Screen(80, 5)
        pyte.ByteStream(screen).feed(raw)
        self.assertEqual([row.rstrip() for row in screen.display[:3]], EVIL_SHOWN + [""])
        for control in CONTROLS:
            self.assertNotIn(control, raw)

    def test_input_from_the_terminal_by_name_reads_like_the_keyboard(self):
        # Standard input is a file: the terminal is reached only through its name.
        self.write("STDIN.TXT", lines("not", "read"))
        with open(self.path("STDIN.TXT"), "rb") as stdin:
            r = run_pty(["/N", "\\dev\\tty", "OUT.TXT"], input_bytes=b"pear\rapple\r\x1a\r",
                        cwd=self.dir, stdin_file=stdin, timeout=20)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.screen[:3], ["pear", "apple", "^Z"])
        self.assertEqual(self.read("OUT.TXT"), lines("apple", "pear"))
        self.assertEqual(self.read("STDIN.TXT"), lines("not", "read"))
        self.assertEqual(r.stty_before, r.stty_after)


class SlowCursorAnswer(TempDirTest):
    def test_the_answer_is_never_data_nor_left_behind(self):
        self.write("IN.TXT", lines("pear", "apple"))
        sorted_ = lines("apple", "pear")
        # name, arguments, answer (seconds late; None: never; (seconds, pause): its ESC [
        # that late and the rest pause seconds after), keys, typed lines wanted on the
        # screen (with files: the screen, which shows only the echo of keys given back),
        # keys wanted back on the terminal's input after the end.
        typed = [(0.6, b"pear\r"), (0.1, b"apple\r"), (0.1, b"\x04")]
        cases = [
            ("keyboard, answer 0.3 s late", ["/N"], 0.3, typed, ["pear", "apple"], b""),
            ("keyboard, answer 1 s late", ["/N"], 1.0, typed, ["pear", "apple"], b""),
            ("keyboard, no answer", ["/N"], None, typed, ["pear", "apple"], b""),
            ("keyboard, answer split over the start's wait", ["/N"], (0.1, 0.4), typed, ["pear", "apple"], b""),
            ("keyboard, answer split while a line is typed", ["/N"], (0.2, 0.3), typed, ["pear", "apple"], b""),
            ("files, answer 0.3 s late", ["/N", "IN.TXT", "OUT.TXT"], 0.3, [], [], b""),
            ("files, answer 1 s late", ["/N", "IN.TXT", "OUT.TXT"], 1.0, [], [], b""),
            ("files, no answer", ["/N", "IN.TXT", "OUT.TXT"], None, [], [], b""),
            ("files, keys for the shell before the answer", ["/N", "IN.TXT", "OUT.TXT"], 0.6,
             [(0.3, b"ls\r")], ["ls"], b"ls\n"),
            ("files, answer split over the end's wait", ["/N", "IN.TXT", "OUT.TXT"], (1.3, 0.5), [], [], b""),
            ("files, an arrow key for the shell before the answer", ["/N", "IN.TXT", "OUT.TXT"], 0.6,
             [(0.3, b"\x1b[A")], ["^[[A"], b"\x1b[A"),
        ]
        for name, args, late, keys, shown, left in cases:
            if left and not given_back_allowed():
                continue
            with self.subTest(name):
                if os.path.exists(self.path("OUT.TXT")):
                    os.remove(self.path("OUT.TXT"))
                late, pause = late if isinstance(late, tuple) else (late, None)
                r = run_pty(args, keys=keys, cwd=self.dir, answer_cursor=late is not None,
                            answer_delay=late or 0.0, answer_split=pause and (2, pause),
                            keep_open=True, timeout=30, stdout_pipe=len(args) == 1)
                self.assertEqual(r.rc, 0, r)
                if len(args) == 1:
                    self.assertEqual(r.out, sorted_)
                    self.assertEqual(r.screen[0], "Press ^Z for EOF, ^C to break.", r)
                    self.assertEqual(r.screen[1:3], shown, r)
                    self.assertNotIn("[", r.text, r)
                else:
                    self.assertEqual(self.read("OUT.TXT"), sorted_)
                    self.assertEqual(r.text, "\n".join(shown), r)
                self.assertEqual(r.leftover, left)
                self.assertEqual(r.stty_before, r.stty_after)
                self.assertEqual(self.read("IN.TXT"), lines("pear", "apple"))


class MarksOnASmallScreen(TempDirTest):
    def test_marks_never_leave_the_cursor_row(self):
        # 12 by 8; the cursor on an empty row 4 between rows of text. 200 lines of the
        # worst case go 199 calls deep, far past the row's 12 columns.
        self.write("DEEP.TXT", model.dos_text(model.worst_case_lines(200)))
        preset = ["row1", "row2", "row3", "", "row5", "row6", "row7"]
        want = model.dos_text(sorted(model.worst_case_lines(200)))
        for name, args in (("deep", ["/N", "DEEP.TXT", "OUT.TXT"]),
                           ("deep, conventional", ["/N", "/X-", "DEEP.TXT", "OUT.TXT"])):
            with self.subTest(name):
                r = run_pty(args, cols=12, rows=8, cwd=self.dir, preset_rows=preset, preset_cursor=(4, 1))
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.screen, preset + [""], r)
                self.assertEqual(r.cursor, (4, 1))
                self.assertEqual(self.read("OUT.TXT"), want)

    def test_a_break_blanks_the_marks(self):
        # The break comes while the sort draws its marks: they go, the echo stays. On
        # one thread the marks are sent to the screen while the sort runs.
        big = model.random_lines(5, 300000, 12)
        data = model.dos_text(big)
        want = model.dos_text(sorted(big))
        self.write("BIG.TXT", data)
        for name, key in (("typed ^C", b"\x03"), ("SIGTERM", signal.SIGTERM)):
            with self.subTest(name):
                for attempt in range(5):
                    p = PtyRun(["/N", "BIG.TXT", "OUT.TXT"], cwd=self.dir, preset_rows=["keep"],
                               binary=VURN_ONETHREAD)
                    p.wait_for(b"\x1b7", timeout=60)    # the first marks are sent
                    p.pump_for(0.01)
                    marked = "." in p.screen.display[1]
                    if isinstance(key, bytes):
                        p.send(key)
                    else:
                        p.proc.send_signal(key)
                    r = p.finish(timeout=60)
                    if marked:
                        break
                self.assertTrue(marked, "the break came while marks were shown")
                self.assertEqual(r.rc, 255, r)
                self.assertEqual(r.text, "keep\n^C", r)
                self.assertEqual(r.cursor, (3, 1))
                self.assertTrue(self.read("BIG.TXT") == data, "the input is as it was")
                self.assertTrue(want.startswith(self.read("OUT.TXT")), "no more than sorted lines")


class EndingSignals(TempDirTest):
    def test_every_ending_signal_puts_the_terminal_back(self):
        # The signal comes while the program waits for the cursor answer (asked as the
        # sort draws its first mark), with echo and line editing off.
        self.write("IN.TXT", lines("pear", "apple"))
        for sig, rc in ((signal.SIGUSR1, -signal.SIGUSR1), (signal.SIGUSR2, -signal.SIGUSR2),
                        (signal.SIGALRM, -signal.SIGALRM), (signal.SIGRTMIN + 2, -(signal.SIGRTMIN + 2)),
                        (signal.SIGTERM, 255)):
            with self.subTest(signal=sig):
                p = PtyRun(["/N", "IN.TXT", "OUT.TXT"], cwd=self.dir, answer_cursor=False)
                while p.queries == 0 and p._pump(0.05):
                    pass
                p.proc.send_signal(sig)
                r = p.finish(timeout=30)
                self.assertEqual(r.rc, rc, r)
                self.assertEqual(p.stty_after, p.stty_before)
                self.assertEqual(r.text, "" if rc < 0 else "^C", r)
                self.assertEqual(self.read("IN.TXT"), lines("pear", "apple"))
                # Ended at once, or stopped by the break, before any output.
                self.assertEqual(self.read("OUT.TXT"), b"")
                os.remove(self.path("OUT.TXT"))


if __name__ == "__main__":
    unittest.main()
