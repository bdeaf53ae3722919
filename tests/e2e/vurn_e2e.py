"""Shared helpers of the end-to-end tests: run the real binaries on files, pipes and
pseudo terminals, and the model of the program's sort that the scripts check against."""
import os
import random
import shlex
import signal
import sys
import subprocess
import tempfile
import unittest

VURN = os.environ.get("VURN_BIN", "build/vurn")
VURN_DOSPC = os.environ.get("VURN_DOSPC_BIN", "build/tests/vurn_dospc")
VURN_NOXMS = os.environ.get("VURN_NOXMS_BIN", "build/tests/vurn_noxms")
VURN_ONETHREAD = os.environ.get("VURN_ONETHREAD_BIN", "build/tests/vurn_onethread")
PASSWORD = os.environ.get("VURN_TEST_PASSWORD", "")
SANITIZED = os.environ.get("VURN_SANITIZED", "0") in ("1", "ON", "TRUE", "true")
# A command prefix that runs the rest as the unprivileged user (the tests are run as root).
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
# The command that runs the binaries of a cross build (a Windows build's .exe under
# Wine), put before each of them; empty for a native build.
EMULATOR = shlex.split(os.environ.get("VURN_EMULATOR", ""))


def command(args, binary=None):
    """The command line that runs binary (VURN by default) with these argument words.
    Through an emulator, each byte of an argument is passed as its code page 437
    character, so that the Windows build, which reads its command line in that code
    page (Wine hands it over from UTF-8), gets the bytes the Linux build gets."""
    if not EMULATOR:
        return [binary or VURN] + list(args)
    return EMULATOR + [binary or VURN] + [os.fsencode(a).decode("cp437").encode("utf-8") for a in args]


class Result:
    def __init__(self, rc, out, err):
        self.rc, self.out, self.err = rc, out, err

    def __repr__(self):
        return "Result(rc=%r, out=%r, err=%r)" % (self.rc, self.out[:300], self.err[:300])


def run(args, stdin=b"", cwd=None, binary=None, timeout=120, stdin_file=None, **kw):
    """Run vurn with args (a list of argument words, passed as they are), standard input
    from bytes (a pipe) or from an open file, standard output and error captured."""
    cmd = command(args, binary)
    if stdin_file is not None:
        p = subprocess.run(cmd, stdin=stdin_file, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           cwd=cwd, timeout=timeout, **kw)
    else:
        p = subprocess.run(cmd, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           cwd=cwd, timeout=timeout, **kw)
    return Result(p.returncode, p.stdout, p.stderr)


