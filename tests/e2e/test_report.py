"""End-to-end: the statistics report: its six lines byte for byte (the time and the
memory figures matched by form), where each line stands relative to the sort and the
output, the "stdio" names, the line counts, /N, /F, and the XMS and conventional
forms of the memory line."""
import os
import re
import shutil
import subprocess
import unittest

from vurn_e2e import PASSWORD, VURN, VURN_DOSPC, VURN_NOXMS, WINDOWS, TempDirTest, command, lines, run, run_pty

RULE = b"\xc4" * 47 + b"\r\n"
TITLE = b" Sort statistics:\r\n"
TIME = rb"      Sort time  : \d+\.\d{3} milliseconds\.\r\n"
XMS_MEMORY = rb"      Low memory : \d+ bytes <REAL>, \d+ <XMS>\.\r\n"
CONV_MEMORY = rb"      Low memory : \d+ bytes\.\r\n"
PROMPT = b"Taking input from stdin...\r\n"
UNSORTED = lines("pear", "apple", "fig")
SORTED = lines("apple", "fig", "pear")


def input_line(name, n):
    return re.escape(b"      Input file : " + name + b", " + str(n).encode() + b" lines.\r\n")


def output_line(name, n):
    return re.escape(b"      Output file: " + name + b", " + str(n).encode() + b" lines.\r\n")


def report(inp, n_in, out, n_out, memory=XMS_MEMORY):
    """The six lines as a pattern."""
    return (re.escape(RULE + TITLE) + input_line(inp, n_in) + TIME + memory +
            output_line(out, n_out))


