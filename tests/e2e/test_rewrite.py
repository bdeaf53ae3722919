"""End-to-end: a file sorted onto itself where the rewrite is hard - a disk too small
for the copy-back over a hard-linked file, a folder whose path is longer than the
host's path limit, an append-only folder - and runs on one file at once, which take
turns (the input held by one run is waited for) without keeping pipes, devices or
read-only files from being read."""
import fcntl
import os
import resource
import shutil
import signal
import subprocess
import threading
import time
import unittest

from race_onto_itself import race
from vurn_e2e import (BREAK_END, FILE_HOLDER, SANITIZED, VURN, WINDOWS, TempDirTest, command, lines, nobody_command,
                      run, start_run, windows_path, wine_skip)


def numbers_cr(count):
    """Lines of 9 digits, each ended by a lone CR: the sorted text (CR LF) is longer."""
    return b"".join(b"%09d\r" % ((k * 7919 + 13) % 1000000007) for k in range(count))


def padded(count):
    """Lines with trailing blanks: the sorted text under /W is shorter."""
    return b"".join(b"%06d    \r\n" % ((k * 7919) % count) for k in range(count))


def numbered(count):
    return b"".join(b"%07d ab\r\n" % ((k * 7919) % count) for k in range(count))


def dos_sorted(data, trim=False):
    rows = data.replace(b"\r\n", b"\r").split(b"\r")
    if rows and rows[-1] == b"":
        rows.pop()
    if trim:
        rows = [r.rstrip(b" \t") for r in rows]
    return b"".join(r + b"\r\n" for r in sorted(rows))


