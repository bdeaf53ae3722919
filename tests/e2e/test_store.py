"""End to end: how lines are loaded, stored and written, in both storage modes, the
line limit, memory exhaustion, and failures while reading or writing."""
import os
import resource
import subprocess
import unittest

from vurn_e2e import (PASSWORD, SANITIZED, VURN, VURN_DOSPC, VURN_NOXMS, VURN_ONETHREAD, WINDOWS, Result,
                      TempDirTest, command, lines, run, wine_skip)

NOSORT = "/@-1=" + PASSWORD          # debug request: keep the input order
TSR = b"Unloading TSRs may recover enough memory for you to sort this file.\r\n"

# (what, input bytes, extra switches, expected output) in input order.
LINE_RULES = [
    ("CR LF ends a line", b"b\r\na\r\n", [], lines("b", "a")),
    ("CR alone ends a line", b"b\ra\r", [], lines("b", "a")),
    ("last line without CR", b"b\r\na", [], lines("b", "a")),
    ("LF alone stays in the line", b"a\nb\r\nc\r\n", [], b"a\nb\r\nc\r\n"),
    ("^Z ends the input", b"x\r\ny\x1az\r\n", [], lines("x", "y")),
    ("starts with ^Z", b"\x1ax\r\n", [], b""),
    ("empty lines are stored", b"a\r\n\r\nb\r\n", [], lines("a", "", "b")),
    ("/W drops empty lines, trims the rest", b" a \r\n\r\n\t\r\n  b\tc \r\n", ["/W"],
     lines("a", "", "b\tc")),
    ("300 characters keep 255", b"x" * 300 + b"\r\nnext\r\n", [], lines("x" * 255, "next")),
    ("255 characters stay whole", b"y" * 255 + b"\r\n", [], lines("y" * 255)),
    ("254 characters stay whole", b"w" * 254 + b"\r\n", [], lines("w" * 254)),
    ("other bytes pass unchanged", b"\xc4\x00\x7f\xff\r\n", [], b"\xc4\x00\x7f\xff\r\n"),
]

# The machines: default (XMS arena), the same with /X- (heap strings), no XMS driver.
MODES = [("XMS", VURN, []), ("conventional", VURN, ["/X-"]), ("no driver", VURN_NOXMS, [])]


def numbered(n):
    return ["%06d" % k for k in range(n)]


class LineRules(TempDirTest):
    def test_line_rules_in_every_mode(self):
        for mode, binary, switches in MODES:
            for what, data, extra, want in LINE_RULES:
                with self.subTest(mode=mode, case=what):
                    self.write("IN.TXT", data)
                    r = run(["IN.TXT", NOSORT] + switches + extra, cwd=self.dir, binary=binary)
                    self.assertEqual(r.rc, 0, r)
                    self.assertEqual(r.out, want)

    def test_named_output_gets_the_same_bytes(self):
        data = b"b\r\n\r\na" + b"q" * 300 + b"\r\n"
        for mode, binary, switches in MODES:
            with self.subTest(mode=mode):
                self.write("IN.TXT", data)
                r = run(["IN.TXT", "OUT.TXT", NOSORT] + switches, cwd=self.dir, binary=binary)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(self.read("OUT.TXT"), lines("b", "", "a" + "q" * 254))


class BlockBoundary(TempDirTest):
    def test_8193_lines_both_ways(self):
        want = numbered(8193)
        self.write("IN.TXT", lines(*reversed(want)))
        for mode, binary, switches in MODES:
            for down in (False, True):
                with self.subTest(mode=mode, descending=down):
                    args = ["IN.TXT", "OUT.TXT"] + switches + (["/D"] if down else [])
                    r = run(args, cwd=self.dir, binary=binary)
                    self.assertEqual(r.rc, 0, r)
                    expect = list(reversed(want)) if down else want
                    self.assertEqual(self.read("OUT.TXT"), lines(*expect))

    def test_8193_lines_unsorted_backwards(self):
        data = numbered(8193)
        self.write("IN.TXT", lines(*data))
        for mode, binary, switches in MODES:
            with self.subTest(mode=mode):
                r = run(["IN.TXT", NOSORT, "/D"] + switches, cwd=self.dir, binary=binary)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.out, lines(*reversed(data)))


