"""End-to-end: the command line: the help screen in every form and wherever it goes,
invalid switch characters, an over-long tail, and the typed forms of switches."""
import os
import unittest

from vurn_e2e import (PASSWORD, VURN, VURN_DOSPC, VURN_NOXMS, VURN_ONETHREAD, TempDirTest, lines, run, run_pty,
                      wine_skip)

HELP_LINES = [
    "",
    "Switches for VURN 1.1",
    "   /+nn - nn specifies sort column",
    "   /F   - fast mode (no reports)",
    "   /W   - remove extra whitespace",
    "   /D   - descending sort",
    "   /I   - ignore case",
    "   /N   - no stats",
    "   /X   - XMS (use /X- to NOT use XMS)",
    "   /@n=<password>   DEBUG MODE (beta users only), n = step speed.",
    "   /@-1=<password>   DEBUG MODE (beta users only), no sort call.",
    "   /?   - this help screen",
    "",
    "   Note:  when VURN uses XMS it uses conventional memory for pointer",
    "   arrays.  This makes swapping much faster and makes use of conventional",
    "   memory rather than wasting it.  VURN can handle files nearly as large",
    "   as the amount of free XMS. A line n bytes long takes even(n+2) bytes in",
    "   XMS and 4 bytes in conventional memory (pointer).  Pointer arrays are",
    "   allocated 8192 pointers at a time (32K).  If only conventional memory is",
    "   used, both pointers and the strings are stored in conventional memory.",
    "   Considering array allocation, capacity of VURN is probably about 100K",
    "   lines maximum (12 arrays would support 98K lines for 384 K of heap).",
    "   BE AWARE THAT CONVENTIONAL MEM IS MUCH FASTER THAN XMS FOR SORTING.",
]
HELP = lines(*HELP_LINES)
UNSORTED = lines("pear", "apple", "fig")
SORTED = lines("apple", "fig", "pear")


class HelpTest(TempDirTest):

    def vurn(self, *args, stdin=b""):
        return run(list(args), stdin=stdin, cwd=self.dir)

    def test_every_form_prints_the_help_on_redirected_output(self):
        for form in (["/?"], ["/h"], ["/H"], ["-H"], ["-?"], ["--help"], ["/F/?/W"], ["/I", "/h"]):
            with self.subTest(form=form):
                r = self.vurn(*form, stdin=UNSORTED)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.out, HELP)
                self.assertEqual(r.err, b"")

    def test_help_with_file_names_opens_and_creates_nothing(self):
        self.write("IN.TXT", UNSORTED)
        for args in (["/?", "IN.TXT", "OUT.TXT"], ["IN.TXT", "OUT.TXT", "/h"],
                     ["MISSING.TXT", "/H"], ["IN.TXT", "IN.TXT", "-H"]):
            with self.subTest(args=args):
                r = self.vurn(*args)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.out, HELP)
                self.assertEqual(r.err, b"")
                self.assertEqual(sorted(os.listdir(self.dir)), ["IN.TXT"])
                self.assertEqual(self.read("IN.TXT"), UNSORTED)

    def test_help_with_a_fifo_as_input_does_not_block(self):
        os.mkfifo(self.path("PIPE"))
        for args in (["/?", "PIPE"], ["/H", "PIPE", "PIPE"], ["/h", "IN.TXT", "PIPE"]):
            with self.subTest(args=args):
                r = run(args, stdin=b"", cwd=self.dir, timeout=20)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.out, HELP)

    def test_help_on_the_screen_when_output_is_a_terminal(self):
        for form in (["/?"], ["--help"], ["/H", "IN.TXT"]):
            with self.subTest(form=form):
                r = run_pty(form, cwd=self.dir, rows=40)
                self.assertEqual(r.rc, 0, r)
                text = r.text.split("\n")
                # The screen starts empty, so the help's rows stand from the top.
                start = text.index("Switches for VURN 1.1")
                self.assertEqual(text[start - 1:start - 1 + len(HELP_LINES)], HELP_LINES)

    def test_help_goes_to_output_while_the_screen_is_a_terminal(self):
        r = run_pty(["/?"], cwd=self.dir, stdout_pipe=True)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.out, HELP)
        self.assertNotIn(b"Switches", r.raw)


