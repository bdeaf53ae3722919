"""End-to-end: the input and output streams on real files, pipes and a terminal:
prompts, open and create failures, the same file under several names, NUL, and a
file sorted onto itself that survives a stop."""
import os
import stat
import subprocess
import unittest

from vurn_e2e import (BREAK_END, EOF_KEY, PASSWORD, VURN, VURN_DOSPC, VURN_NOXMS, VURN_ONETHREAD, WINDOWS,
                      TempDirTest, command, lines, PtyRun, nobody_command, run, run_pty, run_with_break, wine_skip)

def expected_dos_lines(data):
    """The sorted output of a text read up to its first ^Z."""
    text = data.split(b"\x1a")[0]
    return b"".join(sorted(l + b"\r\n" for l in text.split(b"\r\n") if l))


UNSORTED = lines("pear", "apple", "fig", "banana", "cherry")
SORTED = lines("apple", "banana", "cherry", "fig", "pear")


def dos_path(path):
    """A host path as a DOS name: backslashes between the parts."""
    return path.replace("/", "\\")


WARN_Z = b"Warning: input ended at ^Z, the text after it was not read.\r\n"
WARN_CUT = b"Warning: lines longer than 255 characters were cut: 1\r\n"
ZDATA = b"cherry\r\nbanana\x1a tail\r\napple\r\ndate\r\n"
HINT = b"Lines end at CR: convert Unix text (LF alone) to CR LF first.\r\n"
UNIX = b"pear\nApple\nbanana\n"                   # LF line ends: one line to a DOS reader
UNIX_CUT = b"".join(b"%d%s\n" % (k, b"z" * 40) for k in range(10))   # and longer than 255
MIXED = b"b\nx\r\na\r\n"                          # an LF alone among CR LF line ends
PAD = b"\x1a" * 126                                # the rest of a 128-byte record
NUMBERS = b"".join(b"%04d\r\n" % k for k in range(1364))
AFTER_READ = b"zzzzz\r\n" + NUMBERS        # 8191 bytes: with a ^Z, the first 8192-byte read
Z_LAST_OF_READ = AFTER_READ + b"\x1a" + lines("lost")

