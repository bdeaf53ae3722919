"""Sorting files end to end: both storage modes on both machines give the order of
the quicksort model, and an input that drives the recursion too deep stops cleanly.
The quicksort model is the one in vurn_e2e.py."""
import itertools
import os
import unittest

from vurn_e2e import (VURN, VURN_DOSPC, VURN_NOXMS, TempDirTest, dos_text, expected_output, quicksort,
                      random_lines, run, worst_case_lines)

STACK_MESSAGE = b"Fatal error:  Stack space critically low \r\n"

# (name, binary, extra switches): XMS and conventional mode on both machines.
MACHINES = [
    ("xms", VURN, []),
    ("xms-off", VURN, ["/X-"]),
    ("noxms", VURN_NOXMS, []),
    ("dospc-xms", VURN_DOSPC, []),
    ("dospc-conventional", VURN_DOSPC, ["/X-"]),
]


def switches(column, ignore_case, trim_ws, descending):
    s = []
    if column is not None:
        s.append("/+%d" % column)
    if ignore_case:
        s.append("/I")
    if trim_ws:
        s.append("/W")
    if descending:
        s.append("/D")
    return s


class SortFiles(TempDirTest):
    def sort_file(self, binary, args, data):
        self.write("IN.TXT", data)
        r = run(args + ["IN.TXT", "OUT.TXT"], cwd=self.dir, binary=binary)
        self.assertEqual(r.rc, 0, r)
        return self.read("OUT.TXT")

    def test_every_option_combination_in_every_mode(self):
        lines = random_lines(5, 3000, 14)
        lines += [b"  " + s + b"\t " for s in random_lines(6, 300, 6)]
        lines += [b"x" * 255, b"x" * 254 + b"y", b"", b" \t "]
        data = dos_text(lines)
        for column, ic, tw, desc in itertools.product([None, 0, 1, 3, 257], [False, True],
                                                      [False, True], [False, True]):
            sw = switches(column, ic, tw, desc)
            want = expected_output(lines, 1 if column is None else column, ic, tw, desc)
            for name, binary, extra in MACHINES:
                with self.subTest(switches=" ".join(sw), machine=name):
                    self.assertEqual(self.sort_file(binary, extra + sw, data), want)

    def test_several_pointer_blocks(self):
        lines = random_lines(9, 2 * 8192 + 500, 10)
        data = dos_text(lines)
        want = expected_output(lines, 2, True)
        for name, binary, extra in MACHINES:
            with self.subTest(machine=name):
                self.assertEqual(self.sort_file(binary, extra + ["/+2", "/I"], data), want)

    def test_pipes_keep_the_same_order(self):
        lines = random_lines(12, 500, 8)
        want = expected_output(lines, 1, True)
        for name, binary, extra in MACHINES:
            with self.subTest(machine=name):
                r = run(extra + ["/I"], stdin=dos_text(lines), binary=binary)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.out, want)


class StackGuard(TempDirTest):
    def test_deepest_allowed_input_sorts(self):
        lines = worst_case_lines(911)   # depth 910: 800 bytes left
        _, deepest = quicksort(lines)
        self.assertEqual(deepest, 910)
        for name, binary, extra in MACHINES:
            with self.subTest(machine=name):
                r = run(extra, stdin=dos_text(lines), binary=binary)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.out, dos_text(sorted(lines)))

    def test_too_deep_stops_without_writing(self):
        data = dos_text(worst_case_lines(1000))
        for name, binary, extra in MACHINES:
            with self.subTest(machine=name, to="another file"):
                self.write("IN.TXT", data)
                r = run(extra + ["IN.TXT", "OUT.TXT"], cwd=self.dir, binary=binary)
                self.assertEqual(r.rc, 255, r)
                self.assertEqual(r.err.count(b"Fatal error:"), 1, r)
                self.assertIn(STACK_MESSAGE, r.err)
                self.assertEqual(self.read("OUT.TXT"), b"")
                self.assertEqual(self.read("IN.TXT"), data)
            with self.subTest(machine=name, to="a file that exists"):
                self.write("OUT.TXT", b"kept\r\n")
                r = run(extra + ["IN.TXT", "OUT.TXT"], cwd=self.dir, binary=binary)
                self.assertEqual(r.rc, 255, r)
                self.assertIn(STACK_MESSAGE, r.err)
                self.assertEqual(self.read("OUT.TXT"), b"kept\r\n", "kept until a sorted line is written")
                self.write("OUT.TXT", b"")
            with self.subTest(machine=name, to="the input file"):
                self.write("IN.TXT", data)
                r = run(extra + ["IN.TXT", "IN.TXT"], cwd=self.dir, binary=binary)
                self.assertEqual(r.rc, 255, r)
                self.assertIn(STACK_MESSAGE, r.err)
                self.assertEqual(self.read("IN.TXT"), data)
                self.assertEqual(sorted(os.listdir(self.dir)), ["IN.TXT", "OUT.TXT"])
            with self.subTest(machine=name, to="standard output"):
                r = run(extra, stdin=data, binary=binary)
                self.assertEqual(r.rc, 255, r)
                self.assertIn(STACK_MESSAGE, r.err)
                self.assertEqual(r.out, b"")

    def test_depth_follows_the_keys_not_the_lines(self):
        lines = worst_case_lines(1000)
        # From column 6 on the keys are the numbers alone, still in the same order.
        r = run(["/+6"], stdin=dos_text(lines))
        self.assertEqual(r.rc, 255, r)
        self.assertIn(STACK_MESSAGE, r.err)
        # The same lines in reverse order stay far from the guard and sort.
        backwards = lines[::-1]
        want, deepest = quicksort(backwards)
        self.assertLess(deepest, 911)
        r = run([], stdin=dos_text(backwards))
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.out, dos_text(want))

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")