class Place:
    """A folder to sort in, open as fd; shown is its real path (None for a deep one)."""

    def __init__(self, fd, shown):
        self.fd, self.shown = fd, shown

    def read(self, name):
        fd = os.open(name, os.O_RDONLY, dir_fd=self.fd)
        try:
            chunks = []
            while True:
                chunk = os.read(fd, 1 << 20)
                if not chunk:
                    return b"".join(chunks)
                chunks.append(chunk)
        finally:
            os.close(fd)

    def write(self, name, data):
        fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644, dir_fd=self.fd)
        try:
            os.write(fd, data)
        finally:
            os.close(fd)

    def run(self, args, file_size_limit=None):
        def enter():
            os.fchdir(self.fd)
            if file_size_limit:
                resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
        p = subprocess.run(command(args), preexec_fn=enter, pass_fds=[self.fd], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        return p


class HardPlaces(TempDirTest):

    def tearDown(self):
        self.doCleanups()            # the mounts go before the folder is removed
        super().tearDown()

    def mount(self, base, *args):
        point = os.path.join(base, "mnt")
        os.mkdir(point)
        p = subprocess.run(["mount"] + list(args) + [point], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if p.returncode != 0:
            self.skipTest("mounting is not allowed here: %s" % p.stderr.decode(errors="replace").strip())
        self.addCleanup(lambda: subprocess.run(["umount", point]).returncode == 0 or
                        subprocess.run(["umount", "-l", point]))
        return point

    def opened(self, path):
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, fd)
        return Place(fd, os.path.realpath(path).encode())

    def plain(self, base):
        return self.opened(base)

    def tmpfs(self, size):
        return lambda base: self.opened(self.mount(base, "-t", "tmpfs", "-o", "size=" + size, "tmpfs"))

    def deep(self, length):
        """A folder whose absolute path is length characters long, made step by step."""
        def make(base):
            fd = os.open(base, os.O_RDONLY | os.O_DIRECTORY)
            at = len(base)
            while at < length:
                step = "d" * min(200, length - at - 1)
                os.mkdir(step, dir_fd=fd)
                inner = os.open(step, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                os.close(fd)
                fd, at = inner, at + 1 + len(step)
            self.assertEqual(at, length)
            self.addCleanup(os.close, fd)
            return Place(fd, None)
        return make

    def append_only(self, base):
        """A folder with chattr +a, on a loop-mounted ext4 image."""
        if not (shutil.which("mkfs.ext4") and shutil.which("chattr")):
            self.skipTest("mkfs.ext4 or chattr is missing")
        image = os.path.join(base, "ext4.img")
        with open(image, "wb") as f:
            f.truncate(16 << 20)
        if subprocess.run(["mkfs.ext4", "-q", "-F", image], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("mkfs.ext4 failed")
        folder = os.path.join(self.mount(base, "-o", "loop", image), "d")
        os.mkdir(folder)
        if subprocess.run(["chattr", "+a", folder], stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("chattr +a is not supported")
        self.addCleanup(subprocess.run, ["chattr", "-a", folder])
        return self.opened(folder)

    def test_sorted_onto_itself_in_hard_places(self):
        big = numbered(120000 if not SANITIZED else 30000)
        limit = len(big) // 2                # the file-size limit cuts the new file
        # name, place, data, switches, hard link, file-size limit, exit code, screen
        # ({new}: the new file's path), T.TXT's bytes afterwards, new file left, inode kept
        cases = [
            ("hard link, disk too small for the copy-back", self.tmpfs("1m"), numbers_cr(49000), [], True,
             None, 101, b"Cannot write T.TXT 101\r\nSorted lines kept in {new}\r\n", "original", True, True),
            ("disk too small for the new file", self.tmpfs("1m"), numbers_cr(100000), [], False,
             None, 101, b"Cannot write T.TXT 101\r\n", "original", False, True),
            ("hard link, room for the copy-back", self.tmpfs("4m"), numbers_cr(49000), [], True,
             None, 0, b"", "sorted", False, True),
            ("hard link, shorter sorted text", self.plain, padded(20000), ["/W"], True,
             None, 0, b"", "sorted", False, True),
            ("folder path of 4080, file-size limit", self.deep(4080), big, [], False,
             limit, 101, b"Cannot write T.TXT 101\r\n", "original", False, True),
            ("folder path of 5000, file-size limit", self.deep(5000), big, [], False,
             limit, 101, b"Cannot write T.TXT 101\r\n", "original", False, True),
            ("folder path of 4080", self.deep(4080), numbered(20000), [], False,
             None, 0, b"", "sorted", False, False),
            ("folder path of 5000", self.deep(5000), numbered(20000), [], False,
             None, 0, b"", "sorted", False, False),
            ("append-only folder", self.append_only, numbered(20000), [], False,
             None, 0, b"Sorted copy left in {new}\r\n", "sorted", True, True),
        ]
        for k, (name, place, data, switches, hard_link, fsize, code, screen, after, left,
                same_inode) in enumerate(cases):
            with self.subTest(name):
                wine_skip(self, name)
                base = self.path("case%d" % k)
                os.mkdir(base)
                where = place(base)
                where.write("T.TXT", data)
                names = ["T.TXT"]
                if hard_link:
                    os.link("T.TXT", "H.TXT", src_dir_fd=where.fd, dst_dir_fd=where.fd)
                    names.append("H.TXT")
                inode = os.stat("T.TXT", dir_fd=where.fd).st_ino
                p = where.run(["/N"] + switches + ["T.TXT", "T.TXT"], fsize)
                self.assertEqual(p.returncode, code, p.stderr[-300:])
                news = [n for n in os.listdir(where.fd) if n.startswith(".vurn-")]
                self.assertEqual(len(news), 1 if left else 0, news)
                if left:
                    folder = windows_path(where.shown.decode()).encode() + b"\\" if WINDOWS else where.shown + b"/"
                    screen = screen.replace(b"{new}", folder + news[0].encode())
                self.assertEqual(p.stderr, screen)
                self.assertEqual(p.stdout, b"")
                want = dos_sorted(data, trim="/W" in switches)
                for n in names:
                    self.assertEqual(where.read(n), data if after == "original" else want, n)
                if left:
                    self.assertEqual(where.read(news[0]), want, "the copy named is complete")
                self.assertEqual(sorted(os.listdir(where.fd)), sorted(names + news))
                # A writable folder takes the new file and the rename, however deep.
                self.assertEqual(os.stat("T.TXT", dir_fd=where.fd).st_ino == inode, same_inode)


class SignalsDuringTheRewrite(TempDirTest):
    """Every ending signal is a break, taken at the safe points of a rewrite onto
    itself: while the new file is written the original stays and the new file goes;
    once the copy-back over a hard-linked file has begun it is finished. Then the
    process ends by the signal (on Windows, where the one break is Ctrl-C, with 255)."""

    SIGNALS = (signal.SIGINT,) if WINDOWS else (signal.SIGUSR1, signal.SIGALRM, signal.SIGXCPU, signal.SIGTERM)

    def watch(self, p, moment, head):
        """Waits (watching the folder) until the run is at the moment; false when it
        ended first."""
        while p.poll() is None:
            if moment == "copy-back":
                with open(self.path("T.TXT"), "rb") as f:
                    if f.read(len(head)) != head:
                        return True
            else:
                for n in os.listdir(self.dir):
                    if n.startswith(".vurn-"):
                        try:
                            if os.stat(self.path(n)).st_size > 0:
                                return True
                        except FileNotFoundError:
                            pass
        return False

    @staticmethod
    def signal_running(pid, sig):
        """Sends sig to the run unless it has ended: false then. On Linux the run is
        stopped first, so that it cannot end between the look and the signal, which it
        then takes where it stood."""
        if WINDOWS:
            os.kill(pid, sig)
            return True
        os.kill(pid, signal.SIGSTOP)
        if os.waitid(os.P_PID, pid, os.WEXITED | os.WSTOPPED | os.WNOWAIT).si_code != os.CLD_STOPPED:
            return False
        os.kill(pid, sig)
        os.kill(pid, signal.SIGCONT)
        return True

    def test_a_signal_during_the_rewrite_leaves_every_name_whole(self):
        data = numbered(400000 if not SANITIZED else 60000)
        want = dos_sorted(data)
        for moment in ("new file", "copy-back"):
            for sig in self.SIGNALS:
                with self.subTest(moment=moment, signal=sig.name):
                    # A run that ended before the moment was seen or before the signal
                    # (on a busy machine the short copy-back may be over by then) is tried
                    # again. So is one on Windows that sorted the file and ended 0: Windows
                    # runs a Ctrl-C's handler on a thread it starts for it, which a run
                    # that ends first never sees.
                    for attempt in range(10):
                        for name in os.listdir(self.dir):
                            os.remove(self.path(name))
                        self.write("T.TXT", data)
                        os.link(self.path("T.TXT"), self.path("H.TXT"))
                        p, pid = start_run(["/N", "T.TXT", "T.TXT"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                        caught = self.watch(p, moment, data[:64])
                        sent = caught and self.signal_running(pid, sig)
                        out, err = p.communicate(timeout=120)
                        if not sent:
                            continue
                        if not (WINDOWS and p.returncode == 0 and (out, err) == (b"", b"") and
                                self.read("T.TXT") == want and self.read("H.TXT") == want):
                            break
                    self.assertTrue(caught, "the run ended before the %s" % moment)
                    self.assertTrue(sent, "the run ended before the signal, each time")
                    self.assertEqual(p.returncode, BREAK_END if WINDOWS else -sig, err)
                    self.assertEqual(out, b"")
                    after = data if moment == "new file" else want
                    self.assertEqual(self.read("T.TXT"), after, "T.TXT")
                    self.assertEqual(self.read("H.TXT"), after, "H.TXT")
                    self.assertEqual(sorted(os.listdir(self.dir)), ["H.TXT", "T.TXT"], "no new file left")
                    # The break is taken at the next write, or (after the copy-back) the
                    # stop is already under way.
                    self.assertIn(err, (b"^C\r\n", b"") if moment == "copy-back" else (b"^C\r\n",))


class WindowsHold:
    """A file held by the Windows build's lock from a Windows program under Wine, until
    let_go(), which writes change_to into it first when the holder was told to change it."""

    def __init__(self, folder, name, change):
        self.proc = subprocess.Popen(command([name] + (["change"] if change else []), FILE_HOLDER), cwd=folder,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        said = self.proc.stdout.readline()
        if said != b"held\n":
            self.let_go()
            raise AssertionError("the holder could not hold %s: %r, exit %r" % (name, said, self.proc.returncode))

    def let_go(self, change_to=None):
        if self.proc.returncode is None:
            try:
                self.proc.stdin.write(change_to or b"")
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
            self.proc.stdout.close()
            self.proc.wait(timeout=60)

    close = let_go


class TakingTurns(TempDirTest):

    @unittest.skipIf(SANITIZED, "the race needs big files and full speed")
    def test_two_runs_on_one_file_at_once_take_turns(self):
        failed = race(VURN, rounds=3, count=200000)
        self.assertEqual(failed, [])

    def hold(self, name, seconds, change_to=None):
        """Holds name alone for a while from another process, as a run would, writing
        change_to into it while held; the file is held when this returns."""
        if WINDOWS:
            holder = self.windows_hold(name, change_to is not None)
            waited = threading.Thread(target=lambda: (threading.Event().wait(seconds), holder.let_go(change_to)))
            waited.start()
            self.addCleanup(waited.join)
            return
        ready = threading.Event()

        def holder():
            with open(self.path(name), "r+b") as f:
                fcntl.flock(f, fcntl.LOCK_EX)
                ready.set()
                threading.Event().wait(seconds)
                if change_to is not None:
                    f.seek(0)
                    f.truncate()
                    f.write(change_to)
                    f.flush()
        t = threading.Thread(target=holder)
        t.start()
        self.addCleanup(t.join)
        ready.wait()

    def test_a_held_file_is_read_once_its_holder_is_done(self):
        # Whoever holds the file changes it before letting go: the run reads the new text.
        changed = lines("kiwi", "date", "lime")
        for what, args, out in (("onto itself", ["T.TXT", "T.TXT"], "T.TXT"),
                                ("into another file", ["T.TXT", "OUT.TXT"], "OUT.TXT")):
            with self.subTest(what):
                self.write("T.TXT", lines("b", "a"))
                self.hold("T.TXT", 0.5, changed)
                r = run(["/N"] + args, cwd=self.dir)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.err, b"")
                self.assertEqual(self.read(out), lines("date", "kiwi", "lime"))
                self.assertEqual(sorted(n for n in os.listdir(self.dir) if n.startswith(".vurn-")), [])

    def windows_hold(self, name, change):
        """Under Wine a run waits only for the lock that the Windows build's runs take,
        which a POSIX lock never meets: the holder is a Windows program
        (tests/win32/FileHolder.cpp). Held when this returns."""
        holder = WindowsHold(self.dir, name, change)
        self.addCleanup(holder.let_go)
        return holder

    def start_held(self, args, stdin_name, stdout_name, change=False):
        """Starts vurn with T.TXT held alone by this test; gives the process and the held
        file once the run is seen waiting (asleep between its tries at the lock), or
        once it ended without waiting. Under Wine the run is not watched: the holder
        (told to change the file when change is true) is given back at once."""
        if WINDOWS:
            held = self.windows_hold("T.TXT", change)
        else:
            held = open(self.path("T.TXT"), "r+b")
            self.addCleanup(held.close)
            fcntl.flock(held, fcntl.LOCK_EX)
        if WINDOWS:   # the files opened by the Windows parent
            cmd = command(args, stdin_path=stdin_name and self.path(stdin_name),
                          stdout_path=stdout_name and self.path(stdout_name))
            stdin, stdout = subprocess.DEVNULL, subprocess.PIPE
        else:
            cmd = command(args)
            stdin = open(self.path(stdin_name), "rb") if stdin_name else subprocess.DEVNULL
            stdout = open(self.path(stdout_name), "wb") if stdout_name else subprocess.PIPE
        p = subprocess.Popen(cmd, cwd=self.dir, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE)
        for f in (stdin, stdout):
            if not isinstance(f, int):
                f.close()
        self.addCleanup(lambda: p.poll() is None and p.kill())
        while not WINDOWS and p.poll() is None:
            try:
                with open("/proc/%d/wchan" % p.pid) as f:
                    if "nanosleep" in f.read():
                        break
            except OSError:
                pass
        return p, held

    # name, argument words, standard input from, standard output into, the output file
    THROUGH_STANDARD_INPUT = [
        ("CON onto itself", ["/N", "CON", "T.TXT"], "T.TXT", None, "T.TXT"),
        ("CON into another file", ["/N", "CON", "OUT.TXT"], "T.TXT", None, "OUT.TXT"),
        ("standard input into another file", ["/N"], "T.TXT", "OUT.TXT", "OUT.TXT"),
        ("by name onto itself", ["/N", "T.TXT", "T.TXT"], None, None, "T.TXT"),
    ]

    @unittest.skipUnless(os.path.exists("/proc/self/wchan"), "no /proc/PID/wchan to see a run wait")
    def test_a_held_file_is_waited_for_through_standard_input(self):
        # The hold is let go once the run is seen waiting, after the file was changed in
        # place (as a copy-back over a hard-linked file does): the run reads the new text.
        # Under Wine the run is not watched: the hold is let go a while after the start,
        # well within the run's wait of ten seconds.
        changed = lines("kiwi", "date", "lime")
        for what, args, stdin, stdout, out in self.THROUGH_STANDARD_INPUT:
            with self.subTest(what):
                self.write("T.TXT", lines("b", "a"))
                p, held = self.start_held(args, stdin, stdout, change=WINDOWS)
                if WINDOWS:
                    time.sleep(2)
                    waited = p.poll() is None
                    held.let_go(changed)
                else:
                    waited = p.poll() is None
                    held.seek(0)
                    held.truncate()
                    held.write(changed)
                    held.flush()
                    held.close()
                _, err = p.communicate(timeout=60)
                self.assertTrue(waited, "the run did not wait for the held file")
                self.assertEqual(p.returncode, 0, err)
                self.assertEqual(err, b"Taking input from stdin...\r\n" if args == ["/N"] else b"")
                self.assertEqual(self.read(out), lines("date", "kiwi", "lime"))
                self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".vurn-")], [])

    def test_a_file_held_too_long_stops_con_onto_itself_with_32(self):
        # The one case that sits out the whole wait of ten seconds.
        self.write("T.TXT", lines("b", "a"))
        p, held = self.start_held(["/N", "CON", "T.TXT"], "T.TXT", None)
        out, err = p.communicate(timeout=60)
        held.close()
        self.assertEqual(p.returncode, 32, err)
        self.assertEqual((out, err), (b"", b"Cannot open input file CON 32\r\n"))
        self.assertEqual(self.read("T.TXT"), lines("b", "a"))
        self.assertEqual(sorted(os.listdir(self.dir)), ["T.TXT"])

    def test_inputs_that_cannot_be_held_are_read_as_before(self):
        data = lines("pear", "apple", "fig")
        want = lines("apple", "fig", "pear")
        self.write("IN.TXT", data)
        self.write("RO.TXT", data)
        os.chmod(self.path("RO.TXT"), 0o444)
        os.chmod(self.dir, 0o777)
        os.mkfifo(self.path("FIFO"))
        writer = "sleep 0.2; printf 'pear\\r\\napple\\r\\nfig\\r\\n' > FIFO"
        # name, argument words, standard input, a writer for the named pipe, as nobody,
        # exit code, output. Root may write a read-only file on Linux; on Windows its
        # read-only mark refuses the rewrite (5) to anyone, as Linux does to others.
        refused = WINDOWS or os.geteuid() != 0
        cases = [
            ("standard input, a pipe", ["/N"], data, False, False, 0, want),
            ("a named pipe", ["/N", "FIFO"], b"", True, False, 0, want),
            ("NUL", ["/N", "NUL"], data, False, False, 0, b""),
            ("CON, standard input a pipe", ["/N", "CON"], data, False, False, 0, want),
            ("\\dev\\null", ["/N", "\\dev\\null"], data, False, False, 0, b""),
            ("a read-only file for another user", ["/N", "RO.TXT"], b"", False, True, 0, want),
            ("a read-only file onto itself", ["/N", "RO.TXT", "RO.TXT"], b"", False, False, 5 if refused else 0, b""),
        ]
        for name, args, stdin, fifo, nobody, code, out in cases:
            with self.subTest(name):
                wine_skip(self, name)
                w = subprocess.Popen(["sh", "-c", writer], cwd=self.dir) if fifo else None
                p = subprocess.run(command(args, nobody=nobody and os.geteuid() == 0), input=stdin, cwd=self.dir,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                if w:
                    w.wait(timeout=60)
                self.assertEqual(p.returncode, code, p.stderr)
                self.assertEqual(p.stdout, out)
        want_ro = data if refused else want
        self.assertEqual(self.read("RO.TXT"), want_ro)
        self.assertEqual(self.read("IN.TXT"), data)


if __name__ == "__main__":
    unittest.main()