class EmptyInput(TempDirTest):
    def test_empty_input_creates_an_empty_output(self):
        for mode, binary, switches in MODES:
            with self.subTest(mode=mode):
                self.write("IN.TXT", b"")
                r = run(["IN.TXT", "OUT.TXT"] + switches, cwd=self.dir, binary=binary)
                self.assertEqual(r.rc, 0, r)
                self.assertTrue(os.path.exists(self.path("OUT.TXT")))
                self.assertEqual(self.read("OUT.TXT"), b"")


@unittest.skipIf(SANITIZED, "full-size runs are too slow under the sanitizers")
class LineLimit(TempDirTest):
    def test_limit_loads_and_one_more_stops(self):
        # Lines of one kind apart from their number, written in input order.
        body = b"".join(b"%d\r\n" % (k % 10) for k in range(819200))
        self.write("FULL.TXT", body)
        r = run(["FULL.TXT", "OUT.TXT", NOSORT, "/N"], cwd=self.dir, timeout=600)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(self.read("OUT.TXT"), body)

        # One line more stops before a line is written: the output keeps what it held.
        self.write("OVER.TXT", body + b"x\r\n")
        self.write("OUT.TXT", lines("kept", "as it was"))
        r = run(["OVER.TXT", "OUT.TXT", NOSORT, "/N"], cwd=self.dir, timeout=600)
        self.assertEqual(r.rc, 255, r)
        self.assertIn(b"File too large. 819200 lines max.\r\n", r.err)
        self.assertEqual(r.out, b"")
        self.assertEqual(self.read("OUT.TXT"), lines("kept", "as it was"))


class OutOfMemory(TempDirTest):
    """The DOS PC machine: 560 KB of heap, 16 MB of XMS."""

    def test_reports_go_with_the_output(self):
        cases = [
            # 200000 short lines need more pointer blocks than the heap holds.
            ("XMS: heap for the index", [], b"File too large(2): Out of memory.("),
            ("conventional", ["/X-"], b"File too large: Out of memory. ("),
        ]
        self.write("IN.TXT", lines(*numbered(200000)))
        for what, switches, head in cases:
            with self.subTest(case=what):
                r = run(["IN.TXT"] + switches, cwd=self.dir, binary=VURN_DOSPC)
                self.assertEqual(r.rc, 203, r)
                first, second = r.out.split(b"\r\n", 1)
                self.assertTrue(first.startswith(head), r)
                self.assertTrue(first.endswith(b")"), r)
                self.assertEqual(second, TSR)

                # A named output never holds the report instead of its lines: on the
                # screen, the file as it was (new and empty, or with its old lines).
                for old in (None, lines("old", "lines")):
                    if os.path.exists(self.path("OUT.TXT")):
                        os.remove(self.path("OUT.TXT"))
                    if old is not None:
                        self.write("OUT.TXT", old)
                    r = run(["IN.TXT", "OUT.TXT"] + switches, cwd=self.dir, binary=VURN_DOSPC)
                    self.assertEqual(r.rc, 203, r)
                    self.assertEqual(r.out, b"")
                    self.assertTrue(r.err.startswith(head), r)
                    self.assertTrue(r.err.endswith(TSR), r)
                    self.assertEqual(self.read("OUT.TXT"), old or b"")

    def test_arena_full(self):
        # 16 MB of 250-character lines: the arena runs out before the index does.
        data = lines(*[("%06d" % k) * 41 + "abcd" for k in range(70000)])
        self.write("IN.TXT", data)
        r = run(["IN.TXT"], cwd=self.dir, binary=VURN_DOSPC)
        self.assertEqual(r.rc, 203, r)
        self.assertTrue(r.out.startswith(b"File too large(1): Out of memory. ("), r)
        self.assertTrue(r.out.endswith(TSR))

    def test_input_that_is_the_output_stays_untouched(self):
        data = lines(*numbered(200000))
        self.write("IN.TXT", data)
        r = run(["IN.TXT", "in.txt"], cwd=self.dir, binary=VURN_DOSPC)
        self.assertEqual(r.rc, 203, r)
        self.assertIn(b"Out of memory", r.err)   # on the screen: the file is not open
        self.assertIn(TSR, r.err)
        self.assertEqual(self.read("IN.TXT"), data)
        self.assertEqual(sorted(os.listdir(self.dir)), ["IN.TXT"])


