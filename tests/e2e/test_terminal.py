"""The terminal under a hostile user: text for a terminal, whatever name reaches it,
shows as the console shows it; the cursor is asked for only when marks are to be
drawn, and a terminal that cannot place text gets no escape sequence at all; a slow
answer to the cursor query is never data and never left behind, and keys typed while
it is awaited are taken as typed; the marks never leave the cursor's row nor outlive a
break; every signal that ends the run puts the terminal back."""
import os
import re
import random
import signal
import subprocess
import tempfile
import unittest

import pyte

import vurn_e2e as model
from vurn_e2e import (BREAK_END, EOF_KEY, EOF_ROWS, PASSWORD, VURN, VURN_ONETHREAD, WINDOWS, PtyRun, TempDirTest, command, lines,
                      run_pty, wine_skip)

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
        # Under Wine nothing is preset: its console believes it starts at the top left.
        preset = [] if WINDOWS else ["keep1", "keep2"]
        for name in ("CON", "\\dev\\tty", "\\dev\\stderr", "\\proc\\self\\fd\\2", None):
            with self.subTest(output=name):
                wine_skip(self, str(name))
                r = run_pty(["/N", "EVIL.TXT"] + ([name] if name else []), cwd=self.dir, preset_rows=preset)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.screen[:len(preset) + 3], preset + EVIL_SHOWN + [""], r)
                self.assertEqual(r.cursor, (len(preset) + 3, 1))
                for control in CONTROLS:
                    self.assertNotIn(control, r.raw)
                self.assertEqual(sorted(os.listdir(self.dir)), ["EVIL.TXT"])
                self.assertEqual(self.read("EVIL.TXT"), EVIL)

    @wine_skip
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

    @wine_skip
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


# How long after its question the program awaits the cursor answer.
ANSWER_WINDOW = 0.15


@wine_skip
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
                # The answer is awaited a short while after the question and no longer:
                # one that begins later is the terminal's, left to the shell with its echo.
                echo = ""
                if late is not None and late > ANSWER_WINDOW:
                    self.assertRegex(r.leftover, re.escape(left) + rb"\x1b\[\d+;\d+R\Z")
                    echo = r.leftover[len(left):].replace(b"\x1b", b"^[").decode()
                    self.assertTrue(r.text.endswith(echo), r)
                    left = r.leftover
                text = r.text[:len(r.text) - len(echo)].rstrip("\n")
                if len(args) == 1:
                    self.assertEqual(r.out, sorted_)
                    self.assertEqual(r.screen[0], "Press ^Z for EOF, ^C to break.", r)
                    self.assertEqual(r.screen[1:3], shown, r)
                    self.assertNotIn("[", text, r)
                else:
                    self.assertEqual(self.read("OUT.TXT"), sorted_)
                    self.assertEqual(text, "\n".join(shown), r)
                self.assertEqual(r.leftover, left)
                self.assertEqual(r.stty_before, r.stty_after)
                self.assertEqual(self.read("IN.TXT"), lines("pear", "apple"))


    def test_a_second_or_unreadable_answer_is_taken_too(self):
        # Inside the wait, whatever reads as a cursor answer is the terminal's, never
        # a key: an answer without its column, the private form, a second answer.
        self.write("IN.TXT", lines("pear", "apple"))
        for name, answers in (("a second answer", b"\x1b[1;1R\x1b[1;1R"),
                              ("an answer without its column first", b"\x1b[1R\x1b[1;1R"),
                              ("the private form, then the answer", b"\x1b[?1;1R\x1b[1;1R")):
            with self.subTest(name):
                p = PtyRun(["/N", "IN.TXT", "OUT.TXT"], cwd=self.dir, answer_cursor=False, keep_open=True)
                self.assertTrue(p.wait_for(b"\x1b[6n"))
                p.send(answers)
                r = p.finish(timeout=30)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(self.read("OUT.TXT"), lines("apple", "pear"))
                self.assertEqual(p.leftover, b"")
                self.assertEqual(r.text, "", r)
                self.assertEqual(p.stty_after, p.stty_before)