def run_with_break(args, shown, cwd=None, binary=None, timeout=60):
    """Run vurn with args, standard input empty, output captured, and send it one SIGINT
    as soon as shown(err) holds for what it has written on standard error. The Result
    also tells whether the break was sent (broken); a run that outlasts the timeout
    after it is killed and raises subprocess.TimeoutExpired."""
    p = subprocess.Popen(command(args, binary), cwd=cwd, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    err, broken = b"", False
    try:
        while not shown(err):
            chunk = os.read(p.stderr.fileno(), 4096)
            if not chunk:
                break
            err += chunk
        else:
            p.send_signal(signal.SIGINT)
            broken = True
        rc = p.wait(timeout=timeout)
        err += p.stderr.read()
        out = p.stdout.read()
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        p.stdout.close()
        p.stderr.close()
    r = Result(rc, out, err)
    r.broken = broken
    return r


def lines(*texts):
    """DOS text: each line ended by CR LF."""
    return b"".join(t.encode("latin-1") if isinstance(t, str) else t for t in
                    [x + ("\r\n" if isinstance(x, str) else b"\r\n") for x in texts])


class TempDirTest(unittest.TestCase):
    """A test with a fresh working folder."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()


# ---- pseudo terminals ------------------------------------------------------------

class PtyResult:
    """What a run on a pseudo terminal gave: exit code (negative: killed by that
    signal), the raw bytes the program sent to the terminal, and the rendered screen
    (one string per row, trailing blanks removed), with the cursor position (row,
    column from 1); out holds what went to standard output when that was a pipe."""

    def __init__(self, rc, raw, screen, cursor, out=None):
        self.rc, self.raw, self.screen, self.cursor, self.out = rc, raw, screen, cursor, out

    @property
    def text(self):
        """The rendered screen as one text, rows joined by newlines, trailing empty rows dropped."""
        rows = list(self.screen)
        while rows and not rows[-1]:
            rows.pop()
        return "\n".join(rows)

    def __repr__(self):
        return "PtyResult(rc=%r, screen=%r)" % (self.rc, self.text[-1500:])


class PtyRun:
    """A binary running on a pseudo terminal that is its standard input, output and
    error and its controlling terminal (standard output a pipe instead when
    stdout_pipe is true), with TERM=xterm unless env says otherwise. The terminal's
    output is fed to a pyte screen as it comes; a cursor-position query (ESC [ 6 n)
    is answered from that screen when answer_cursor is true. Use send() for keys, wait_for() to wait for screen text,
    finish() to collect the result.

    preset_rows: lines of text shown on the screen before the program starts (as a
    shell would have left them); the cursor stands at the start of the row below, or
    at preset_cursor (row, column from 1). answer_delay: seconds the terminal takes to
    answer (a slow link); answer_split (n, pause): the answer's first n bytes come
    then, the rest pause seconds later (a busy link). stdin_file: an open file as
    standard input instead of the terminal. keep_open: the terminal stays open after
    the program's end, as under a shell, and the result's leftover holds what the
    program left on its input."""

    def __init__(self, args, cols=80, rows=25, cwd=None, binary=None, answer_cursor=True,
                 env=None, preset_rows=(), stdout_pipe=False, preset_cursor=None, answer_delay=0.0,
                 stdin_file=None, keep_open=False, answer_split=None):
        import fcntl
        import struct
        import termios
        import pyte

        self.cols, self.rows = cols, rows
        self.answer_cursor = answer_cursor
        self.answer_delay = answer_delay
        self.answer_split = answer_split
        self._answers = []          # (due time, bytes) of answers not yet sent
        self.screen = pyte.Screen(cols, rows)
        self.stream = pyte.ByteStream(self.screen)
        self.raw = bytearray()
        self.out = bytearray() if stdout_pipe else None
        self._scan_from = 0
        self.queries = 0
        for k, line in enumerate(preset_rows):
            self.stream.feed((line + ("\r\n" if k + 1 < len(preset_rows) else "")).encode("utf-8"))
        if preset_rows:
            self.stream.feed(b"\r\n")
        if preset_cursor:
            self.stream.feed(b"\x1b[%d;%dH" % preset_cursor)
        master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        self.master = master
        self.slave_name = os.ttyname(slave)
        self.stty_before = stty_settings(slave)

        def child_setup():
            fcntl.ioctl(2, termios.TIOCSCTTY, 0)

        cmd = command(args, binary)
        if env is None:
            env = dict(os.environ, TERM="xterm")   # the kind of terminal pyte stands for
        stdout = subprocess.PIPE if stdout_pipe else slave
        self.proc = subprocess.Popen(cmd, stdin=slave if stdin_file is None else stdin_file, stdout=stdout,
                                     stderr=slave, cwd=cwd, env=env, start_new_session=True,
                                     preexec_fn=child_setup, close_fds=True)
        self.slave = slave if keep_open else None
        if not keep_open:
            os.close(slave)
        self._eof = False
        self._pipe = self.proc.stdout.fileno() if stdout_pipe else None

    def _pump(self, timeout):
        """Read what the program sent within timeout seconds; False at the end of the
        terminal's output (standard output on a pipe is read to its end as well)."""
        import select
        import time
        self._send_due_answers()
        if self._eof and self._pipe is None:
            return False
        if self._answers:
            timeout = max(0.0, min(timeout, self._answers[0][0] - time.monotonic()))
        watched = ([] if self._eof else [self.master]) + ([self._pipe] if self._pipe is not None else [])
        r, _, _ = select.select(watched, [], [], timeout)
        self._send_due_answers()
        if self._pipe is not None and self._pipe in r:
            data = os.read(self._pipe, 65536)
            self.out += data
            if not data:
                self._pipe = None
        if self.master not in r:
            return not (self._eof and self._pipe is None)
        try:
            data = os.read(self.master, 65536)
        except OSError:
            data = b""
        if not data:
            self._eof = True
            return self._pipe is not None
        self.raw += data
        # Answer each cursor-position query at the place the screen has reached.
        while True:
            at = self.raw.find(b"\x1b[6n", self._scan_from)
            if at < 0:
                self.stream.feed(bytes(self.raw[self._scan_from:]))
                self._scan_from = len(self.raw)
                break
            self.stream.feed(bytes(self.raw[self._scan_from:at]))
            self._scan_from = at + 4
            self.queries += 1
            if self.answer_cursor:
                y, x = self.screen.cursor.y + 1, self.screen.cursor.x + 1
                answer, due = b"\x1b[%d;%dR" % (y, x), time.monotonic() + self.answer_delay
                n, pause = self.answer_split or (len(answer), 0.0)
                self._answers.append((due, answer[:n]))
                if answer[n:]:
                    self._answers.append((due + pause, answer[n:]))
                self._send_due_answers()
        return True

    def _send_due_answers(self):
        import time
        while self._answers and self._answers[0][0] <= time.monotonic():
            try:
                os.write(self.master, self._answers.pop(0)[1])
            except OSError:
                pass   # the terminal is gone with the program

    def pump_for(self, seconds):
        """Take output for that long (or until the output ends)."""
        import time
        end = time.monotonic() + seconds
        while time.monotonic() < end and self._pump(max(0.0, end - time.monotonic())):
            pass

    def wait_for(self, text, timeout=20):
        """Wait until the rendered screen shows text (str) or the raw output holds it
        (bytes). True when it appeared."""
        import time
        end = time.monotonic() + timeout
        while True:
            if isinstance(text, bytes):
                if text in self.raw:
                    return True
            elif text in "\n".join(self.screen.display):
                return True
            left = end - time.monotonic()
            if left <= 0 or not self._pump(min(left, 0.1)):
                if isinstance(text, bytes):
                    return text in self.raw
                return text in "\n".join(self.screen.display)

    def suspend_off(self):
        """The program has switched the terminal's suspend key off: it reads the keyboard
        (or waits for the cursor answer)."""
        import termios
        try:
            return termios.tcgetattr(self.master)[6][termios.VSUSP] in (b"\0", 0)
        except termios.error:
            return False

    def wait_started(self, timeout=5):
        """Wait until the program reads the keyboard, has asked for the cursor position
        or has ended; after a question without an answer, also until its wait for the
        answer is over."""
        import time
        end = time.monotonic() + timeout
        while self.queries == 0 and not self.suspend_off() and time.monotonic() < end and self._pump(0.05):
            pass
        if not self.queries:
            return
        if not self.answer_cursor:
            self.pump_for(0.4)
        else:
            self.pump_for(0.05)

    def send(self, data):
        """Type bytes at the keyboard (b"\\x03" is ^C, b"\\x1a" ^Z, b"\\x04" the EOF key)."""
        if isinstance(data, str):
            data = data.encode("latin-1")
        os.write(self.master, data)

    def finish(self, timeout=120):
        """Wait for the program's end and its last output; returns a PtyResult."""
        import time
        end = time.monotonic() + timeout
        while self.proc.poll() is None and time.monotonic() < end:
            self._pump(0.05)
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        if self.slave is None:
            while self._pump(0.2):
                pass
        else:
            # The terminal stays open: take what comes until the answers due are in.
            last = max([due for due, _ in self._answers] + [time.monotonic()])
            self.pump_for(last - time.monotonic() + 0.3)
        self.stty_after = stty_settings_of(self.slave_name)
        self.leftover = self._take_leftover() if self.slave is not None else None
        os.close(self.master)
        if self.out is not None:
            self.proc.stdout.close()
        screen = [row.rstrip() for row in self.screen.display]
        cursor = (self.screen.cursor.y + 1, self.screen.cursor.x + 1)
        return PtyResult(self.proc.returncode, bytes(self.raw), screen, cursor,
                         bytes(self.out) if self.out is not None else None)


    def _take_leftover(self):
        """What waits on the terminal's input for the next reader; the terminal is closed."""
        import termios
        attrs = termios.tcgetattr(self.slave)
        attrs[3] &= ~(termios.ICANON | termios.ECHO)
        attrs[6][termios.VMIN], attrs[6][termios.VTIME] = 0, 0
        termios.tcsetattr(self.slave, termios.TCSANOW, attrs)
        data = b""
        while True:
            chunk = os.read(self.slave, 4096)
            if not chunk:
                break
            data += chunk
        os.close(self.slave)
        return data


def stty_settings(fd):
    """The terminal settings of fd as `stty -g` prints them."""
    p = subprocess.run(["stty", "-g"], stdin=fd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return p.stdout.strip()


def stty_settings_of(path):
    try:
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    except OSError:
        return None
    try:
        return stty_settings(fd)
    finally:
        os.close(fd)


def run_pty(args, input_bytes=b"", cols=80, rows=25, cwd=None, binary=None, answer_cursor=True,
            keys=(), timeout=120, env=None, preset_rows=(), stdout_pipe=False, **options):
    """Run a binary on a pseudo terminal (standard input, output and error all the
    terminal), answering its cursor-position query unless answer_cursor is false.
    input_bytes are typed once the program has set up its screen; keys is a list of
    further steps, each bytes to type or a pair (text to wait for on the screen, or a
    number of seconds to wait; bytes to type then). Returns a PtyResult with exit
    code, raw bytes and the rendered screen (and standard output, with stdout_pipe);
    its stty_before and stty_after hold the terminal settings before the start and
    after the end. Further options are PtyRun's."""
    run = PtyRun(args, cols=cols, rows=rows, cwd=cwd, binary=binary, answer_cursor=answer_cursor,
                 env=env, preset_rows=preset_rows, stdout_pipe=stdout_pipe, **options)
    run.wait_started()
    if input_bytes:
        run.send(input_bytes)
    for step in keys:
        if isinstance(step, (bytes, str)):
            run.send(step)
            continue
        wait, data = step
        if isinstance(wait, (int, float)):
            run.pump_for(wait)
        else:
            run.wait_for(wait)
        run.send(data)
    result = run.finish(timeout=timeout)
    result.stty_before, result.stty_after = run.stty_before, run.stty_after
    result.leftover = run.leftover
    return result


# ---- the model of the sort -----------------------------------------------------

sys.setrecursionlimit(10000)   # the quicksort model recurses as deep as the program

# The program's quicksort, modelled: the exact exchange scheme over the keys, so that
# the expected order of equal keys is known.
_FOLD = bytes.maketrans(b"abcdefghijklmnopqrstuvwxyz", b"ABCDEFGHIJKLMNOPQRSTUVWXYZ")


def sort_key(line, column=1, ignore_case=False):
    """The key a line sorts by: its first 255 characters from the column on, a to z
    folded to capitals when the case is ignored."""
    k = line[:255]
    if column > 1:
        k = k[column - 1:]
    if ignore_case:
        k = k.translate(_FOLD)
    return k


def trim(line):
    return line.strip(b"\t\n\r ")


def quicksort(lines, column=1, ignore_case=False, calls=None):
    """Lines (bytes) in the order the program leaves them; also the deepest call.
    calls, when a list, receives (depth, lo, hi) of every call in order."""
    keys = [sort_key(s, column, ignore_case) for s in lines]
    a = list(range(len(lines)))
    deepest = [0]

    def sort(lo, hi, depth):
        deepest[0] = max(deepest[0], depth)
        if calls is not None:
            calls.append((depth, lo, hi))
        pivot = keys[a[(lo + hi) // 2]]
        i, j = lo, hi
        while True:
            while keys[a[i]] < pivot:
                i += 1
            while pivot < keys[a[j]]:
                j -= 1
            if i <= j:
                a[i], a[j] = a[j], a[i]
                i += 1
                j -= 1
            if i > j:
                break
        if lo < j:
            sort(lo, j, depth + 1)
        if i < hi:
            sort(i, hi, depth + 1)

    if a:
        sort(0, len(a) - 1, 1)
    return [lines[n] for n in a], deepest[0]


def expected_output(lines, column=1, ignore_case=False, trim_ws=False, descending=False):
    """The output bytes of a run over CR LF lines (each at most 255 characters)."""
    if trim_ws:
        lines = [trim(s) for s in lines if s]
    out, _ = quicksort(lines, column, ignore_case)
    if descending:
        out.reverse()
    return b"".join(s + b"\r\n" for s in out)


def random_lines(seed, n, max_len, alphabet=b"aAbBzZ [_`{~\x80\xe9\xff\t09"):
    rng = random.Random(seed)
    return [bytes(rng.choice(alphabet) for _ in range(rng.randint(0, max_len))) for _ in range(n)]


def worst_case_lines(n):
    """Distinct lines arranged so that every pivot is the smallest key of its range: each
    call exchanges its first line with its middle one and recurses on the rest."""
    v = list(range(n))
    for k in range(n - 2, -1, -1):
        m = (k + n - 1) // 2
        v[k], v[m] = v[m], v[k]
    return [b"line %06d" % k for k in v]


def dos_text(lines):
    return b"".join(s + b"\r\n" for s in lines)
