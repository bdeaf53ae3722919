"""Shared helpers of the end-to-end tests: run the real binaries on files, pipes and
pseudo terminals, and the model of the program's sort that the scripts check against.
With VURN_EMULATOR set they run the Windows build under Wine on the same case tables,
which say where Windows differs by design; a case that Wine cannot show is skipped by
its id in WINE_SKIPS, with the reason."""
import atexit
import os
import random
import shlex
import shutil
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
# Wine), put before each of them; empty for a native build. The Windows build is the
# one cross build, so WINDOWS says the binaries are .exe files run under Wine.
EMULATOR = shlex.split(os.environ.get("VURN_EMULATOR", ""))
WINDOWS = bool(EMULATOR)
# Under Wine: the emulator for runs as the unprivileged user (a prefix of that user's
# own); the tool that starts a program as a Windows parent does (a command line that
# Wine cannot build from an argument list, standard handles on files that Windows
# opened); the holder of a file as a run holds it (tests/win32/).
NOBODY_EMULATOR = shlex.split(os.environ.get("VURN_NOBODY_EMULATOR", ""))
WINDOWS_PARENT = os.environ.get("VURN_WINDOWS_PARENT", "")
FILE_HOLDER = os.environ.get("VURN_FILE_HOLDER", "")

# How the hosts differ by design, for the case tables. The key that ends keyboard input:
# the terminal's end-of-file key on Linux; ^Z and Enter at a Windows console, which
# shows it as a row "^Z" of its own (EOF_ROWS).
EOF_KEY = b"\x1a\r" if WINDOWS else b"\x04"
EOF_ROWS = ["^Z"] if WINDOWS else []
# The exit status (as subprocess gives it) of a run that a break stopped: on Linux the
# process ends by the signal once the stop is done; on Windows with exit code 255.
BREAK_END = 255 if WINDOWS else -signal.SIGINT


def _as_bytes(arg):
    return os.fsencode(arg) if isinstance(arg, str) else bytes(arg)


def _wine_words(tail):
    """The argument words from which Wine builds a command line whose tail is exactly
    tail, or None. Wine joins the words with single blanks and quotes a word that is
    empty or holds a blank, a tab or a quote (with a backslash before each quote)."""
    words = tail.split(b" ") if tail else []
    if b'"' in tail or b"\t" in tail or not all(words):
        return None
    return words