JOB_SHELL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "job_shell.py")


class JobRun(PtyRun):
    """A run on a pseudo terminal as the foreground job of a shell with job control
    (job_shell.py), so that the terminal's suspend key would stop it; stops() lists
    each time it was stopped (the shell then continued it)."""

    def __init__(self, args, binary=None, background=False, **kw):
        self._record = tempfile.NamedTemporaryFile(prefix="vurn-job-", delete=False)
        self._record.close()
        super().__init__(args, cmd=["/usr/bin/python3", JOB_SHELL] + (["--background"] if background else []) +
                         [self._record.name] + command(args, os.path.abspath(binary or VURN)), **kw)

    def job(self, timeout=20):
        """The job's process id, once the shell has started it."""
        import time
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for line in self._record_lines():
                if line.startswith("job "):
                    return int(line.split()[1])
            self._pump(0.01)
        raise AssertionError("the job never started")

    def _record_lines(self):
        with open(self._record.name) as f:
            return f.read().splitlines()

    def stops(self):
        stops = [line for line in self._record_lines() if line.startswith("stopped")]
        os.unlink(self._record.name)
        return stops

    def finish(self, timeout=120):
        import time
        end = time.monotonic() + timeout
        while self.proc.poll() is None and time.monotonic() < end:
            self._pump(0.05)
        if self.proc.poll() is None:   # the job outlasted the time: it goes first
            for line in self._record_lines():
                if line.startswith("job "):
                    os.killpg(int(line.split()[1]), signal.SIGKILL)
        return super().finish(timeout=timeout)


def without_term(term):
    """The environment with TERM set to term, or without TERM (None)."""
    env = {k: v for k, v in os.environ.items() if k != "TERM"}
    if term is not None:
        env["TERM"] = term
    return env


class TheCursorQuestion(TempDirTest):
    def test_runs_that_draw_no_marks_never_ask(self):
        # A terminal that never answers: these runs end without a question (so without
        # waiting for an answer).
        self.write("IN.TXT", lines("pear", "apple"))
        cases = [
            ("help", ["/?"], [], 0, "Switches for VURN 1.1"),
            ("invalid switch", ["/$", "IN.TXT"], [], 1, "Error: switch $ is not valid"),
            ("missing input", ["NOSUCH.TXT", "OUT.TXT"], [], 2, "Cannot open input file NOSUCH.TXT 2"),
            ("fast", ["/F", "IN.TXT", "OUT.TXT"], [], 0, " Sort statistics:"),
            ("fast, keyboard", ["/F", "/N", "CON", "OUT.TXT"], [b"pear\rapple\r" + EOF_KEY], 0, "apple"),
        ]
        for name, args, keys, rc, shown in cases:
            with self.subTest(name):
                r = run_pty(args, keys=keys, cwd=self.dir, rows=40, answer_cursor=False, timeout=20)
                self.assertEqual(r.rc, rc, r)
                self.assertIn(shown, r.text)
                self.assertNotIn(b"\x1b[6n", r.raw)
                if "OUT.TXT" in args and rc == 0:
                    self.assertEqual(self.read("OUT.TXT"), lines("apple", "pear"))
                    os.remove(self.path("OUT.TXT"))

    def test_asked_once_when_the_marks_are_drawn(self):
        # A terminal that answers: the question comes after the typed input, when the
        # sort is about to draw; the marks are gone after it, as ever. On Windows the
        # row comes from the console, never from a question.
        r = run_pty(["/N"], input_bytes=b"pear\rapple\r" + EOF_KEY, stdout_pipe=True, timeout=20)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.out, lines("apple", "pear"))
        self.assertEqual(r.raw.count(b"\x1b[6n"), 0 if WINDOWS else 1)
        if not WINDOWS:
            self.assertGreater(r.raw.index(b"\x1b[6n"), r.raw.index(b"apple"))
        shown = ["Press ^Z for EOF, ^C to break.", "pear", "apple"] + EOF_ROWS
        self.assertEqual(r.screen[:len(shown) + 1], shown + [""], r)
        self.assertEqual(r.cursor, (len(shown) + 1, 1))