# Where the input ends short of its last byte or holds Unix text, or the output is not
# the file the input reads: (what, files before, arguments, standard input (bytes: a pipe; str: that file),
# exit code, screen (standard error) exactly or, as a tuple, its end, files after;
# a file's None: a symbolic link to F.TXT). Standard output is checked to be empty
# unless the input is a pipe.
ONE_FILE_CASES = [
    # Text after a ^Z is never lost by a rewrite; a ^Z as the last byte is the end mark.
    ("^Z with text after it, onto itself", {"Z.TXT": ZDATA}, ["/N", "Z.TXT", "Z.TXT"], b"",
     255, WARN_Z, {"Z.TXT": ZDATA}),
    ("^Z with text after it, onto itself under a link", {"F.TXT": ZDATA, "L.TXT": None},
     ["/N", "F.TXT", "L.TXT"], b"", 255, WARN_Z, {"F.TXT": ZDATA, "L.TXT": None}),
    ("^Z ending the first read, text on the disk", {"Z.TXT": Z_LAST_OF_READ},
     ["/N", "Z.TXT", "Z.TXT"], b"", 255, WARN_Z, {"Z.TXT": Z_LAST_OF_READ}),
    ("^Z as the last byte, onto itself", {"Z.TXT": lines("b", "a") + b"\x1a"},
     ["/N", "Z.TXT", "Z.TXT"], b"", 0, b"", {"Z.TXT": lines("a", "b")}),
    ("^Z as the last byte of the first read", {"Z.TXT": AFTER_READ + b"\x1a"},
     ["/N", "Z.TXT", "Z.TXT"], b"", 0, b"", {"Z.TXT": NUMBERS + b"zzzzz\r\n"}),
    ("^Z with text after it, into another file", {"Z.TXT": ZDATA}, ["Z.TXT", "OUT.TXT"], b"",
     0, (b"Output file: OUT.TXT, 2 lines.\r\n" + WARN_Z,),
     {"Z.TXT": ZDATA, "OUT.TXT": lines("banana", "cherry")}),
    ("^Z with text after it, from a pipe", {}, ["/N"], ZDATA,
     0, b"Taking input from stdin...\r\n" + WARN_Z, {}),
    ("^Z with text after it, CON reading the output file", {"Z.TXT": ZDATA},
     ["/N", "CON", "Z.TXT"], "Z.TXT", 255, WARN_Z, {"Z.TXT": ZDATA}),
    # More ^Z after the first pads the last record out: the end mark, not text.
    ("^Z padding, onto itself", {"Z.TXT": lines("b", "a") + b"\x1a" + PAD},
     ["/N", "Z.TXT", "Z.TXT"], b"", 0, b"", {"Z.TXT": lines("a", "b")}),
    ("^Z padding past the first read, onto itself", {"Z.TXT": AFTER_READ + b"\x1a" * 20000},
     ["/N", "Z.TXT", "Z.TXT"], b"", 0, b"", {"Z.TXT": NUMBERS + b"zzzzz\r\n"}),
    ("^Z padding, then text in the read", {"Z.TXT": lines("b", "a") + b"\x1a\x1a" + lines("c")},
     ["/N", "Z.TXT", "Z.TXT"], b"", 255, WARN_Z, {"Z.TXT": lines("b", "a") + b"\x1a\x1a" + lines("c")}),
    ("^Z padding, then text on the disk", {"Z.TXT": AFTER_READ + b"\x1a" * 20000 + b"x"},
     ["/N", "Z.TXT", "Z.TXT"], b"", 255, WARN_Z, {"Z.TXT": AFTER_READ + b"\x1a" * 20000 + b"x"}),
    ("^Z padding, into another file", {"Z.TXT": lines("b", "a") + b"\x1a" + PAD}, ["Z.TXT", "OUT.TXT"],
     b"", 0, (b"Output file: OUT.TXT, 2 lines.\r\n",),
     {"Z.TXT": lines("b", "a") + b"\x1a" + PAD, "OUT.TXT": lines("a", "b")}),
    ("^Z padding, from a pipe", {}, ["/N"], lines("b", "a") + b"\x1a" + PAD,
     0, b"Taking input from stdin...\r\n", {}),
    # Unix text (LFs, no CR) is one line to a DOS reader: never sorted onto itself, and
    # any LF alone gets the hint after the run.
    ("Unix text, onto itself", {"U.TXT": UNIX}, ["/N", "U.TXT", "U.TXT"], b"", 255, HINT,
     {"U.TXT": UNIX}),
    ("Unix text, onto itself with the report", {"U.TXT": UNIX}, ["U.TXT", "U.TXT"], b"", 255, HINT,
     {"U.TXT": UNIX}),
    ("Unix text, onto itself under a link", {"F.TXT": UNIX, "L.TXT": None}, ["/N", "F.TXT", "L.TXT"],
     b"", 255, HINT, {"F.TXT": UNIX, "L.TXT": None}),
    ("Unix text, CON reading the output file", {"F.TXT": UNIX}, ["/N", "CON", "F.TXT"], "F.TXT",
     255, HINT, {"F.TXT": UNIX}),
    ("Unix text with a cut line, onto itself", {"U.TXT": UNIX_CUT}, ["/N", "U.TXT", "U.TXT"], b"",
     255, WARN_CUT + HINT, {"U.TXT": UNIX_CUT}),
    ("Unix text, into another file", {"U.TXT": UNIX}, ["U.TXT", "OUT.TXT"], b"",
     0, (b"Output file: OUT.TXT, 1 lines.\r\n" + HINT,), {"U.TXT": UNIX, "OUT.TXT": UNIX + b"\r\n"}),
    ("Unix text, from a pipe", {}, ["/N"], UNIX, 0, b"Taking input from stdin...\r\n" + HINT, {}),
    ("Unix text, from a pipe with the report", {}, [], UNIX, 0, (b"Output file: stdio, 1 lines.\r\n" + HINT,), {}),
    ("an LF alone among CR line ends, onto itself", {"M.TXT": MIXED}, ["/N", "M.TXT", "M.TXT"], b"",
     0, HINT, {"M.TXT": b"a\r\nb\nx\r\n"}),
    ("an LF alone and text after a ^Z, into another file", {"M.TXT": MIXED + b"\x1a" + lines("c")},
     ["M.TXT", "OUT.TXT"], b"", 0, (b"Output file: OUT.TXT, 2 lines.\r\n" + WARN_Z + HINT,),
     {"M.TXT": MIXED + b"\x1a" + lines("c"), "OUT.TXT": b"a\r\nb\nx\r\n"}),
    # Each name is the file typed for its own parameter.
    ("output in another letter case, both exist", {"A.txt": lines("b", "a"), "a.txt": lines("OTHER")},
     ["/N", "A.txt", "a.txt"], b"", 0, b"", {"A.txt": lines("b", "a"), "a.txt": lines("a", "b")}),
    ("input in another letter case, both exist", {"A.txt": lines("b", "a"), "a.txt": lines("OTHER")},
     ["/N", "a.txt", "A.txt"], b"", 0, b"", {"A.txt": lines("OTHER"), "a.txt": lines("OTHER")}),
    ("names beside switches", {"A.txt": lines("b", "a"), "a.txt": lines("OTHER")},
     ["/N/I", "A.txt/D", "a.txt"], b"", 0, b"", {"A.txt": lines("b", "a"), "a.txt": lines("b", "a")}),
    ("one spelling twice, another beside it", {"A.txt": lines("b", "a"), "a.txt": lines("OTHER")},
     ["/N", "a.txt", "A.txt", "A.txt"], b"", 1, b"Error: more than two file names\r\n",
     {"A.txt": lines("b", "a"), "a.txt": lines("OTHER")}),
    ("one spelling twice onto itself", {"A.txt": lines("b", "a"), "a.txt": lines("OTHER")},
     ["/N", "A.txt", "A.txt"], b"", 0, b"", {"A.txt": lines("a", "b"), "a.txt": lines("OTHER")}),
    ("another letter case of a missing name is the input", {"A.txt": lines("b", "a")},
     ["/N", "A.txt", "a.TXT"], b"", 0, b"", {"A.txt": lines("a", "b")}),
    # What CON reads is standard input: the file behind it is the one judged.
    ("CON reading the output file", {"F.TXT": lines("c", "b", "a")}, ["/N", "CON", "F.TXT"],
     "F.TXT", 0, b"", {"F.TXT": lines("a", "b", "c")}),
    ("CON reading the file behind the output's link", {"F.TXT": lines("c", "b", "a"), "L.TXT": None},
     ["/N", "CON", "L.TXT"], "F.TXT", 0, b"", {"F.TXT": lines("a", "b", "c"), "L.TXT": None}),
    ("CON reading the output file, lines cut", {"F.TXT": lines("b" * 300, "a")},
     ["/N", "CON", "F.TXT"], "F.TXT", 255, WARN_CUT, {"F.TXT": lines("b" * 300, "a")}),
    ("standard input reading the named file sorted onto itself", {"F.TXT": lines("c", "b", "a")},
     ["/N", "F.TXT", "F.TXT"], "F.TXT", 0, b"", {"F.TXT": lines("a", "b", "c")}),
    ("CON reading another file", {"F.TXT": lines("c", "b", "a"), "G.TXT": lines("keep")},
     ["/N", "CON", "G.TXT"], "F.TXT", 0, b"",
     {"F.TXT": lines("c", "b", "a"), "G.TXT": lines("a", "b", "c")}),
]