def windows_path(path):
    """A host path as Wine names it: drive Z: is the root of the Unix file system."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def command(args, binary=None, nobody=False, stdin_path=None, stdout_path=None, windows_pipe=False,
            windows_parent=False, limit=(), windows_pipe_out=False, stdin_closed=False):
    """The command line that runs binary (VURN by default) with these argument words,
    as the unprivileged user when nobody is true. The program's command tail is the
    words joined by blanks. Through the emulator (Wine) each byte of the tail is passed
    as its code page 437 character, so that the Windows build, which reads its command
    line in that code page (Wine hands it over from UTF-8), gets the bytes the Linux
    build gets. A tail that Wine would quote or change, and standard input or output on
    a file (stdin_path, stdout_path: that file, for the Windows parent to open; the
    caller's own standard handle is then not used), go through the Windows parent.
    On Linux the caller opens those files itself. windows_pipe: standard input is a pipe
    that a break must be able to cut a wait on short; Wine cannot watch a Unix pipe, so
    the Windows parent puts a Windows pipe between (windows_pipe_out: the same for
    standard output, which the parent copies to its own). stdin_closed (under Wine):
    the Windows parent gives no standard input at all. windows_parent: through the Windows
    parent in any case. (Under the parent the program runs in a process session of its
    own: see start_run().) A run as the unprivileged user runs a copy of the binary that
    the user can reach when the checkout lies where it cannot (a folder of mode 0700);
    limit: words put before the program, after the change of user (prlimit ...)."""
    binary = binary or VURN
    if nobody:
        binary = reachable_by_nobody(binary)
    if not EMULATOR:
        return (NOBODY if nobody else []) + list(limit) + [binary] + list(args)
    emulator = EMULATOR + list(limit)
    parent = WINDOWS_PARENT
    if nobody:
        if not NOBODY_EMULATOR or not os.path.isdir(_prefix_of(NOBODY_EMULATOR)):
            raise unittest.SkipTest("a run as another user under Wine needs a prefix of that user's own, "
                                    "which the session makes only when run as root and where that "
                                    "user can reach the build folder")
        emulator = NOBODY + list(limit) + NOBODY_EMULATOR
        parent = reachable_by_nobody(WINDOWS_PARENT) if WINDOWS_PARENT else ""
    tail = b" ".join(_as_bytes(a) for a in args)
    words = _wine_words(tail)
    if words is not None and stdin_path is None and stdout_path is None and not (
            windows_pipe or windows_parent or windows_pipe_out or stdin_closed):
        return emulator + [binary] + [w.decode("cp437").encode("utf-8") for w in words]
    if not parent:
        raise RuntimeError("this run needs the Windows parent under Wine (VURN_WINDOWS_PARENT)")
    handles = (["--in", windows_path(stdin_path)] if stdin_path else []) + \
        (["--out", windows_path(stdout_path)] if stdout_path else []) + (["--pipe-in"] if windows_pipe else []) + \
        (["--pipe-out"] if windows_pipe_out else []) + (["--no-in"] if stdin_closed else [])
    return emulator + [parent] + handles + [tail.hex(), windows_path(binary)]


_reach = {}          # path: what the unprivileged user runs for it
_shared = []         # the folder of the copies, made once


def _nobody_can_read(path):
    p = subprocess.run(NOBODY + ["test", "-r", path], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return p.returncode == 0


def reachable_by_nobody(path):
    """path itself when the unprivileged user can read it, else a copy of it in a
    folder of the system's temporary area that the user can reach (made once, removed
    at the end); the test is skipped, with that reason, when there is no such folder."""
    path = os.path.abspath(path)
    if os.geteuid() != 0:
        return path
    if path not in _reach:
        if _nobody_can_read(path):
            _reach[path] = path
        else:
            if not _shared:
                folder = tempfile.mkdtemp(prefix="vurn-nobody-", dir="/tmp" if os.path.isdir("/tmp") else None)
                os.chmod(folder, 0o755)
                atexit.register(shutil.rmtree, folder, True)
                _shared.append(folder)
            copy = os.path.join(_shared[0], "%d-%s" % (len(_reach), os.path.basename(path)))
            shutil.copyfile(path, copy)
            os.chmod(copy, 0o755)
            if not _nobody_can_read(copy):
                raise unittest.SkipTest("the unprivileged user can reach neither %s nor a copy of it in %s"
                                        % (path, _shared[0]))
            _reach[path] = copy
    return _reach[path]


def _file_name(f):
    """The path of a regular file that f (an open file) reads, or None."""
    name = getattr(f, "name", None)
    if isinstance(name, str) and os.path.isfile(name):
        return os.path.abspath(name)
    return None


def _prefix_of(emulator):
    for word in emulator:
        if word.startswith("WINEPREFIX="):
            return word[len("WINEPREFIX="):]
    return ""


def nobody_command(args, binary=None):
    """command() for a run as the unprivileged user."""
    return command(args, binary, nobody=True)


def tagged_environment():
    """An environment that marks the processes started with it (and their Windows
    children, which Wine starts outside the parent's process tree): (tag, environment)."""
    tag = os.urandom(8).hex()
    return tag, dict(os.environ, VURN_TEST_RUN=tag)


def windows_runs(tag, binary=None):
    """The Wine processes that carry tag and run binary (VURN by default): the programs.
    A process is known by the program that its command line starts with: Wine writes
    the Windows command line over a starting process's own, and a look in the middle
    of that sees neither name."""
    program = os.path.basename(binary or VURN).lower().encode()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as f:
                if b"VURN_TEST_RUN=" + tag.encode() not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/cmdline" % name, "rb") as f:
                first = f.read().split(b"\0")[0]
            if not os.readlink("/proc/%s/exe" % name).startswith("/usr/lib/wine/"):
                continue
        except OSError:
            continue
        if first.replace(b"\\", b"/").rsplit(b"/", 1)[-1].lower() == program:
            found.append(int(name))
    return found


# ---- cases that Wine cannot show --------------------------------------------------
#
# Under the emulator a case is skipped only where Wine cannot show what Windows would
# do, by its id (script.Class.test, with [subcase] for one row of a table), with the
# reason Wine gives. Where Windows differs by design the tables say so instead (EOF_KEY,
# BREAK_END, ...). `vurn_e2e.py --wine-skips` prints the list for doc/DEVELOPING.md.

PRESET_SCREEN = ("Wine's console believes it starts at the top left of the terminal, so the "
                 "program's rows land in the wrong place after a screen (or a cursor) that the "
                 "test set beforehand")
NO_CURSOR_QUERY = ("there is no cursor query on Windows: the row comes from the console's screen "
                   "buffer (and Wine never answers ESC [ 6 n to a program), so there is no answer "
                   "to wait for, to be late or to give keys back around")
POSIX_SIGNALS = ("SIGTERM, SIGHUP, SIGUSR1 and the other ending signals have no Windows meaning: "
                 "under Wine they kill the process outright (SIGUSR1 and SIGPIPE are Wine's own, "
                 "SIGQUIT exits 0); a break on Windows is Ctrl-C, which the tables cover")
JOB_CONTROL = ("job control and the terminal's suspend key are POSIX: a Windows console has neither "
               "(under Wine the test turns the pty's suspend key off, as it would eat ^Z)")
NO_TERM = ("TERM means nothing on Windows: the console API places text on any console, and Wine's "
           "console sends escape sequences of its own whatever TERM says")
POSIX_LIMITS = ("The limits of ulimit, prlimit and setrlimit are POSIX: a Windows process has none "
                "(under Wine the limit falls on Wine itself)")
PROC_VIEW = ("what the program writes on the console, Wine's console writes, in a process of its own: "
             "/proc of the program never shows it waiting in that write to a stopped terminal")
LINUX_DEVICES = ("\\dev\\tty, \\dev\\stderr, \\dev\\null, \\proc\\self\\fd\\2, a terminal by its device "
                 "name and a named pipe (FIFO) in a folder are Linux files that Wine shows through its "
                 "drive Z:; the names mean nothing on Windows, where the screen is CON, the empty device "
                 "NUL, and a named pipe lives under \\\\.\\pipe\\")
UNIX_PERMISSIONS = ("Unix permission bits, owners, the sticky bit and a folder's search bit: Windows "
                    "keeps attributes and access lists instead (and lets everyone pass through a "
                    "folder by default), which Wine does not map to them")
APPEND_ONLY = ("an append-only folder (chattr +a) is an attribute of Linux file systems that Windows "
               "has no counterpart of; Wine reports its refusal of the rename as access denied, which "
               "on Windows means the file is open elsewhere")
MAX_PATH = ("a Windows current folder is at most 259 characters long (MAX_PATH): a folder path "
            "of thousands cannot be one (Wine then starts the program in C:\\windows)")

ARGUMENT_WORDS = ("on Windows the command tail is the command line as cmd.exe passed it (quotes as typed), not "
                  "argument words joined: there is no word with a blank to keep whole, and the tests hand Wine "
                  "a tail, not words")

GLYPHS_BY_NAME = "test_terminal.NamedTerminals.test_output_to_the_screen_by_any_name_shows_glyphs"
SHELL_SEES = "test_signals.ShellSeesTheSignal.test_the_shell_sees_128_and_the_signal"
HARD_PLACES = "test_rewrite.HardPlaces.test_sorted_onto_itself_in_hard_places"
HELD_INPUTS = "test_rewrite.TakingTurns.test_inputs_that_cannot_be_held_are_read_as_before"
WINE_SKIPS = {
    "test_display.MarksOnTheScreen.test_the_rest_of_the_screen_stays": PRESET_SCREEN,
    "test_terminal.MarksOnASmallScreen.test_marks_never_leave_the_cursor_row": PRESET_SCREEN,
    "test_terminal.SlowCursorAnswer": NO_CURSOR_QUERY,
    "test_terminal.KeysWhileTheAnswerIsAwaited": JOB_CONTROL,
    "test_terminal.DumbTerminal": NO_TERM,
    GLYPHS_BY_NAME + "[\\dev\\tty]": LINUX_DEVICES,
    GLYPHS_BY_NAME + "[\\dev\\stderr]": LINUX_DEVICES,
    GLYPHS_BY_NAME + "[\\proc\\self\\fd\\2]": LINUX_DEVICES,
    "test_terminal.NamedTerminals.test_output_to_another_terminal_shows_glyphs_there": LINUX_DEVICES,
    "test_terminal.NamedTerminals.test_input_from_the_terminal_by_name_reads_like_the_keyboard": LINUX_DEVICES,
    HELD_INPUTS + "[a named pipe]": LINUX_DEVICES,
    HELD_INPUTS + "[\\dev\\null]": LINUX_DEVICES,
    "test_terminal.MarksOnASmallScreen.test_a_break_blanks_the_marks[SIGTERM]": POSIX_SIGNALS,
    "test_terminal.MarksOnASmallScreen.test_a_break_blanks_the_marks[SIGUSR1]": POSIX_SIGNALS,
    "test_terminal.EndingSignals": POSIX_SIGNALS,
    SHELL_SEES + "[SIGTERM]": POSIX_SIGNALS,
    SHELL_SEES + "[SIGHUP]": POSIX_SIGNALS,
    SHELL_SEES + "[SIGUSR1]": POSIX_SIGNALS,
    SHELL_SEES + "[SIGALRM]": POSIX_SIGNALS,
    SHELL_SEES + "[SIGRTMIN+3]": POSIX_SIGNALS,
    "test_store.AddressSpaceLimit": POSIX_LIMITS,
    "test_threads.WhatTheHostRefuses.test_no_thread_to_be_had": POSIX_LIMITS,
    "test_threads.WhatTheHostRefuses.test_little_address_space": POSIX_LIMITS,
    "test_threads.WhatTheHostRefuses.test_small_process_stack": POSIX_LIMITS,
    "test_threads.BreakWhileTheTerminalIsStopped": PROC_VIEW,
    HARD_PLACES + "[folder path of 4080, file-size limit]": MAX_PATH,
    HARD_PLACES + "[folder path of 5000, file-size limit]": MAX_PATH,
    HARD_PLACES + "[folder path of 4080]": MAX_PATH,
    HARD_PLACES + "[folder path of 5000]": MAX_PATH,
    HARD_PLACES + "[append-only folder]": APPEND_ONLY,
    "test_robustness.RobustnessTest.test_rewrite_onto_itself_in_a_very_deep_folder": MAX_PATH,
    "test_robustness.RobustnessTest.test_rewrite_onto_itself_of_another_users_file_in_a_sticky_folder":
        UNIX_PERMISSIONS,
    "test_robustness.RobustnessTest.test_a_folder_that_may_not_be_searched_denies_access": UNIX_PERMISSIONS,
    "test_files.FilesTest.test_sorted_onto_itself_keeps_the_mode": UNIX_PERMISSIONS,
    "test_shared_folder.SharedFolder": UNIX_PERMISSIONS,
    "test_files.FilesTest.test_sorted_onto_itself_keeps_the_owner": UNIX_PERMISSIONS,
    "test_cmdline.OneArgumentOneName": ARGUMENT_WORDS,
    "test_terminal.ShellConventions": ("background jobs, nohup and signals ignored by a shell are POSIX job "
                                       "control and signals: a Windows console has none of them, and there is no "
                                       "cursor query to wait for"),
    "test_files.ExistingOutputKept.test_a_read_error": ("a folder as standard input is a Unix shell's: "
                                                        "cmd.exe cannot redirect one, and Wine opens none"),
}


def _case_id(module, qualname, case=None):
    script = os.path.splitext(os.path.basename(sys.modules[module].__file__))[0]
    return "%s.%s" % (script, qualname) + ("[%s]" % case if case is not None else "")


def wine_skip(target, case=None):
    """As a decorator of a test method or class: skipped under the emulator, with its
    reason from WINE_SKIPS (an id missing there is an error on every host). Called as
    wine_skip(self, case) inside a test's subTest for each row of its table: the row is
    skipped under the emulator when WINE_SKIPS names it."""
    if isinstance(target, unittest.TestCase):
        cls = type(target)
        method = target.id().rsplit(".", 1)[1]
        key = _case_id(cls.__module__, "%s.%s" % (cls.__qualname__, method), case)
        if WINDOWS and key in WINE_SKIPS:
            raise unittest.SkipTest("Wine: " + WINE_SKIPS[key])
        return
    key = _case_id(target.__module__, target.__qualname__)
    if key not in WINE_SKIPS:
        raise KeyError("no reason for %s in WINE_SKIPS" % key)
    return unittest.skipIf(WINDOWS, "Wine: " + WINE_SKIPS[key])(target)


def _ends(data, n=300):
    """The start and the end of a long output, for a failure's message."""
    return repr(data) if len(data) <= 2 * n else "%r ... (%d bytes) ... %r" % (data[:n], len(data), data[-n:])


# What the latest runs of a test gave (exit code, output, screen), shown when it fails.
SEEN = []


def seen(result):
    SEEN.append(result)
    del SEEN[:-4]
    return result


class Result:
    def __init__(self, rc, out, err):
        self.rc, self.out, self.err = rc, out, err

    def __repr__(self):
        return "Result(rc=%r, out=%s, err=%s)" % (self.rc, _ends(self.out), _ends(self.err))


def run(args, stdin=b"", cwd=None, binary=None, timeout=120, stdin_file=None, **kw):
    """Run vurn with args (a list of argument words, passed as they are), standard input
    from bytes (a pipe) or from an open file, standard output and error captured. Under
    Wine a file as standard input is opened by the Windows parent."""
    if WINDOWS and stdin_file is not None and _file_name(stdin_file):
        cmd, stdin_file = command(args, binary, stdin_path=_file_name(stdin_file)), subprocess.DEVNULL
    else:
        cmd = command(args, binary)
    if stdin_file is not None:
        p = subprocess.run(cmd, stdin=stdin_file, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           cwd=cwd, timeout=timeout, **kw)
    else:
        p = subprocess.run(cmd, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           cwd=cwd, timeout=timeout, **kw)
    return seen(Result(p.returncode, p.stdout, p.stderr))


def start_run(args, binary=None, windows_pipe=False, windows_pipe_out=False, **popen):
    """Starts a run that the test sends signals to: the process and the pid of the
    program (None when it ended before it was found). Under Wine the program runs under
    the Windows parent, whose exit code is the program's Windows exit code: Wine may
    end a process that exits while the thread of a signal still runs by SIGKILL, its
    exit code set all the same. The program itself is then a Wine process in a session
    of its own, found by a tag in its environment."""
    if not WINDOWS:
        p = subprocess.Popen(command(args, binary), **popen)
        return p, p.pid
    tag, env = tagged_environment()
    env.update(popen.pop("env", None) or {})
    p = subprocess.Popen(command(args, binary, windows_parent=True, windows_pipe=windows_pipe,
                                 windows_pipe_out=windows_pipe_out), env=env, **popen)
    while p.poll() is None:
        runs = windows_runs(tag, binary)
        if runs:
            return p, runs[0]
    return p, None


def end_run(p, pid):
    """Kills what is left of a run that start_run started."""
    for victim in (pid, p.pid if p.poll() is None else None):
        if victim is not None:
            try:
                os.kill(victim, signal.SIGKILL)
            except OSError:
                pass
    p.wait()


def run_with_break(args, shown, cwd=None, binary=None, timeout=60):
    """Run vurn with args, standard input empty, output captured, and send it one SIGINT
    as soon as shown(err) holds for what it has written on standard error. The Result
    also tells whether the break was sent (broken); a run that outlasts the timeout
    after it is killed and raises subprocess.TimeoutExpired."""
    p, pid = start_run(args, binary, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)
    err, broken = b"", False
    try:
        while not shown(err):
            chunk = os.read(p.stderr.fileno(), 4096)
            if not chunk:
                break
            err += chunk
        else:
            if pid is not None:
                os.kill(pid, signal.SIGINT)
                broken = True
        rc = p.wait(timeout=timeout)
        err += p.stderr.read()
        out = p.stdout.read()
    finally:
        if p.poll() is None:
            end_run(p, pid)
        p.stdout.close()
        p.stderr.close()
    r = Result(rc, out, err)
    r.broken = broken
    return seen(r)


def lines(*texts):
    """DOS text: each line ended by CR LF."""
    return b"".join(t.encode("latin-1") if isinstance(t, str) else t for t in
                    [x + ("\r\n" if isinstance(x, str) else b"\r\n") for x in texts])


def describe_folder(folder, limit=40):
    """What a folder holds, for a failure's log: each file's name, size, start and end."""
    out = []
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        for name in sorted(files) + [d + "/" for d in dirs]:
            path = os.path.join(root, name.rstrip("/"))
            shown = os.path.relpath(path, folder) + ("/" if name.endswith("/") else "")
            try:
                st = os.lstat(path)
                if name.endswith("/") or not os.path.isfile(path) or os.path.islink(path):
                    out.append("  %s (mode %o)" % (shown, st.st_mode))
                    continue
                with open(path, "rb") as f:
                    head = f.read(120)
                    f.seek(max(st.st_size - 120, len(head)))
                    tail = f.read(120) if st.st_size > len(head) else b""
                out.append("  %s: %d bytes, mode %o, %r%s" % (shown, st.st_size, st.st_mode & 0o7777, head,
                                                              " ... %r" % tail if tail else ""))
            except OSError as e:
                out.append("  %s: %s" % (shown, e))
            if len(out) >= limit:
                out.append("  ...")
                return "\n".join(out)
    return "\n".join(out) or "  (empty)"


class TempDirTest(unittest.TestCase):
    """A test with a fresh working folder. When a test fails, what its latest runs gave
    (exit code, output, the screen's tail) and the files left in its folder are printed
    with the failure, so that a failure seen once can be understood from its log."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name
        del SEEN[:]

    def tearDown(self):
        pass

    def run(self, result=None):
        result = result if result is not None else self.defaultTestResult()
        before = len(result.failures) + len(result.errors)
        try:
            return super().run(result)
        finally:
            tmp = getattr(self, "_tmp", None)
            if len(result.failures) + len(result.errors) > before:
                report = ["", "== %s failed; what it saw:" % self.id()]
                report += ["  run: %r" % r for r in SEEN]
                if tmp is not None:
                    report += ["  files in its folder:", describe_folder(tmp.name)]
                print("\n".join(report), file=sys.stderr, flush=True)
            if tmp is not None:
                tmp.cleanup()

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
    program left on its input. cmd: the whole command to start instead of the binary's
    (a host program that starts it).

    Under Wine the terminal's suspend key is off from the start: a Windows console has
    none, and the pty's would eat a typed ^Z before Wine's console saw it."""

    def __init__(self, args, cols=80, rows=25, cwd=None, binary=None, answer_cursor=True,
                 env=None, preset_rows=(), stdout_pipe=False, preset_cursor=None, answer_delay=0.0,
                 stdin_file=None, keep_open=False, answer_split=None, cmd=None):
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
        if WINDOWS:
            attrs = termios.tcgetattr(slave)
            attrs[6][termios.VSUSP] = b"\0"
            termios.tcsetattr(slave, termios.TCSANOW, attrs)
        self.master = master
        self.slave_name = os.ttyname(slave)
        self.stty_before = stty_settings(slave)

        def child_setup():
            fcntl.ioctl(2, termios.TIOCSCTTY, 0)

        if cmd is None:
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

    def console_taken(self):
        """Wine's console has taken the terminal (echo and line editing off): from now on
        it takes every key typed, for the program's keyboard reads."""
        import termios
        try:
            return not termios.tcgetattr(self.master)[3] & (termios.ECHO | termios.ICANON)
        except termios.error:
            return False

    def reading_keyboard(self):
        """Keys typed now are the program's keyboard input: on Linux the program has
        switched the suspend key off; under Wine its console has taken the terminal."""
        return self.console_taken() if WINDOWS else self.suspend_off()

    def wait_started(self, timeout=5):
        """Wait until the program reads the keyboard, has asked for the cursor position
        or has ended; after a question without an answer, also until its wait for the
        answer is over."""
        import time
        end = time.monotonic() + timeout
        while self.queries == 0 and not self.reading_keyboard() and time.monotonic() < end and self._pump(0.05):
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
    return seen(result)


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


# ---- the list of cases skipped under Wine -------------------------------------------

def wine_skip_list():
    """The cases skipped under Wine as Markdown, grouped by reason, and the ids that
    name no test of the scripts beside this file."""
    here = os.path.dirname(os.path.abspath(__file__))
    by_reason, unknown = {}, []
    for key, reason in WINE_SKIPS.items():
        head, _, case = key.partition("[")
        script, *names = head.split(".")
        try:
            with open(os.path.join(here, script + ".py")) as f:
                text = f.read()
        except OSError:
            text = ""
        found = all(("class %s(" % n) in text or ("def %s(" % n) in text for n in names)
        if case and repr(case[:-1])[1:-1] not in text:
            found = False
        if not found:
            unknown.append(key)
        by_reason.setdefault(reason, []).append(key)
    out = []
    for reason, keys in by_reason.items():
        out.append("- " + reason[0].upper() + reason[1:] + ":")
        out.extend("  - `%s`" % k for k in keys)
    return "\n".join(out), unknown


if __name__ == "__main__":
    if sys.argv[1:] == ["--wine-skips"]:
        text, unknown = wine_skip_list()
        print(text)
        for key in unknown:
            print("no such test: %s" % key, file=sys.stderr)
        sys.exit(1 if unknown else 0)
    print("usage: vurn_e2e.py --wine-skips   (the cases skipped under Wine, for doc/DEVELOPING.md)", file=sys.stderr)
    sys.exit(2)