@wine_skip
class DumbTerminal(TempDirTest):
    def test_a_terminal_that_cannot_place_text_gets_the_text_alone(self):
        # TERM unset, empty or dumb: not one ESC byte reaches the terminal, so no
        # question is asked (nor waited for), and no marks are drawn; the text shows with
        # the glyph rules.
        self.write("EVIL.TXT", EVIL)
        self.write("DEEP.TXT", model.dos_text(model.worst_case_lines(200)))
        for term in ("dumb", "", None):
            env = without_term(term)
            with self.subTest(term=term, run="report"):
                r = run_pty(["DEEP.TXT", "OUT.TXT"], cwd=self.dir, env=env, answer_cursor=False, timeout=20)
                self.assertEqual(r.rc, 0, r)
                self.assertNotIn(b"\x1b", r.raw)
                rows = [row for row in r.screen if row]
                self.assertEqual(rows[:3], ["\u2500" * 47, " Sort statistics:",
                                            "      Input file : DEEP.TXT, 200 lines."], r)
                self.assertEqual(rows[-1], "      Output file: OUT.TXT, 200 lines.", r)
                self.assertEqual(self.read("OUT.TXT"), model.dos_text(sorted(model.worst_case_lines(200))))
            with self.subTest(term=term, run="text for the screen"):
                r = run_pty(["/N", "EVIL.TXT"], cwd=self.dir, env=env, answer_cursor=False, timeout=20)
                self.assertEqual(r.rc, 0, r)
                self.assertNotIn(b"\x1b", r.raw)
                self.assertEqual(r.screen[:2], EVIL_SHOWN, r)
            with self.subTest(term=term, run="keyboard"):
                r = run_pty(["/N"], input_bytes=b"pear\rapple\r\x04", cwd=self.dir, env=env,
                            answer_cursor=False, stdout_pipe=True, timeout=20)
                self.assertEqual(r.rc, 0, r)
                self.assertNotIn(b"\x1b", r.raw)
                self.assertEqual(r.out, lines("apple", "pear"))
                self.assertEqual(r.screen[:4], ["Press ^Z for EOF, ^C to break.", "pear", "apple", ""], r)
                self.assertEqual(r.stty_before, r.stty_after)


@wine_skip
class KeysWhileTheAnswerIsAwaited(TempDirTest):
    def test_keys_typed_from_the_start_are_keyboard_input(self):
        # Keys typed as soon as the program reads the keyboard (or has asked for the
        # cursor), on a terminal that answers late: line editing, the end-of-file key and
        # ^Z act as at any keyboard read; none is a byte of the input, and ^Z ends the
        # input without stopping the job.
        cases = [
            ("end-of-file key", b"bb\raa\r\x04", lines("aa", "bb")),
            ("backspace", b"bx\x7f\raa\r\x04", lines("aa", "b")),
            ("line kill", b"zz\x15bb\raa\r\x04", lines("aa", "bb")),
            ("^Z", b"bb\raa\r\x1a\r", lines("aa", "bb")),
        ]
        for name, keys, want in cases:
            with self.subTest(name):
                p = JobRun(["/N"], answer_delay=0.5, stdout_pipe=True)
                while p.queries == 0 and not p.suspend_off() and p._pump(0.05):
                    pass
                p.send(keys)
                r = p.finish(timeout=20)
                self.assertEqual(p.stops(), [])
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.out, want)
                self.assertEqual(p.stty_after, p.stty_before)

    def test_keys_typed_while_the_sort_asks_go_back_to_the_terminal(self):
        # The question comes as the sort starts; keys typed before its answer (or with no
        # answer) are the next reader's, taken as typed: Backspace and ^U edit the line,
        # the echo shows it, and ^Z neither stops the job nor is left behind.
        self.write("IN.TXT", lines("pear", "apple"))
        keys = b"ab\x7fc\x15xy\r\x1a"
        left = b"xy\n" if given_back_allowed() else b""
        for name, answer in (("answer after the keys", b"\x1b[1;1R"), ("no answer", b"")):
            with self.subTest(name):
                p = JobRun(["/N", "IN.TXT", "OUT.TXT"], cwd=self.dir, answer_cursor=False, keep_open=True)
                self.assertTrue(p.wait_for(b"\x1b[6n"))
                p.send(keys + answer)
                r = p.finish(timeout=20)
                self.assertEqual(p.stops(), [])
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(self.read("OUT.TXT"), lines("apple", "pear"))
                self.assertEqual(p.leftover, left)
                self.assertEqual(r.text, "xy" if left else "", r)
                self.assertEqual(p.stty_after, p.stty_before)
                os.remove(self.path("OUT.TXT"))