class ReportTest(TempDirTest):

    def tearDown(self):
        self.doCleanups()            # a mount goes before the folder is removed
        super().tearDown()

    def full_output(self):
        """A name whose writes fail for a full disk, that name as the program shows it,
        and an input (and its line count) whose sorted text meets the failure. On Linux
        the full device and the three lines. Windows has no such device, so under Wine:
        a file on a small file system with one block of room, which the create takes
        (Wine answers even making a file empty with "disk full" when there is none) and
        the output overruns."""
        if not WINDOWS:
            return "\\dev\\full", b"\\DEV\\FULL", UNSORTED, 3
        if not shutil.which("mkfs.ext4"):
            self.skipTest("mkfs.ext4 is missing")
        image, point = self.path("full.img"), self.path("FULL")
        with open(image, "wb") as f:
            f.truncate(2 << 20)
        if subprocess.run(["mkfs.ext4", "-q", "-F", "-m", "0", "-b", "1024", "-I", "256", image],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("mkfs.ext4 failed")
        os.mkdir(point)
        p = subprocess.run(["mount", "-o", "loop", image, point], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if p.returncode != 0:
            self.skipTest("mounting is not allowed here: %s" % p.stderr.decode(errors="replace").strip())
        self.addCleanup(lambda: subprocess.run(["umount", point]).returncode == 0 or
                        subprocess.run(["umount", "-l", point]))
        with open(os.path.join(point, "ROOM"), "wb") as f:
            f.write(b"r" * 1024)
        with open(os.path.join(point, "FILLER"), "wb", buffering=0) as f:
            for size in (65536, 1024, 1):
                try:
                    while f.write(b"x" * size):
                        pass
                except OSError:
                    pass
        os.remove(os.path.join(point, "ROOM"))
        count = 300
        return "FULL\\OUT.TXT", b"FULL\\OUT.TXT", lines(*("line %03d" % k for k in range(count, 0, -1))), count

    def vurn(self, *args, stdin=b"", binary=None, merged=False):
        """Run in the folder; merged puts standard output and error on one pipe, so the
        order of sorted lines and report lines shows."""
        if merged:
            p = subprocess.run(command(list(args), binary), input=stdin, cwd=self.dir,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
            return p.returncode, p.stdout
        r = run(list(args), stdin=stdin, cwd=self.dir, binary=binary)
        return r

    def assertMatches(self, pattern, data):
        self.assertIsNotNone(re.fullmatch(pattern, data, re.S), data)

    def test_both_files_named(self):
        self.write("IN.TXT", UNSORTED)
        r = self.vurn("IN.TXT", "OUT.TXT")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.out, b"")
        self.assertMatches(report(b"IN.TXT", 3, b"OUT.TXT", 3), r.err)
        self.assertEqual(self.read("OUT.TXT"), SORTED)

    def test_lower_case_names_show_upper_cased(self):
        self.write("in.txt", UNSORTED)
        r = self.vurn("in.txt", "out.txt")
        self.assertEqual(r.rc, 0, r)
        self.assertMatches(report(b"IN.TXT", 3, b"OUT.TXT", 3), r.err)

    def test_lines_one_to_three_come_before_the_sort(self):
        # The debug trace is written during the sort, between lines 3 and 4.
        if not PASSWORD:
            self.skipTest("VURN_TEST_PASSWORD is not set")
        self.write("IN.TXT", lines("b", "a"))
        r = self.vurn("/@0=" + PASSWORD, "IN.TXT", "OUT.TXT")
        self.assertEqual(r.rc, 0, r)
        trace = rb"1   L 0,   R 1   memleft \d+   SP \d+\r\n"
        self.assertMatches(re.escape(RULE + TITLE) + input_line(b"IN.TXT", 2) + trace + TIME +
                           XMS_MEMORY + output_line(b"OUT.TXT", 2), r.err)

    def test_lines_four_and_five_come_before_the_output_and_six_after(self):
        # A failed write stops the run inside the output walk: lines 4 and 5 are
        # already there, line 6 never comes.
        full, shown, data, count = self.full_output()
        self.write("IN.TXT", data)
        r = self.vurn("IN.TXT", full)
        self.assertEqual(r.rc, 101, r)
        self.assertMatches(re.escape(RULE + TITLE) + input_line(b"IN.TXT", count) + TIME + XMS_MEMORY +
                           re.escape(b"Cannot write " + shown + b" 101\r\n"), r.err)

    def test_no_report_line_after_a_write_failure_to_standard_output(self):
        self.write("IN.TXT", UNSORTED)
        with open("/dev/full", "wb") as full:
            p = subprocess.run(command(["IN.TXT"]), stdin=subprocess.DEVNULL, stdout=full,
                               stderr=subprocess.PIPE, cwd=self.dir, timeout=60)
        self.assertEqual(p.returncode, 101)
        self.assertEqual(p.stderr, b"Cannot write stdio 101\r\n")

    def test_output_to_standard_output_has_the_report_after_the_last_line(self):
        self.write("IN.TXT", UNSORTED)
        rc, both = self.vurn("IN.TXT", merged=True)
        self.assertEqual(rc, 0)
        self.assertMatches(re.escape(SORTED) + report(b"IN.TXT", 3, b"stdio", 3), both)

    def test_input_from_standard_input(self):
        rc, both = self.vurn(merged=True, stdin=UNSORTED)
        self.assertEqual(rc, 0)
        self.assertMatches(re.escape(PROMPT + SORTED) + report(b"stdio", 3, b"stdio", 3), both)

    def test_empty_input(self):
        self.write("EMPTY.TXT", b"")
        r = self.vurn("EMPTY.TXT", "OUT.TXT")
        self.assertEqual(r.rc, 0, r)
        self.assertMatches(report(b"EMPTY.TXT", 0, b"OUT.TXT", 0), r.err)
        self.assertEqual(self.read("OUT.TXT"), b"")
        r = self.vurn(stdin=b"")
        self.assertEqual(r.rc, 0, r)
        self.assertMatches(re.escape(PROMPT) + report(b"stdio", 0, b"stdio", 0), r.err)

    def test_empty_lines_count_as_read_but_not_as_held_under_w(self):
        self.write("IN.TXT", lines("b", "", " a ", "", "\t"))
        r = self.vurn("/W", "IN.TXT", "OUT.TXT")
        self.assertEqual(r.rc, 0, r)
        # The blank and the tab line are not empty before trimming: they are held.
        self.assertMatches(report(b"IN.TXT", 5, b"OUT.TXT", 3), r.err)
        self.assertEqual(self.read("OUT.TXT"), lines("", "a", "b"))
        r = self.vurn("IN.TXT", "OUT.TXT")
        self.assertMatches(report(b"IN.TXT", 5, b"OUT.TXT", 5), r.err)

    def test_n_turns_the_report_off(self):
        self.write("IN.TXT", UNSORTED)
        r = self.vurn("/N", "IN.TXT", "OUT.TXT")
        self.assertEqual((r.rc, r.out, r.err), (0, b"", b""))
        r = self.vurn("/n", stdin=UNSORTED)
        self.assertEqual((r.rc, r.out, r.err), (0, SORTED, PROMPT))
        r = self.vurn("/N", "/F", "IN.TXT")
        self.assertEqual((r.rc, r.out, r.err), (0, SORTED, b""))

    def test_n_keeps_the_error_messages(self):
        full, shown, data, _ = self.full_output()
        self.write("IN.TXT", data)
        for args, rc, screen in ((["NONE.TXT"], 2, b"Cannot open input file NONE.TXT 2\r\n"),
                                 (["IN.TXT", "NODIR\\OUT.TXT"], 3, b"Cannot create NODIR\\OUT.TXT 3\r\n"),
                                 (["IN.TXT", full], 101, b"Cannot write " + shown + b" 101\r\n")):
            with self.subTest(args=args):
                r = self.vurn("/N", *args)
                self.assertEqual(r.rc, rc, r)
                self.assertIn(screen, r.out + r.err)
                self.assertNotIn(b"Sort statistics", r.out + r.err)
                self.assertNotIn(b"\xc4", r.out + r.err)

    def test_f_keeps_the_report(self):
        self.write("IN.TXT", UNSORTED)
        r = self.vurn("/F", "IN.TXT", "OUT.TXT")
        self.assertEqual(r.rc, 0, r)
        self.assertMatches(report(b"IN.TXT", 3, b"OUT.TXT", 3), r.err)

    def test_memory_line_in_each_storage_mode(self):
        self.write("IN.TXT", UNSORTED)
        for binary, args, memory in ((VURN, [], XMS_MEMORY), (VURN, ["/X-"], CONV_MEMORY),
                                     (VURN, ["/x-"], CONV_MEMORY), (VURN, ["/X"], XMS_MEMORY),
                                     (VURN_NOXMS, [], CONV_MEMORY), (VURN_DOSPC, [], XMS_MEMORY),
                                     (VURN_DOSPC, ["/X-"], CONV_MEMORY)):
            with self.subTest(binary=os.path.basename(binary), args=args):
                r = self.vurn(*args, "IN.TXT", "OUT.TXT", binary=binary)
                self.assertEqual(r.rc, 0, r)
                self.assertMatches(report(b"IN.TXT", 3, b"OUT.TXT", 3, memory), r.err)
                self.assertEqual(self.read("OUT.TXT"), SORTED)

    def test_memory_figures_follow_the_store(self):
        # Conventional: the heap less one pointer block and each line's n + 1 bytes.
        # XMS: the heap less the block; the arena less the even images from offset 2.
        self.write("IN.TXT", UNSORTED)
        r = self.vurn("/X-", "IN.TXT", "OUT.TXT", binary=VURN_NOXMS)
        heap = 131072 * 1024
        m = re.search(rb"Low memory : (\d+) bytes\.", r.err)
        self.assertEqual(int(m.group(1)), heap - 32768 - (5 + 6 + 4))
        r = self.vurn("IN.TXT", "OUT.TXT", binary=VURN_DOSPC)
        m = re.search(rb"Low memory : (\d+) bytes <REAL>, (\d+) <XMS>\.", r.err)
        self.assertEqual(int(m.group(1)), 560 * 1024 - 32768)
        self.assertEqual(int(m.group(2)), 16384 * 1024 - 2 - (6 + 6 + 4))

    def test_on_a_terminal(self):
        self.write("IN.TXT", UNSORTED)
        r = run_pty(["IN.TXT", "OUT.TXT"], cwd=self.dir)
        self.assertEqual(r.rc, 0, r)
        rows = [row for row in r.screen if row]
        self.assertEqual(rows[0], "\u2500" * 47)
        self.assertEqual(rows[1:3], [" Sort statistics:", "      Input file : IN.TXT, 3 lines."])
        self.assertRegex(rows[3], r"^      Sort time  : \d+\.\d{3} milliseconds\.$")
        self.assertRegex(rows[4], r"^      Low memory : \d+ bytes <REAL>, \d+ <XMS>\.$")
        self.assertEqual(rows[5:], ["      Output file: OUT.TXT, 3 lines."])
        self.assertEqual(self.read("OUT.TXT"), SORTED)


if __name__ == "__main__":
    unittest.main()
