"""End-to-end: hostile input and a hostile environment. Random (seeded) inputs and
command tails never crash or hang the program, the sorted output matches a simple
model, and a file sorted onto itself survives odd places and stops."""
import os
import random
import signal
import subprocess
import time
import unittest

from vurn_e2e import (BREAK_END, VURN, VURN_DOSPC, VURN_NOXMS, WINDOWS, TempDirTest, nobody_command, run, sort_key,
                      start_run, wine_skip)

SANITIZER_MARKS = (b"runtime error", b"Sanitizer")


def dos_lines(data):
    """The lines a DOS text read gives: CR ends a line (an LF right after it belongs
    to the end), ^Z ends the input, 255 characters are kept."""
    z = data.find(b"\x1a")
    if z >= 0:
        data = data[:z]
    out, at = [], 0
    while at < len(data):
        cr = data.find(b"\r", at)
        if cr < 0:
            out.append(data[at:])
            break
        out.append(data[at:cr])
        at = cr + 1
        if data[at:at + 1] == b"\n":
            at += 1
    return [line[:255] for line in out]


class RobustnessTest(TempDirTest):

    def assertNoCrash(self, r):
        self.assertGreaterEqual(r.rc, 0, r)
        for mark in SANITIZER_MARKS:
            self.assertNotIn(mark, r.err, r)

    def random_input(self, rnd):
        pieces = []
        for _ in range(rnd.randrange(0, 60)):
            length = rnd.choice([0, 1, 3, 8, 254, 255, 256, 300]) if rnd.random() < 0.3 \
                else rnd.randrange(6)
            alphabet = rnd.choice([b"aAbB \t", bytes(range(256)), b"\x00\xff\n z"])
            text = bytes(rnd.choice(alphabet) for _ in range(length))
            pieces.append(text.replace(b"\r", b"r").replace(b"\x1a", b"z"))
            pieces.append(rnd.choice([b"\r\n", b"\r", b"\n\r", b"\r\r\n"]))
        data = b"".join(pieces)
        if data and rnd.random() < 0.3:
            data = data[:-1]                      # no final line end
        if rnd.random() < 0.1:
            at = rnd.randrange(len(data) + 1)
            data = data[:at] + b"\x1a" + data[at:]
        return data

    def test_random_inputs_sort_like_the_model(self):
        rnd = random.Random(20240611)
        machines = [VURN, VURN_NOXMS, VURN_DOSPC]
        for case in range(36):
            data = self.random_input(rnd)
            trim, fold, down = (rnd.random() < 0.3 for _ in range(3))
            column = rnd.choice([None, 0, 1, 2, 5, 255, 256, 65537])
            args = ["/N"]
            args += [s for s, on in (("/W", trim), ("/I", fold), ("/D", down)) if on]
            if column is not None:
                args.append("/+%d" % column)
            if rnd.random() < 0.3:
                args.append("/X-")
            binary = machines[case % 3]
            with self.subTest(case=case, args=args, binary=os.path.basename(binary)):
                r = run(args, stdin=data, binary=binary, timeout=60)
                self.assertNoCrash(r)
                self.assertEqual(r.rc, 0, r)
                expected = dos_lines(data)
                if trim:
                    expected = [l.strip(b" \t\r\n") for l in expected if l]
                got = r.out.split(b"\r\n")
                self.assertEqual(got[-1], b"")
                got = got[:-1]
                self.assertEqual(sorted(got), sorted(expected))
                col = 1 if column is None else column % 65536
                keys = [sort_key(l, col, fold) for l in got]
                self.assertEqual(keys, sorted(keys, reverse=down))

    def test_random_command_tails_never_crash(self):
        rnd = random.Random(7)
        words = ['"', '""', ':', '=', '/', '-', ' ', '+', '@', '?', 'W', 'I', 'D', 'F', 'X-',
                 '+3', '+-', '0', '..', 'NUL', 'con.x', 'IN.TXT', 'in.txt', '\xe9', '\xff',
                 '*', 'out.txt']
        original = b"b\r\na\r\nc\r\n"
        for case in range(30):
            self.write("in.txt", original)
            if rnd.random() < 0.2:
                tail = "".join(rnd.choice(words) for _ in range(120))[:rnd.choice([127, 128])]
                args = [tail]
            else:
                args = ["".join(rnd.choice(words) for _ in range(rnd.randrange(1, 5)))
                        for _ in range(rnd.randrange(0, 12))]
            # No '\\' among the words: every name stays inside the test's folder.
            args = [a.encode("latin-1") for a in args]
            with self.subTest(case=case, args=args):
                r = run(args, stdin=b"z\r\ny\r\n", cwd=self.dir, timeout=30)
                self.assertNoCrash(r)
                self.assertIn(r.rc, (0, 1, 2, 3, 5), r)
                content = self.read("in.txt")
                self.assertEqual(sorted(content.split(b"\r\n")), sorted(original.split(b"\r\n")))
                self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".vurn-")], [])

    @wine_skip
    def test_rewrite_onto_itself_in_a_very_deep_folder(self):
        # The new file is made beside the original: its name must fit the path
        # limit however long the folder's path is, from well inside it to the edge.
        for room in (0, 1, 2, 3, 18, 19, 40):
            with self.subTest(room=room):
                folder = self.dir
                want = 4078 - room        # length of the folder's path
                while len(folder) < want:
                    step = min(200, want - len(folder) - 1)
                    folder = os.path.join(folder, "d" * step)
                os.makedirs(folder, exist_ok=True)
                name = os.path.join(folder, "a")
                with open(name, "wb") as f:
                    f.write(b"b\r\na\r\n")
                r = run(["/N", "a", "a"], cwd=folder)
                self.assertNoCrash(r)
                self.assertEqual(r.rc, 0, r)
                with open(name, "rb") as f:
                    self.assertEqual(f.read(), b"a\r\nb\r\n")
                self.assertEqual(os.listdir(folder), ["a"])

    @unittest.skipUnless(os.geteuid() == 0, "needs a file of another user")
    @wine_skip
    def test_rewrite_onto_itself_of_another_users_file_in_a_sticky_folder(self):
        # The file may be written but not replaced there: it is copied back in place.
        # (In such a folder only the spelling typed finds another user's file.)
        os.chmod(self.dir, 0o1777)
        name = self.write("f.txt", b"b\r\na\r\n")
        os.chmod(name, 0o666)
        p = subprocess.run(nobody_command(["/N", "f.txt", "f.txt"]), cwd=self.dir, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(self.read("f.txt"), b"a\r\nb\r\n")
        st = os.stat(name)
        self.assertEqual((st.st_uid, st.st_mode & 0o7777), (0, 0o666))
        self.assertEqual(os.listdir(self.dir), ["f.txt"])

    @unittest.skipUnless(os.geteuid() == 0, "needs to run as another user")
    @wine_skip
    def test_a_folder_that_may_not_be_searched_denies_access(self):
        # Not "not found": the file may well be there, the folder hides it.
        os.chmod(self.dir, 0o777)
        os.mkdir(self.path("locked"))
        self.write("locked/in.txt", b"b\r\na\r\n")
        os.chmod(self.path("locked"), 0o600)
        for name, want in (("locked\\in.txt", b"LOCKED\\IN.TXT 5"),
                           ("locked\\sub\\in.txt", b"LOCKED\\SUB\\IN.TXT 5")):
            with self.subTest(name=name):
                p = subprocess.run(nobody_command(["/N", name]), cwd=self.dir, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(p.returncode, 5, p)
                self.assertEqual(p.stdout, b"Cannot open input file " + want + b"\r\n")

    def test_stops_at_random_moments_leave_the_input_whole(self):
        count = 20000
        original = b"".join(b"%06d some text\r\n" % ((k * 7919) % count) for k in range(count))
        ordered = b"".join(sorted(original.splitlines(keepends=True)))
        rnd = random.Random(99)
        # Every ending signal is a break on Linux; on Windows the one break is Ctrl-C
        # (SIGINT under Wine), and the program is seen only once Wine has started it.
        signals = [signal.SIGINT] if WINDOWS else [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT]
        latest = 0.15 if WINDOWS else 0.05
        for case in range(8):
            self.write("data.txt", original)
            sig = rnd.choice(signals)
            other = rnd.choice(["data.txt", "DATA.TXT", "..\\%s\\data.txt" % os.path.basename(self.dir)])
            with self.subTest(case=case, sig=sig, name=other):
                p, pid = start_run(["data.txt", other], cwd=self.dir, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                time.sleep(rnd.uniform(0.0, latest))
                if pid is not None:
                    os.kill(pid, sig)
                out, err = p.communicate(timeout=60)
                content = self.read("data.txt")
                if WINDOWS:
                    # A break ends the run with 255; one before the program set its handler
                    # ends it as Windows ends any program (STATUS_CONTROL_C_EXIT, of which
                    # a Unix parent sees the low byte).
                    self.assertIn(p.returncode, (0, BREAK_END, 0xC000013A & 0xFF), err)
                else:
                    self.assertIn(p.returncode, (0, -sig), err)   # a signal ends the run by itself
                # Whatever the moment, the file is the original or the whole sorted text.
                self.assertIn(content, (original, ordered))
                self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".vurn-")], [])


if __name__ == "__main__":
    unittest.main()