class MarksOnASmallScreen(TempDirTest):
    @wine_skip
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
        # The break comes while the sort's marks are shown: they go, the echo stays. On
        # one thread the marks are sent to the screen while the sort runs. Once the first
        # of them are on the screen the program is held (SIGSTOP) until the break has
        # come, so it finds the marks shown. Under Wine nothing is preset (its console
        # believes it starts at the top left), and its console has the echo off: the
        # key is seen by the signal it gives, waiting.
        order = list(range(500000))
        random.Random(7).shuffle(order)
        big = [b"%07d" % k for k in order]
        data = model.dos_text(big)
        want = model.dos_text(sorted(big))
        self.write("BIG.TXT", data)
        preset = [] if WINDOWS else ["keep"]
        p = None
        self.addCleanup(lambda: p is not None and p.proc.kill())
        for name, key, sig in (("typed ^C", b"\x03", signal.SIGINT), ("SIGTERM", signal.SIGTERM, signal.SIGTERM),
                               ("SIGUSR1", signal.SIGUSR1, signal.SIGUSR1)):
            with self.subTest(name):
                wine_skip(self, name)
                # On a busy machine the sort may be over before the run is held: that
                # run is let go to its end, and tried again.
                for attempt in range(5):
                    if p is not None:
                        p.proc.kill()   # a run left held by a failed case holds OUT.TXT
                    self.write("OUT.TXT", lines("kept"))
                    p = PtyRun(["/N", "BIG.TXT", "OUT.TXT"], cwd=self.dir, preset_rows=preset,
                               binary=VURN_ONETHREAD)
                    # The program sends its marks with the cursor saved and put back; Wine's
                    # console places them itself.
                    self.assertTrue(p.wait_for("." if WINDOWS else b"\x1b8", timeout=60), "the first marks are sent")
                    os.kill(p.proc.pid, signal.SIGSTOP)
                    os.waitpid(p.proc.pid, os.WUNTRACED)
                    p.pump_for(0.3)   # the screen as the run left it when held
                    if "." in p.screen.display[len(preset)]:
                        break
                    os.kill(p.proc.pid, signal.SIGCONT)
                    p.finish(timeout=60)
                self.assertIn(".", p.screen.display[len(preset)], "marks are shown")
                if isinstance(key, bytes):
                    p.send(key)
                    if WINDOWS:
                        self.assertTrue(wait_pending(p.proc.pid, sig), "the key gives the break")
                    else:
                        self.assertTrue(p.wait_for("^C"), "the terminal echoes the key")
                else:
                    os.kill(p.proc.pid, key)
                os.kill(p.proc.pid, signal.SIGCONT)
                r = p.finish(timeout=60)
                self.assertEqual(r.rc, BREAK_END if WINDOWS else -sig, r)   # the stop done, ended by the signal
                self.assertEqual(r.text, "\n".join(preset + ["^C"]), r)
                self.assertEqual(r.cursor, (len(preset) + 2, 1))
                self.assertTrue(self.read("BIG.TXT") == data, "the input is as it was")
                # The break came before the first sorted line: the output is as it was.
                self.assertEqual(self.read("OUT.TXT"), lines("kept"))