class InvalidSwitchTest(TempDirTest):

    def test_message_on_the_screen_and_exit_1_before_any_prompt(self):
        for arg, ch in ((b"/$", b"$"), (b"/!", b"!"), (b"/{", b"{"), (b"/\xe9", b"\xe9"),
                        (b"-F$", b"$"), (b"/+5|", b"|"), (b"/)", b")"), (b"/~", b"~")):
            with self.subTest(arg=arg):
                r = run([arg], stdin=UNSORTED, cwd=self.dir)
                self.assertEqual(r.rc, 1, r)
                self.assertEqual(r.out, b"")
                self.assertEqual(r.err, b"Error: switch " + ch + b" is not valid\r\n")

    def test_nothing_is_opened_or_created(self):
        self.write("IN.TXT", UNSORTED)
        r = run(["IN.TXT", "OUT.TXT", "/$"], stdin=b"", cwd=self.dir)
        self.assertEqual(r.rc, 1, r)
        self.assertEqual(sorted(os.listdir(self.dir)), ["IN.TXT"])
        # The check comes before the help: an invalid switch wins over /?.
        r = run(["/?", "/$"], stdin=b"", cwd=self.dir)
        self.assertEqual(r.rc, 1, r)
        self.assertEqual(r.out, b"")

    def test_message_on_the_terminal_even_with_output_redirected(self):
        r = run_pty(["/$"], cwd=self.dir, stdout_pipe=True)
        self.assertEqual(r.rc, 1, r)
        self.assertEqual(r.out, b"")
        self.assertIn("Error: switch $ is not valid", r.screen)

    def test_on_a_terminal(self):
        r = run_pty(["/!"], cwd=self.dir)
        self.assertEqual(r.rc, 1, r)
        self.assertIn("Error: switch ! is not valid", r.screen)
        self.assertNotIn("Press ^Z", r.text)


class TailTest(TempDirTest):

    def test_a_tail_over_127_characters_stops_before_anything_is_opened(self):
        self.write("IN.TXT", UNSORTED)
        for args in (["/N" * 64], ["IN.TXT", "OUT.TXT", "x" * 120], ["/?", "a" * 125]):
            with self.subTest(n=len(" ".join(args))):
                r = run(args, stdin=UNSORTED, cwd=self.dir)
                self.assertEqual(r.rc, 1, r)
                self.assertEqual(r.out, b"")
                self.assertEqual(r.err, b"Error: command line longer than 127 characters\r\n")
                self.assertEqual(sorted(os.listdir(self.dir)), ["IN.TXT"])

    def test_a_tail_of_127_characters_runs(self):
        tail = "/N" * 63 + "F"
        self.assertEqual(len(tail), 127)
        r = run([tail], stdin=UNSORTED, cwd=self.dir)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.out, SORTED)
        self.assertEqual(r.err, b"Taking input from stdin...\r\n")


@wine_skip
class OneArgumentOneName(TempDirTest):
    """An argument the tokenizer alone would split into names (a name with a blank, a
    variable holding one) stays one name, in quotes: it fails with code 3 before anything
    is written, where joined as it came it would sort one file over another."""

    def test_an_argument_with_a_blank_is_one_name(self):
        mine, theirs = lines("zz", "yy"), lines("keep")
        cases = [
            # (what, arguments, exit code, standard output, screen)
            ("as the input", ["/N", "my list.txt"], 3, b'Cannot open input file "MY LIST.TXT" 3\r\n', b""),
            ("as the input, with a name after it", ["/N", "my list.txt", "OUT.TXT"], 3, b"",
             b'Cannot open input file "MY LIST.TXT" 3\r\n'),
            ("as a new output name", ["/N", "my", "new list.txt"], 3, b"", b'Cannot create "NEW LIST.TXT" 3\r\n'),
            ("as an output name whose parts exist", ["/N", "my", "my list.txt"], 3, b"",
             b'Cannot create "MY LIST.TXT" 3\r\n'),
            ("with quotes of its own, doubled", ["/N", 'my "x" list.txt'], 3,
             b'Cannot open input file "MY "X" LIST.TXT" 3\r\n', b""),
            ("switches and a name after a blank", ["/N /I", "my list.txt"], 3,
             b'Cannot open input file "MY LIST.TXT" 3\r\n', b""),
            ("switches and one name", ["/N /I my"], 0, lines("yy", "zz"), b""),
            ("one name with blanks around it", ["/N", " my "], 0, lines("yy", "zz"), b""),
            ("a name quoted as typed", ["/N", '"my list.txt"'], 3, b'Cannot open input file "MY LIST.TXT" 3\r\n', b""),
        ]
        for what, args, rc, out, err in cases:
            with self.subTest(what):
                for name in os.listdir(self.dir):
                    os.remove(self.path(name))
                self.write("my", mine)
                self.write("list.txt", theirs)
                r = run(args, cwd=self.dir)
                self.assertEqual((r.rc, r.out, r.err), (rc, out, err), r)
                self.assertEqual(sorted(os.listdir(self.dir)), ["list.txt", "my"])
                self.assertEqual((self.read("my"), self.read("list.txt")), (mine, theirs))