class FilesTest(TempDirTest):

    def vurn(self, *args, stdin=b"", binary=None, **kw):
        return run(list(args), stdin=stdin, cwd=self.dir, binary=binary, **kw)

    def listing(self):
        return sorted(os.listdir(self.dir))

    def open_world(self):
        """Let the unprivileged user work in the folder."""
        os.chmod(self.dir, 0o777)

    def as_nobody(self, *args, stdin=b""):
        """A run as an unprivileged user: the tests' own user where that is not root."""
        cmd = nobody_command(list(args)) if os.geteuid() == 0 else command(list(args))
        p = subprocess.run(cmd, input=stdin, cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=120)
        return p

    # --- streams and prompts ---------------------------------------------------

    def test_both_streams_redirected(self):
        r = self.vurn(stdin=UNSORTED)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.out, SORTED)
        self.assertTrue(r.err.startswith(b"Taking input from stdin...\r\n"), r)
        # The report follows the last sorted line, on the screen only.
        self.assertIn(b"Sort statistics:", r.err)
        self.assertIn(b"Output file: stdio, 5 lines.", r.err)
        self.assertNotIn(b"statistics", r.out)

    def test_prompt_whatever_the_switches(self):
        for switches in ([], ["/F"], ["/N"], ["/F", "/N"]):
            with self.subTest(switches=switches):
                r = self.vurn(*switches, stdin=UNSORTED)
                self.assertEqual(r.rc, 0, r)
                self.assertTrue(r.err.startswith(b"Taking input from stdin...\r\n"), r)
                self.assertEqual(r.out, SORTED)

    def test_named_input_to_redirected_output(self):
        self.write("IN.TXT", UNSORTED)
        r = self.vurn("IN.TXT")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.out, SORTED)
        self.assertNotIn(b"Taking input", r.err)
        self.assertIn(b"Input file : IN.TXT, 5 lines.", r.err)
        self.assertIn(b"Output file: stdio, 5 lines.", r.err)

    def test_both_files_named(self):
        self.write("in.txt", UNSORTED)
        r = self.vurn("in.txt", "out.txt")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.out, b"")
        self.assertEqual(self.read("out.txt"), SORTED)
        self.assertIn(b"Input file : IN.TXT, 5 lines.", r.err)
        self.assertIn(b"Output file: OUT.TXT, 5 lines.", r.err)

    def test_both_loaders_give_the_same_file(self):
        data = b"".join(b"line %05d\r\n" % ((k * 7919) % 3001) for k in range(3001))
        want = b"".join(sorted(data.splitlines(keepends=True)))
        self.write("IN.TXT", data)
        for binary, switches in ((VURN, []), (VURN, ["/X-"]), (VURN_DOSPC, []),
                                 (VURN_NOXMS, [])):
            with self.subTest(binary=os.path.basename(binary), switches=switches):
                r = self.vurn(*switches, "IN.TXT", "OUT.TXT", binary=binary)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(self.read("OUT.TXT"), want)
                if binary != VURN_NOXMS and not switches:
                    self.assertIn(b"<XMS>", r.err)
                else:
                    self.assertNotIn(b"<XMS>", r.err)

    def test_keyboard_prompt_on_a_terminal(self):
        # Standard output on a pipe; the keys are typed once the prompt shows.
        r = run_pty(["/N"], keys=[(b"break.", b"pear\rapple\r" + EOF_KEY)], cwd=self.dir, stdout_pipe=True)
        self.assertEqual(r.rc, 0, r)
        self.assertIn("Press ^Z for EOF, ^C to break.", r.text)
        self.assertNotIn("Taking input", r.text)
        self.assertNotIn("Lines end at CR", r.text, "Enter gives CR LF")
        self.assertEqual(r.out, lines("apple", "pear"))

    def test_con_as_input_at_a_terminal(self):
        # CON is read as keyboard input up to ^Z; no stdin prompt, as a name was given.
        typed = b"pear\rapple\r\x1a\r"
        for outp in ("OUT.TXT", None, "con"):
            with self.subTest(output=outp):
                args = ["/N", "CON"] + ([outp] if outp else [])
                r = run_pty(args, input_bytes=typed, cwd=self.dir)
                self.assertEqual(r.rc, 0, r)
                self.assertNotIn("Press ^Z", r.text)
                self.assertNotIn("Taking input", r.text)
                rows = r.text.split("\n")
                self.assertEqual(rows[:2], ["pear", "apple"], r)
                if outp == "OUT.TXT":
                    self.assertEqual(self.read("OUT.TXT"), lines("apple", "pear"))
                    self.assertEqual(rows[-1], "^Z", r)
                else:
                    self.assertEqual(rows[-2:], ["apple", "pear"], r)
                    self.assertEqual(self.listing(), [], "the console is no file")
                if os.path.exists(self.path("OUT.TXT")):
                    os.remove(self.path("OUT.TXT"))

    # --- open and create failures ----------------------------------------------

    def test_missing_input_message_on_redirected_output(self):
        r = self.vurn("missing.txt")
        self.assertEqual(r.rc, 2, r)
        self.assertEqual(r.out, b"Cannot open input file MISSING.TXT 2\r\n")

    def test_missing_input_with_output_named_shows_on_screen_and_creates_nothing(self):
        for args in (["missing.txt", "out.txt"], ["nodir\\in.txt", "out.txt"]):
            with self.subTest(args=args):
                r = self.vurn(*args)
                name = args[0].upper().encode()
                code = 2 if args[0] == "missing.txt" else 3
                self.assertEqual(r.rc, code, r)
                self.assertIn(b"Cannot open input file " + name + b" %d\r\n" % code, r.err)
                self.assertEqual(self.listing(), [], "the output is never touched")

    def test_output_a_directory(self):
        self.write("IN.TXT", UNSORTED)
        os.mkdir(self.path("SUB"))
        r = self.vurn("IN.TXT", "SUB")
        self.assertEqual(r.rc, 5, r)
        self.assertIn(b"Cannot create SUB 5\r\n", r.err)
        self.assertNotIn(b"Input file", r.err, "nothing was loaded")
        self.assertEqual(self.read("IN.TXT"), UNSORTED)

    def test_read_only_output_for_an_unprivileged_user(self):
        self.open_world()
        self.write("IN.TXT", UNSORTED)
        self.write("OUT.TXT", b"keep\r\n")
        os.chmod(self.path("OUT.TXT"), 0o444)
        p = self.as_nobody("IN.TXT", "OUT.TXT")
        self.assertEqual(p.returncode, 5, p)
        self.assertIn(b"Cannot create OUT.TXT 5\r\n", p.stderr)
        self.assertNotIn(b"Input file", p.stderr, "nothing was loaded")
        self.assertEqual(self.read("OUT.TXT"), b"keep\r\n")

    def test_read_only_input_onto_itself(self):
        self.open_world()
        self.write("DATA.TXT", UNSORTED)
        os.chmod(self.path("DATA.TXT"), 0o444)
        p = self.as_nobody("DATA.TXT", "DATA.TXT")
        self.assertEqual(p.returncode, 5, p)
        self.assertIn(b"Cannot create DATA.TXT 5\r\n", p.stderr)
        self.assertEqual(self.read("DATA.TXT"), UNSORTED)
        self.assertEqual(self.listing(), ["DATA.TXT"])

    @unittest.skipUnless(os.geteuid() == 0, "a folder that the run may not write but the test may is another "
                                            "user's run, which needs root")
    def test_onto_itself_in_a_folder_that_cannot_be_written(self):
        # No new file can be made beside it: the file is emptied and rewritten in place.
        self.write("DATA.TXT", UNSORTED)
        os.chmod(self.path("DATA.TXT"), 0o666)
        os.chmod(self.dir, 0o755)
        p = self.as_nobody("DATA.TXT", "DATA.TXT")
        self.assertEqual(p.returncode, 0, p)
        self.assertEqual(self.read("DATA.TXT"), SORTED)

    # --- one file under two names ----------------------------------------------

    def test_same_file_under_any_name_is_read_completely(self):
        data = b"".join(b"%06d\r\n" % ((k * 48271) % 100003) for k in range(20000))
        want = b"".join(sorted(data.splitlines(keepends=True)))
        os.mkdir(self.path("SUB"))
        cases = [
            ("same text", "DATA.TXT", "DATA.TXT"),
            ("letter case", "Data.Txt", "data.TXT"),
            ("relative path", "SUB\\..\\DATA.TXT", "DATA.TXT"),
            ("absolute path", "DATA.TXT", dos_path(self.path("DATA.TXT"))),
            ("symbolic link", "DATA.TXT", "LINK.TXT"),
            ("symbolic link first", "LINK.TXT", "DATA.TXT"),
            ("hard link", "DATA.TXT", "HARD.TXT"),
        ]
        for what, inp, outp in cases:
            with self.subTest(what):
                for name in ("LINK.TXT", "HARD.TXT"):
                    if os.path.lexists(self.path(name)):
                        os.remove(self.path(name))
                self.write("DATA.TXT", data)
                os.symlink("DATA.TXT", self.path("LINK.TXT"))
                os.link(self.path("DATA.TXT"), self.path("HARD.TXT"))
                r = self.vurn("/N", inp, outp)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(self.read("DATA.TXT"), want)
                self.assertEqual(self.read("HARD.TXT"), want, "the hard link sees the sorted file")
                self.assertTrue(os.path.islink(self.path("LINK.TXT")), "a link stays a link")
                self.assertEqual(self.listing(), ["DATA.TXT", "HARD.TXT", "LINK.TXT", "SUB"])

    def test_the_output_is_judged_by_what_the_input_reads(self):
        for what, before, args, stdin, rc, screen, after in ONE_FILE_CASES:
            with self.subTest(what):
                for name in os.listdir(self.dir):
                    os.remove(self.path(name))
                for name, data in before.items():
                    if data is None:
                        os.symlink("F.TXT", self.path(name))
                    else:
                        self.write(name, data)
                if isinstance(stdin, str):
                    with open(self.path(stdin), "rb") as f:
                        r = self.vurn(*args, stdin_file=f)
                else:
                    r = self.vurn(*args, stdin=stdin)
                self.assertEqual(r.rc, rc, r)
                if isinstance(screen, tuple):
                    self.assertTrue(r.err.endswith(screen[0]), r)
                    for word in (b"Warning", b"Lines end at CR"):
                        self.assertEqual(r.err.count(word), screen[0].count(word), r)
                else:
                    self.assertEqual(r.err, screen)
                if isinstance(stdin, bytes) and stdin:
                    self.assertEqual(r.out, expected_dos_lines(stdin))
                else:
                    self.assertEqual(r.out, b"")
                self.assertEqual(self.listing(), sorted(after), "no file made or left behind")
                for name, data in after.items():
                    if data is None:
                        self.assertEqual(os.readlink(self.path(name)), "F.TXT", "a link stays a link")
                    else:
                        self.assertEqual(self.read(name), data, name)

    def test_a_ctrl_z_typed_at_the_keyboard_ends_the_input_without_a_warning(self):
        # What follows a typed ^Z on its line is the user's own end of the input.
        for args in (["/N", "CON", "OUT.TXT"], ["/N", "CON", "CON"]):
            with self.subTest(args=args):
                r = run_pty(args, input_bytes=b"pear\rapple\x1a tail\r", cwd=self.dir)
                self.assertEqual(r.rc, 0, r)
                self.assertNotIn("Warning", r.text)
                if "OUT.TXT" in args:
                    self.assertEqual(self.read("OUT.TXT"), lines("apple", "pear"))
                    os.remove(self.path("OUT.TXT"))
                else:
                    self.assertEqual(r.text.split("\n")[-2:], ["apple", "pear"], r)
                self.assertEqual(self.listing(), [])

    def test_output_con_appended_to_the_input_loses_nothing(self):
        # CON writes on the screen, here standard error appended to the input file:
        # every write comes after the whole file was read, and nothing empties it.
        self.write("F.TXT", lines("c", "b", "a"))
        with open(self.path("F.TXT"), "ab") as err:
            p = subprocess.run(command(["/N", "F.TXT", "CON"]), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=err, cwd=self.dir, timeout=120)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stdout, b"")
        self.assertEqual(self.read("F.TXT"), lines("c", "b", "a") + lines("a", "b", "c"))

    def test_the_consoles_own_names_on_windows(self):
        # CONOUT$ and CONIN$ name the console on Windows, as CON does; elsewhere they are
        # file names like any other.
        self.write("IN.TXT", UNSORTED)
        for name in ("CONOUT$", "conout$", "CONIN$"):
            with self.subTest(name):
                r = self.vurn("/N", "IN.TXT", name)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.out, b"")
                if WINDOWS:
                    self.assertEqual(r.err, SORTED)
                    self.assertEqual(self.listing(), ["IN.TXT"])
                else:
                    self.assertEqual(r.err, b"")
                    self.assertEqual(self.read(name), SORTED)
                    os.remove(self.path(name))

    def test_nul_as_output(self):
        self.write("IN.TXT", UNSORTED)
        for name in ("NUL", "nul.txt", "SUB\\NUL"):
            with self.subTest(name):
                os.makedirs(self.path("SUB"), exist_ok=True)
                r = self.vurn("IN.TXT", name)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.out, b"")
                self.assertIn(b"Output file: " + name.upper().encode() + b", 5 lines.", r.err)
                self.assertEqual(self.listing(), ["IN.TXT", "SUB"])
                self.assertEqual(os.listdir(self.path("SUB")), [])

    def test_redirected_output_to_devnull_counts_as_redirected(self):
        self.write("IN.TXT", UNSORTED)
        with open(os.devnull, "wb") as null:
            p = subprocess.run(command(["IN.TXT"]), stdin=subprocess.DEVNULL, stdout=null,
                               stderr=subprocess.PIPE, cwd=self.dir, timeout=120)
        self.assertEqual(p.returncode, 0)
        self.assertIn(b"Output file: stdio, 5 lines.", p.stderr)
        self.assertNotIn(b"apple", p.stderr)

    # --- lines cut at 255 characters onto the input file ------------------------

    def test_cut_lines_never_rewrite_the_input_file(self):
        data = lines("b" * 300, "a")
        self.write("DATA.TXT", data)
        os.symlink("DATA.TXT", self.path("LINK.TXT"))
        for outp in ("DATA.TXT", "LINK.TXT"):
            with self.subTest(outp):
                r = self.vurn("DATA.TXT", outp)
                self.assertEqual(r.rc, 255, r)
                self.assertEqual(self.read("DATA.TXT"), data)
                self.assertEqual(self.listing(), ["DATA.TXT", "LINK.TXT"])
                self.assertNotIn(b"Output file", r.err)
                self.assertIn(b"longer than 255 characters", r.err, "the user is told why")
        # To another file the cut lines are written as read.
        r = self.vurn("DATA.TXT", "OUT.TXT")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(self.read("OUT.TXT"), lines("a", "b" * 255))

    # --- a stop before the end leaves the original -------------------------------

    def test_break_during_the_sort_leaves_the_file_onto_itself_unchanged(self):
        data = b"".join(b"row %04d\r\n" % ((k * 37) % 211) for k in range(211))
        self.write("DATA.TXT", data)
        # The trace shows on the screen once the sort runs.
        r = run_with_break(["/N", "/@250=" + PASSWORD, "DATA.TXT", "DATA.TXT"],
                           lambda err: err != b"", cwd=self.dir)
        self.assertTrue(r.broken, "the sort never started")
        self.assertEqual(r.rc, BREAK_END, r.err[-300:])
        self.assertIn(b"^C", r.err)
        self.assertEqual(self.read("DATA.TXT"), data)
        self.assertEqual(self.listing(), ["DATA.TXT"], "no new file left behind")

    def test_planted_links_at_temporary_names_are_untouched(self):
        self.write("DATA.TXT", UNSORTED)
        self.write("VICTIM", b"victim\r\n")
        planted = ["DATA.TXT.tmp", "DATA.TXT~", "DATA.$$$", "DATA.TMP", "DATA.BAK",
                   "DATA.TXT.new", ".DATA.TXT.tmp", "VURN.TMP", "VURN.$$$"]
        for name in planted:
            os.symlink("VICTIM", self.path(name))
        r = self.vurn("/N", "DATA.TXT", "DATA.TXT")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(self.read("DATA.TXT"), SORTED)
        self.assertEqual(self.read("VICTIM"), b"victim\r\n")
        for name in planted:
            self.assertTrue(os.path.islink(self.path(name)), name)
            self.assertEqual(os.readlink(self.path(name)), "VICTIM")
        self.assertEqual(self.listing(), sorted(["DATA.TXT", "VICTIM"] + planted))

    @wine_skip
    def test_sorted_onto_itself_keeps_the_mode(self):
        self.write("DATA.TXT", UNSORTED)
        os.chmod(self.path("DATA.TXT"), 0o640)
        r = self.vurn("/N", "DATA.TXT", "DATA.TXT")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(self.read("DATA.TXT"), SORTED)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("DATA.TXT")).st_mode), 0o640)


    @unittest.skipUnless(os.geteuid() == 0, "giving a file to another owner needs root")
    @wine_skip
    def test_sorted_onto_itself_keeps_the_owner(self):
        self.write("DATA.TXT", UNSORTED)
        os.chown(self.path("DATA.TXT"), 65534, 65534)
        os.chmod(self.path("DATA.TXT"), 0o604)
        r = self.vurn("/N", "DATA.TXT", "DATA.TXT")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(self.read("DATA.TXT"), SORTED)
        st = os.stat(self.path("DATA.TXT"))
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (65534, 65534, 0o604))