def wait_pending(pid, sig, timeout=20):
    """Wait until sig waits to be taken by the (stopped) process; False at the timeout."""
    import time
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(("SigPnd:", "ShdPnd:")) and int(line.split()[1], 16) >> (sig - 1) & 1:
                    return True
        time.sleep(0.001)
    return False


@wine_skip
class EndingSignals(TempDirTest):
    def test_every_ending_signal_puts_the_terminal_back(self):
        # The signal comes while the program waits for the cursor answer (asked as the
        # sort draws its first mark), with echo and line editing off. Each is a break;
        # the process then ends by it.
        self.write("IN.TXT", lines("pear", "apple"))
        for sig in (signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGRTMIN + 2, signal.SIGTERM):
            with self.subTest(signal=sig):
                p = PtyRun(["/N", "IN.TXT", "OUT.TXT"], cwd=self.dir, answer_cursor=False)
                while p.queries == 0 and p._pump(0.05):
                    pass
                p.proc.send_signal(sig)
                r = p.finish(timeout=30)
                self.assertEqual(r.rc, -sig, r)
                self.assertEqual(p.stty_after, p.stty_before)
                self.assertEqual(r.text, "^C", r)
                self.assertEqual(self.read("IN.TXT"), lines("pear", "apple"))
                # Stopped by the break before any output.
                self.assertEqual(self.read("OUT.TXT"), b"")
                os.remove(self.path("OUT.TXT"))

    def test_an_abort_puts_the_terminal_back(self):
        # An abort is no break: the process ends by it at once, but not with the
        # terminal left without echo and line editing, as the cursor answer's wait has it.
        import resource
        core = resource.getrlimit(resource.RLIMIT_CORE)
        resource.setrlimit(resource.RLIMIT_CORE, (0, core[1]))   # no core file left behind
        self.addCleanup(resource.setrlimit, resource.RLIMIT_CORE, core)
        self.write("IN.TXT", lines("pear", "apple"))
        p = PtyRun(["/N", "IN.TXT", "OUT.TXT"], cwd=self.dir, answer_cursor=False)
        while p.queries == 0 and p._pump(0.05):
            pass
        p.proc.send_signal(signal.SIGABRT)
        r = p.finish(timeout=30)
        self.assertEqual(r.rc, -signal.SIGABRT, r)
        self.assertEqual(p.stty_after, p.stty_before)
        self.assertEqual(self.read("IN.TXT"), lines("pear", "apple"))


def has_open(pid, path):
    """Process pid has the file at path open."""
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == path:
                return True
        except OSError:
            pass
    return False


def stop_and_wait(pid):
    """SIGSTOP to pid (not a child of ours), and the wait until it is stopped."""
    import time
    os.kill(pid, signal.SIGSTOP)
    while True:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
        if stat[stat.rindex(")") + 2] in "Tt":
            return
        time.sleep(0.001)