def limit_address_space(kb):
    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (kb * 1024, kb * 1024))
    return apply


@unittest.skipIf(SANITIZED, "the sanitizers' shadow memory does not fit under an address-space limit")
@wine_skip
class AddressSpaceLimit(TempDirTest):
    """Under ulimit -v the machine has less memory: a small input sorts, a large one
    gets the out-of-memory report with the output and 203, never a fatal error."""

    def test_small_input_sorts(self):
        # 60000 KB leaves extended memory smaller than the built arena; 20000 KB none,
        # and a smaller heap.
        for binary, kb in ((VURN, 60000), (VURN_ONETHREAD, 60000), (VURN_ONETHREAD, 20000)):
            with self.subTest(binary=os.path.basename(binary), limit=kb):
                self.write("T.TXT", lines("pear", "apple"))
                r = run(["/N", "T.TXT"], cwd=self.dir, binary=binary, preexec_fn=limit_address_space(kb))
                self.assertEqual((r.rc, r.out, r.err), (0, lines("apple", "pear"), b""))
                r = run(["T.TXT", "T.TXT"], cwd=self.dir, binary=binary, preexec_fn=limit_address_space(kb))
                self.assertEqual(r.rc, 0, r)
                self.assertIn(b"Output file: T.TXT, 2 lines.", r.err)
                self.assertEqual(self.read("T.TXT"), lines("apple", "pear"))

    def test_large_input_is_out_of_memory(self):
        # 48 MB of text: more than the extended memory 60000 KB leaves room for.
        data = lines(*[("%06d" % k) * 40 + "abcdefghi" for k in range(192000)])
        self.write("BIG.TXT", data)
        for binary in (VURN, VURN_ONETHREAD):
            with self.subTest(binary=os.path.basename(binary)):
                r = run(["/N", "BIG.TXT"], cwd=self.dir, binary=binary, preexec_fn=limit_address_space(60000))
                self.assertEqual(r.rc, 203, r)
                self.assertEqual(r.err, b"")
                first, second = r.out.split(b"\r\n", 1)
                self.assertTrue(first.startswith(b"File too large(1): Out of memory. ("), r)
                self.assertEqual(second, TSR)
                self.write("OUT.TXT", lines("kept"))
                r = run(["BIG.TXT", "OUT.TXT"], cwd=self.dir, binary=binary, preexec_fn=limit_address_space(60000))
                self.assertEqual(r.rc, 203, r)
                self.assertEqual(r.out, b"")
                self.assertTrue(r.err.startswith(b"File too large(1): Out of memory. ("), r)
                self.assertTrue(r.err.endswith(TSR), r)
                self.assertEqual(self.read("OUT.TXT"), lines("kept"))
                r = run(["BIG.TXT", "BIG.TXT"], cwd=self.dir, binary=binary, preexec_fn=limit_address_space(60000))
                self.assertEqual(r.rc, 203, r)
                self.assertIn(b"File too large(1): Out of memory. (", r.err)   # the file is not open yet
                self.assertEqual(self.read("BIG.TXT"), data)
                self.assertEqual(sorted(os.listdir(self.dir)), ["BIG.TXT", "OUT.TXT"])


def limit_file_size(nbytes):
    def apply():
        resource.setrlimit(resource.RLIMIT_FSIZE, (nbytes, nbytes))
    return apply