class SwitchFormsTest(TempDirTest):

    def vurn(self, *args, stdin=b""):
        return run(list(args), stdin=stdin, cwd=self.dir)

    def test_grouped_and_repeated_switches(self):
        data = lines("b", "C", "a", "D")
        desc_fold = lines("D", "C", "b", "a")
        for args, want in ((["/DI"], desc_fold), (["-D", "-I"], desc_fold), (["/D/I"], desc_fold),
                           (["-DI"], desc_fold), (["/d"], lines("b", "a", "D", "C")),
                           (["/i"], lines("a", "b", "C", "D")), ([], lines("C", "D", "a", "b"))):
            with self.subTest(args=args):
                r = self.vurn("/N", *args, stdin=data)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.out, want)

    def test_column_switch(self):
        data = lines("xb2", "ya1", "zc0")
        for args, want in ((["/+2"], lines("ya1", "xb2", "zc0")), (["/+3"], lines("zc0", "ya1", "xb2")),
                           (["/+5", "/+3"], lines("zc0", "ya1", "xb2")), (["/+3", "/+"], lines("zc0", "ya1", "xb2")),
                           (["/+65538"], lines("ya1", "xb2", "zc0")), (["/+0"], lines("xb2", "ya1", "zc0")),
                           (["/+-5"], lines("xb2", "ya1", "zc0"))):
            with self.subTest(args=args):
                r = self.vurn("/N", *args, stdin=data)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.out, want)

    def test_names_with_a_dash_and_a_lone_dash(self):
        self.write("A-B.TXT", UNSORTED)
        r = self.vurn("/N", "a-b.txt", "-", "OUT.TXT")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(self.read("OUT.TXT"), SORTED)
        # "A -B.TXT" is the name A and the switches B . T X T: the input A is missing.
        r = self.vurn("A", "-B.TXT")
        self.assertEqual(r.rc, 2, r)
        self.assertIn(b"Cannot open input file A 2", r.out)

    def test_names_are_cut_to_79_and_never_used_in_their_cut_form(self):
        self.write("a" * 100, UNSORTED)
        self.write("A" * 79, UNSORTED)       # the cut form exists, but is not the file named
        r = self.vurn("a" * 100)
        self.assertEqual(r.rc, 3, r)
        self.assertEqual(r.out, b"Cannot open input file " + b"A" * 79 + b" 3\r\n")
        self.write("IN.TXT", UNSORTED)
        before = sorted(os.listdir(self.dir))
        r = self.vurn("/N", "IN.TXT", "b" * 100)
        self.assertEqual(r.rc, 3, r)
        self.assertEqual(r.out, b"")
        self.assertEqual(r.err, b"Cannot create " + b"B" * 79 + b" 3\r\n")
        self.assertEqual(sorted(os.listdir(self.dir)), before)
        # A name of exactly 79 characters is used as typed.
        r = self.vurn("/N", "IN.TXT", "c" * 79)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(self.read("c" * 79), SORTED)

    def test_more_than_two_names_stop_before_anything_is_opened(self):
        # A shell's wildcard gives every match: the second name would be overwritten by
        # the first, the third ignored. Nothing is opened, read or created.
        cases = [
            ("three names", ["/N", "FEB.TXT", "JAN.TXT", "MAR.TXT"]),
            ("the third a new name", ["/N", "FEB.TXT", "JAN.TXT", "NEW.TXT"]),
            ("names between switches", ["FEB.TXT", "/I", "JAN.TXT", "/D", "MAR.TXT"]),
            ("a quoted third", ["FEB.TXT", "JAN.TXT", '"MY FILE.TXT"']),
            ("with the help switch", ["/?", "FEB.TXT", "JAN.TXT", "MAR.TXT"]),
        ]
        months = {"FEB.TXT": lines("feb", "b"), "JAN.TXT": lines("jan", "a"), "MAR.TXT": lines("mar", "c")}
        for what, args in cases:
            with self.subTest(what):
                for name, data in months.items():
                    self.write(name, data)
                r = self.vurn(*args)
                self.assertEqual((r.rc, r.out, r.err), (1, b"", b"Error: more than two file names\r\n"), r)
                self.assertEqual(sorted(os.listdir(self.dir)), sorted(months))
                for name, data in months.items():
                    self.assertEqual(self.read(name), data)

    def test_debug_switch_needs_the_exact_password(self):
        if not PASSWORD:
            self.skipTest("VURN_TEST_PASSWORD is not set")
        data = lines("b", "c", "a")
        r = self.vurn("/N", "/@-1=" + PASSWORD, stdin=data)
        self.assertEqual((r.rc, r.out), (0, data))
        for wrong in (PASSWORD.upper(), PASSWORD[:-1], PASSWORD + "x", '"' + PASSWORD + '"'):
            with self.subTest(wrong=wrong):
                r = self.vurn("/N", "/@-1=" + wrong, stdin=data)
                self.assertEqual((r.rc, r.out), (0, lines("a", "b", "c")))

    def test_the_binaries_do_not_hold_the_password(self):
        # What `strings -a` would show: the password in any of the builds' binaries,
        # also as UTF-16 (a Windows build's wide strings).
        if not PASSWORD:
            self.skipTest("VURN_TEST_PASSWORD is not set")
        for binary in (VURN, VURN_DOSPC, VURN_NOXMS, VURN_ONETHREAD):
            with self.subTest(os.path.basename(binary)):
                with open(binary, "rb") as f:
                    image = f.read()
                for form in (PASSWORD.encode(), PASSWORD.encode("utf-16-le")):
                    self.assertNotIn(form, image)
                    self.assertNotIn(form.upper(), image)


if __name__ == "__main__":
    unittest.main()