@wine_skip
class ShellConventions(TempDirTest):
    """A background job, nohup and an ignored signal, as Unix shells use them."""

    def test_a_break_ends_a_background_job_reading_the_terminal(self):
        # vurn T.TXT T.TXT & with the terminal as standard input, then kill %1 (also
        # after ^Z): the job is stopped, given the signal and continued, as the shell
        # does. The stop drops no key of the shell's and never stops at the terminal.
        order = list(range(300000))
        random.Random(3).shuffle(order)
        data = model.dos_text([b"%06d" % k for k in order])
        for name, sig in (("kill", signal.SIGTERM), ("kill -INT", signal.SIGINT), ("kill -HUP", signal.SIGHUP)):
            with self.subTest(name):
                self.write("T.TXT", data)
                p = JobRun(["/N", "T.TXT", "T.TXT"], cwd=self.dir, background=True)
                pid = p.job()
                target = os.path.realpath(self.path("T.TXT"))
                while not has_open(pid, target) and p.proc.poll() is None:
                    pass
                stop_and_wait(pid)
                os.kill(pid, sig)
                os.kill(pid, signal.SIGCONT)
                r = p.finish(timeout=60)
                by_terminal = ["stopped by signal %d" % s for s in (signal.SIGTTIN, signal.SIGTTOU)]
                self.assertEqual([s for s in p.stops() if s in by_terminal], [], "never stopped by the terminal")
                self.assertEqual(r.rc, 128 + sig, r)     # ended by the signal
                self.assertEqual(os.listdir(self.dir), ["T.TXT"], "no new file left")
                self.assertEqual(self.read("T.TXT"), data)

    def test_a_signal_ignored_at_the_start_stays_ignored(self):
        # nohup ignores SIGHUP for what it starts, a shell script's & command ignores
        # SIGINT (and trap '' INT does): the run sorts to its end.
        order = list(range(300000))
        random.Random(5).shuffle(order)
        data = model.dos_text([b"%06d" % k for k in order])
        want = model.dos_text([b"%06d" % k for k in range(300000)])
        for name, prefix, sig in (("nohup", ["nohup"], signal.SIGHUP),
                                  ("trap '' INT", ["sh", "-c", "trap '' INT; exec \"$0\" \"$@\""], signal.SIGINT),
                                  ("trap '' TERM", ["sh", "-c", "trap '' TERM; exec \"$0\" \"$@\""], signal.SIGTERM)):
            with self.subTest(name):
                self.write("T.TXT", data)
                p = subprocess.Popen(prefix + command(["/N", "T.TXT", "T.TXT"]), cwd=self.dir,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                target = os.path.realpath(self.path("T.TXT"))
                while not has_open(p.pid, target) and p.poll() is None:
                    pass
                if p.poll() is None:
                    stop_and_wait(p.pid)
                    os.kill(p.pid, sig)
                    os.kill(p.pid, signal.SIGCONT)
                out, err = p.communicate(timeout=60)
                self.assertEqual((p.returncode, out, err), (0, b"", b""))
                self.assertEqual(os.listdir(self.dir), ["T.TXT"])
                self.assertEqual(self.read("T.TXT"), want)

    def test_keys_typed_during_a_run_on_a_terminal_that_never_answers_reach_the_shell(self):
        # The cursor answer is awaited a short while after the question; keys typed
        # later are the shell's: echoed as they are typed, and left on its input (they
        # are never read and given back, which the kernel may refuse). A pause of the
        # trace holds the run.
        if not PASSWORD:
            self.skipTest("VURN_TEST_PASSWORD is not set")
        self.write("IN.TXT", lines("f", "c", "e", "a", "d", "b"))
        p = PtyRun(["/N", "/@700=" + PASSWORD, "IN.TXT", "OUT.TXT"], cwd=self.dir, answer_cursor=False,
                   keep_open=True)
        self.assertTrue(p.wait_for(b"\x1b[6n"), "the question")
        p.pump_for(ANSWER_WINDOW + 0.3)
        p.send(b"ls\r")
        self.assertTrue(p.wait_for("ls", timeout=5), "the keys are echoed as they are typed")
        self.assertIsNone(p.proc.poll(), "while the run goes on")
        r = p.finish(timeout=60)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(self.read("OUT.TXT"), lines("a", "b", "c", "d", "e", "f"))
        self.assertEqual(p.leftover, b"ls\n")
        self.assertEqual(p.stty_after, p.stty_before)


if __name__ == "__main__":
    unittest.main()