class Faults(TempDirTest):
    def setUp(self):
        super().setUp()
        self.data = lines(*numbered(20000))
        self.write("IN.TXT", self.data)

    def small_place(self, room):
        """A folder where a file cannot grow past about room bytes, and what the run is
        started under: on Linux this folder under a file-size limit; under Wine (a
        Windows process has no such limit) a small drive, a tmpfs of that size in the
        folder, where a write past it fails as on a full disk."""
        if not WINDOWS:
            return self.dir, limit_file_size(room)
        if os.geteuid() != 0:
            self.skipTest("a small drive under Wine is a tmpfs, which only root may mount")
        point = self.path("SMALL")
        os.mkdir(point)
        p = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % room, "tmpfs", point],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if p.returncode != 0:
            self.skipTest("mounting is not allowed here: %s" % p.stderr.decode(errors="replace").strip())
        self.addCleanup(lambda: subprocess.run(["umount", point]).returncode == 0 or
                        subprocess.run(["umount", "-l", point]))
        return point, None

    def test_full_device(self):
        with open("/dev/full", "wb") as full:
            p = subprocess.run(command(["IN.TXT"]), cwd=self.dir, stdin=subprocess.DEVNULL,
                               stdout=full, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(p.returncode, 101, p.stderr)
        self.assertIn(b"Cannot write stdio 101\r\n", p.stderr)
        self.assertNotIn(b"Sort statistics", p.stderr)

    def test_file_size_limit(self):
        folder, limit = self.small_place(8192)
        source = "IN.TXT" if folder == self.dir else "..\\IN.TXT"
        for mode, binary, switches in MODES:
            with self.subTest(mode=mode):
                r = run([source, "OUT.TXT"] + switches, cwd=folder, binary=binary, preexec_fn=limit)
                self.assertEqual(r.rc, 101, r)
                self.assertIn(b"Cannot write OUT.TXT 101\r\n", r.err)
                self.assertNotIn(b"Output file", r.err)

    def test_file_size_limit_over_an_existing_output(self):
        # An existing output is written over from its start: the run stops where the
        # room ends, and the file holds the sorted lines written up to there, nothing
        # of what it held before (also where it held more than the room; under Wine
        # the small drive cannot hold such a file).
        folder, limit = self.small_place(8192)
        source = "IN.TXT" if folder == self.dir else "..\\IN.TXT"
        want = b"".join(sorted(self.data.splitlines(keepends=True)))
        old_line = b"an old line that must not stay\r\n"
        olds = [("shorter than the room", old_line * 100)]
        if not WINDOWS:
            olds.append(("longer than the room", old_line * 1000))
        for what, old in olds:
            for mode, binary, switches in MODES:
                with self.subTest(old=what, mode=mode):
                    with open(os.path.join(folder, "OUT.TXT"), "wb") as f:
                        f.write(old)
                    r = run([source, "OUT.TXT"] + switches, cwd=folder, binary=binary, preexec_fn=limit)
                    self.assertEqual(r.rc, 101, r)
                    self.assertIn(b"Cannot write OUT.TXT 101\r\n", r.err)
                    with open(os.path.join(folder, "OUT.TXT"), "rb") as f:
                        got = f.read()
                    self.assertGreater(len(got), 0)
                    self.assertLessEqual(len(got), 8192)
                    self.assertEqual(got, want[:len(got)])

    def room_for_one_copy(self):
        """A place that holds the input but not a second copy of it beside, with the input
        there: (folder, limit)."""
        if not WINDOWS:
            return self.small_place(8192)
        folder, limit = self.small_place((len(self.data) * 3 // 2 + 4095) // 4096 * 4096)
        with open(os.path.join(folder, "IN.TXT"), "wb") as f:
            f.write(self.data)
        return folder, limit

    def test_file_size_limit_rewriting_the_input(self):
        folder, limit = self.room_for_one_copy()
        r = run(["IN.TXT", "IN.TXT"], cwd=folder, preexec_fn=limit)
        self.assertEqual(r.rc, 101, r)
        self.assertIn(b"Cannot write IN.TXT 101\r\n", r.err)
        with open(os.path.join(folder, "IN.TXT"), "rb") as f:
            self.assertEqual(f.read(), self.data)

    def test_write_failure_onto_itself_leaves_every_name_as_it_was(self):
        # The new file fails at the size limit: the original, under each of its names,
        # keeps its bytes and no new file stays beside it.
        cases = [
            ("same name", "IN.TXT", None),
            ("symbolic link", "LINK.TXT", "symlink"),
            ("hard link", "HARD.TXT", "hardlink"),
        ]
        folder, limit = self.room_for_one_copy()

        def at(name):
            return os.path.join(folder, name)

        def read(name):
            with open(at(name), "rb") as f:
                return f.read()
        for what, outp, kind in cases:
            with self.subTest(what):
                for name in os.listdir(folder):
                    os.remove(at(name))
                with open(at("IN.TXT"), "wb") as f:
                    f.write(self.data)
                if kind == "symlink":
                    os.symlink("IN.TXT", at(outp))
                elif kind == "hardlink":
                    os.link(at("IN.TXT"), at(outp))
                before = sorted(os.listdir(folder))
                r = run(["IN.TXT", outp], cwd=folder, preexec_fn=limit)
                self.assertEqual(r.rc, 101, r)
                self.assertIn(b"Cannot write " + outp.encode() + b" 101\r\n", r.err)
                self.assertNotIn(b"Output file", r.err)
                self.assertEqual(read("IN.TXT"), self.data)
                self.assertEqual(read(outp), self.data)
                self.assertEqual(sorted(os.listdir(folder)), before)
                if kind == "symlink":
                    self.assertTrue(os.path.islink(at(outp)))

    def test_closed_pipe_ends_quietly(self):
        for mode, binary, switches in MODES:
            with self.subTest(mode=mode):
                p = subprocess.Popen(command(["IN.TXT"] + switches, binary), cwd=self.dir,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
                first = p.stdout.read(8)
                p.stdout.close()
                err = p.stderr.read()
                p.stderr.close()
                rc = p.wait(timeout=120)
                self.assertEqual(first, b"000000\r\n")
                self.assertEqual(rc, 101, err)
                self.assertEqual(err, b"")

    def test_standard_input_a_directory(self):
        fd = os.open(self.dir, os.O_RDONLY)
        try:
            r = run([], stdin_file=fd, cwd=self.dir)
        finally:
            os.close(fd)
        # Windows: a read of a folder's handle is "invalid function" (1), no DOS code.
        code = 31 if WINDOWS else 5
        self.assertEqual(r.rc, code, r)
        self.assertIn(b"Cannot read input file stdio %d\r\n" % code, r.err)
        self.assertEqual(r.out, b"")

    def test_standard_input_closed(self):
        if WINDOWS:   # a Windows parent that gives no standard input handle at all
            p = subprocess.run(command([], stdin_closed=True), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, cwd=self.dir, timeout=120)
            r = Result(p.returncode, p.stdout, p.stderr)
        else:
            r = run([], stdin_file=subprocess.DEVNULL, cwd=self.dir, preexec_fn=lambda: os.close(0))
        self.assertEqual(r.rc, 6, r)
        self.assertIn(b"Cannot read input file stdio 6\r\n", r.err)
        self.assertEqual(r.out, b"")

    def test_standard_error_closed(self):
        shuffled = lines(*reversed(numbered(20000)))
        self.write("IN.TXT", shuffled)
        for mode, binary, switches in MODES:
            with self.subTest(mode=mode):
                with open(self.path("OUT.BIN"), "wb") as out:
                    p = subprocess.run(command(["IN.TXT"] + switches, binary), cwd=self.dir,
                                       stdin=subprocess.DEVNULL, stdout=out,
                                       preexec_fn=lambda: os.close(2), timeout=120)
                self.assertEqual(p.returncode, 0)
                self.assertEqual(self.read("OUT.BIN"), self.data)


class CutLines(TempDirTest):
    WARN = b"Warning: lines longer than 255 characters were cut: "

    def test_warning_after_the_run(self):
        self.write("IN.TXT", lines("b" * 300, "a", "c" * 256))
        r = run(["IN.TXT", "OUT.TXT"], cwd=self.dir)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(self.read("OUT.TXT"), lines("a", "b" * 255, "c" * 255))
        self.assertIn(self.WARN + b"2\r\n", r.err)
        self.assertNotIn(b"Lines end at CR", r.err)

    def test_warning_names_unix_text(self):
        self.write("IN.TXT", b"".join(b"%d%s\n" % (k, b"z" * 40) for k in range(10)))
        r = run(["IN.TXT", "/N"], cwd=self.dir)
        self.assertEqual(r.rc, 0, r)
        self.assertIn(self.WARN + b"1\r\n", r.err)
        self.assertIn(b"Lines end at CR: convert Unix text (LF alone) to CR LF first.\r\n", r.err)

    def test_input_that_is_the_output_is_not_cut(self):
        data = lines("b" * 300, "a")
        self.write("IN.TXT", data)
        r = run(["IN.TXT", "IN.TXT"], cwd=self.dir)
        self.assertEqual(r.rc, 255, r)
        self.assertIn(self.WARN + b"1\r\n", r.err)
        self.assertEqual(self.read("IN.TXT"), data)


if __name__ == "__main__":
    unittest.main()