class ExampleFiles(unittest.TestCase):
    """The sample files that the README's tour sorts give the lines it shows, in both
    storage modes on every machine."""

    CASES = [
        ("names.txt", [], ["Baker, Tom", "Carter, Lee", "Evans, Kim", "Smith, John",
                           "adams, Mary", "brown, Sue", "davis, Pat", "zimmer, Ann"]),
        ("names.txt", ["/I"], ["adams, Mary", "Baker, Tom", "brown, Sue", "Carter, Lee",
                               "davis, Pat", "Evans, Kim", "Smith, John", "zimmer, Ann"]),
        ("names.txt", ["/I", "/D"], ["zimmer, Ann", "Smith, John", "Evans, Kim", "davis, Pat",
                                     "Carter, Lee", "brown, Sue", "Baker, Tom", "adams, Mary"]),
        # The fixed-column report on its description (column 7) and quantity (column 28).
        ("parts.txt", ["/+7"], ["0044  Cable, printer       0008  C02",
                                "3510  Disk, 3.5in 1.44MB   0250  B12",
                                "4711  Keyboard, 101 keys   0012  A03",
                                "1204  Mouse, serial        0040  A01",
                                "9001  Paper, fanfold       0100  C07",
                                "2560  RAM, 256KB SIMM      0064  B04"]),
        ("parts.txt", ["/+28"], ["0044  Cable, printer       0008  C02",
                                 "4711  Keyboard, 101 keys   0012  A03",
                                 "1204  Mouse, serial        0040  A01",
                                 "2560  RAM, 256KB SIMM      0064  B04",
                                 "9001  Paper, fanfold       0100  C07",
                                 "3510  Disk, 3.5in 1.44MB   0250  B12"]),
        # Leading blanks and tabs count unless /W trims them; /W also drops the empty line.
        ("padded.txt", [], ["", "\t  banana", "      date  ", "   cherry", "apple"]),
        ("padded.txt", ["/W"], ["apple", "banana", "cherry", "date"]),
        # A sample in a folder below, named with a backslash; /W trims blanks and tabs.
        ("data\\towns.txt", ["/W"], ["Aberdeen", "Bath", "Chester", "Dover", "York"]),
        # The ^Z that ends the file is no line of its own.
        ("memo.txt", [], ["Back up drive C:", "Call Bob about the invoices", "Order paper"]),
    ]

    def test_each_sample_sorts_as_the_tour_shows(self):
        for name, args, want in self.CASES:
            for label, binary, extra in MACHINES:
                with self.subTest(name=name, args=args, machine=label):
                    r = run(["/N"] + extra + args + [name.upper()], cwd=EXAMPLES, binary=binary)
                    self.assertEqual(r.rc, 0, r)
                    self.assertEqual(r.out, dos_text([w.encode() for w in want]))
                    self.assertEqual(r.err, b"")

    def test_the_trim_counts_the_dropped_line_as_read(self):
        r = run(["/W", "padded.txt"], cwd=EXAMPLES)
        self.assertEqual(r.rc, 0, r)
        self.assertIn(b"Input file : PADDED.TXT, 5 lines.", r.err)
        self.assertIn(b"Output file: stdio, 4 lines.", r.err)


if __name__ == "__main__":
    unittest.main()