class ExistingOutputKept(TempDirTest):
    """An existing output keeps its lines until the first sorted line is written: a run
    that stops before leaves it as it was. A new name is still created, empty, where it
    always was (before the input is read)."""

    def test_a_break_while_lines_are_typed_at_con(self):
        for before in (lines("kept", "lines"), None):
            with self.subTest(existing=before is not None):
                if os.path.exists(self.path("OUT.TXT")):
                    os.remove(self.path("OUT.TXT"))
                if before is not None:
                    self.write("OUT.TXT", before)
                p = PtyRun(["/N", "CON", "OUT.TXT"], cwd=self.dir)
                p.wait_started()
                p.send(b"pear\r")
                self.assertTrue(p.wait_for("pear"), "the line is echoed")
                p.send(b"\x03")
                r = p.finish(timeout=60)
                self.assertEqual(r.rc, BREAK_END, r)
                self.assertEqual(self.read("OUT.TXT"), before or b"")

    @wine_skip
    def test_a_read_error(self):
        # A shell may hand a folder over as standard input: its read fails.
        os.mkdir(self.path("D"))
        self.write("OUT.TXT", lines("kept"))
        fd = os.open(self.path("D"), os.O_RDONLY)
        try:
            r = run(["/N", "CON", "OUT.TXT"], cwd=self.dir, stdin_file=fd)
        finally:
            os.close(fd)
        self.assertEqual(r.rc, 5, r)
        self.assertEqual(r.err, b"Cannot read input file CON 5\r\n")
        self.assertEqual(self.read("OUT.TXT"), lines("kept"))

    def test_an_existing_output_ends_with_exactly_the_sorted_lines(self):
        # The old file is written over from its start and cut where the sorted lines
        # end: a longer one leaves no tail behind them, a shorter one grows, one as
        # long holds only the new lines. A few buffers, and a large output that goes
        # out in large pieces with helpers laying out the lines; every machine.
        few = [b"%05d a line" % ((k * 37) % 500) for k in range(500)]
        many = [b"%07d a line of a large output" % ((k * 7919) % 60000) for k in range(60000)]
        old_line = b"an old line that must not stay\r\n"
        for size, texts in (("a few buffers", few), ("large pieces", many)):
            want = b"".join(sorted(t + b"\r\n" for t in texts))
            self.write("IN.TXT", b"".join(t + b"\r\n" for t in texts))
            olds = (("longer", old_line * (3 * len(want) // len(old_line))),
                     ("shorter", old_line * (len(want) // len(old_line) // 3)),
                     ("as long", (old_line * (len(want) // len(old_line) + 1))[:len(want)]))
            for what, old in olds:
                for machine, binary in (("default", VURN), ("heap strings", VURN_NOXMS), ("one thread", VURN_ONETHREAD)):
                    with self.subTest(size=size, old=what, machine=machine):
                        self.write("OUT.TXT", old)
                        r = run(["/N", "IN.TXT", "OUT.TXT"], cwd=self.dir, binary=binary)
                        self.assertEqual((r.rc, r.out, r.err), (0, b"", b""))
                        got = self.read("OUT.TXT")
                        self.assertEqual(len(got), len(want))
                        self.assertEqual(got, want)

    def test_an_empty_input_empties_it(self):
        # Nothing to sort is a sorted file of nothing.
        self.write("EMPTY.TXT", b"")
        self.write("OUT.TXT", lines("old"))
        r = run(["/N", "EMPTY.TXT", "OUT.TXT"], cwd=self.dir)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(self.read("OUT.TXT"), b"")
        # A longer old file is cut to the sorted lines.
        self.write("IN.TXT", lines("b", "a"))
        self.write("OUT.TXT", lines("a much longer old line", "and another"))
        r = run(["/N", "IN.TXT", "OUT.TXT"], cwd=self.dir)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(self.read("OUT.TXT"), lines("a", "b"))


if __name__ == "__main__":
    unittest.main()
