"""End-to-end: a file sorted onto itself in a folder that another user may write (a
sticky folder such as /tmp). The other user (uid 65534) swaps entries at the moment
the victim's run reaches a given point (inotify tells it when; a shared lock on its own
file holds a rewrite until the swap is made): a rewrite replaces only the file it read,
gives no one its owner or set-ID bits, keeps a group's file to the group, never waits on
a pipe swapped in, follows another user's link and matches another user's name only as
the kernel's protections of such folders would."""
import os
import stat
import struct
import subprocess
import sys
import unittest

from vurn_e2e import TempDirTest, command, lines, wine_skip

ACTOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "shared_folder_actor.py")
ATTACKER = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
# An ordinary user whose supplementary group 64997 shares files with 64996, and a user
# of the first one's primary group 64998.
MEMBER = ["setpriv", "--reuid=64998", "--regid=64998", "--groups=64997"]
SAME_GROUP = ["setpriv", "--reuid=64999", "--regid=64998", "--clear-groups"]
GROUP_ONLY = ["setpriv", "--reuid=64999", "--regid=64997", "--clear-groups"]
NOBODY = 65534
PAYLOAD = b"".join(b"%06d payload of the other user\r\n" % ((k * 7919) % 40000) for k in range(40000))
SECRET = b"root's own line\r\nanother line of root's\r\n"


def dos_sorted(data):
    return b"".join(r + b"\r\n" for r in sorted(data.split(b"\r\n")[:-1]))


@unittest.skipUnless(os.geteuid() == 0, "needs root: the victim and the other users are runs of other uids")
@wine_skip
class SharedFolder(TempDirTest):

    def setUp(self):
        super().setUp()
        os.chmod(self.dir, 0o755)
        self.shared = self.folder("shared", 0o1777)
        self.private = self.folder("private", 0o700)
        self.decoy = os.path.join(self.private, "DECOY.TXT")
        self.put(self.decoy, SECRET, 0, 0o600)

    def folder(self, name, mode, owner=0):
        path = self.path(name)
        os.mkdir(path)
        os.chown(path, owner, owner)
        os.chmod(path, mode)
        return path

    def put(self, path, data, owner, mode, group=None):
        with open(path, "wb") as f:
            f.write(data)
        os.chown(path, owner, owner if group is None else group)
        os.chmod(path, mode)
        return path

    def link(self, target, name, owner, folder=None):
        path = os.path.join(folder or self.shared, name)
        os.symlink(target, path)
        os.lchown(path, owner, owner)
        return path

    def facts(self, path):
        st = os.lstat(path)
        with open(path, "rb") as f:
            return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode), st.st_ino, f.read()

    def actor(self, *steps, user=ATTACKER, folder=None):
        """The other user's run of its plan, once it watches the folder."""
        p = subprocess.Popen(user + [sys.executable, ACTOR, folder or self.shared] + list(steps), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        said = p.stdout.readline()
        if said != b"ready\n":
            p.kill()
            self.fail("the other user's run did not start: %r %r" % (said, p.stderr.read()))
        return p

    def finish(self, p):
        out, err = p.communicate(timeout=120)
        self.assertEqual(p.returncode, 0, err)
        return out.split()

    def victim(self, args, user=(), stdin=subprocess.DEVNULL, folder=None):
        return subprocess.run(list(user) + command(args), cwd=folder or self.shared, stdin=stdin,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)

    def new_files(self, folder=None):
        return [n for n in os.listdir(folder or self.shared) if n.startswith(".vurn-")]

    def test_a_link_swapped_in_for_the_file_read_is_never_written_through(self):
        # The other user's file is exchanged with its link to root's file once root's
        # run has opened it: the run ends 32 and root's file stays as it was.
        # With CON the shell opened the file as the standard input first, before the
        # other user watches (two opens unread between them would count as one).
        cases = [
            ("by name, swapped at its open", ["/N", "F.TXT", "F.TXT"], False),
            ("CON, swapped at the run's open (the shell's came first)", ["/N", "CON", "F.TXT"], True),
        ]
        for what, args, redirected in cases:
            with self.subTest(what):
                for name in os.listdir(self.shared):
                    os.remove(os.path.join(self.shared, name))
                self.put(os.path.join(self.shared, "F.TXT"), PAYLOAD, NOBODY, 0o644)
                self.link(self.decoy, "LINK.TXT", NOBODY)
                decoy = self.facts(self.decoy)
                stdin = open(os.path.join(self.shared, "F.TXT"), "rb") if redirected else subprocess.DEVNULL
                if redirected:
                    self.addCleanup(stdin.close)
                a = self.actor("lock:F.TXT", "watch", "ready", "open:F.TXT:1", "exchange:F.TXT:LINK.TXT", "unlock")
                r = self.victim(args, stdin=stdin)
                self.assertEqual(self.finish(a), [b"done"])
                self.assertEqual((r.returncode, r.stderr), (32, b"Cannot write F.TXT 32\r\n"))
                self.assertEqual(r.stdout, b"")
                self.assertEqual(self.facts(self.decoy), decoy, "root's file unchanged")
                self.assertEqual(self.new_files(), [], "no new file left")
                self.assertEqual(os.readlink(os.path.join(self.shared, "F.TXT")), self.decoy)
                self.assertEqual(self.facts(os.path.join(self.shared, "LINK.TXT"))[4], PAYLOAD)

    def test_a_file_emptied_in_place_is_only_the_file_read(self):
        # In the other user's own folder no new file can be made beside its file: the
        # file is written in place, but never through a link swapped in for it.
        theirs = self.folder("theirs", 0o755, NOBODY)
        mine = self.folder("mine", 0o700, 64998)
        own = self.put(os.path.join(mine, "OWN.TXT"), SECRET, 64998, 0o600)
        before = self.facts(own)
        self.put(os.path.join(theirs, "F.TXT"), PAYLOAD, NOBODY, 0o666)
        self.link(own, "LINK.TXT", NOBODY, theirs)
        a = self.actor("lock:F.TXT", "watch", "ready", "open:F.TXT:1", "exchange:F.TXT:LINK.TXT", "unlock",
                       folder=theirs)
        r = self.victim(["/N", "F.TXT", "F.TXT"], user=MEMBER, folder=theirs)
        self.assertEqual(self.finish(a), [b"done"])
        self.assertEqual((r.returncode, r.stderr, r.stdout), (32, b"Cannot create F.TXT 32\r\n", b""))
        self.assertEqual(self.facts(own), before, "the user's own file unchanged")
        self.assertEqual(self.facts(os.path.join(theirs, "LINK.TXT"))[4], PAYLOAD)

    def test_the_new_file_never_takes_the_owner_or_mode_of_a_file_swapped_in(self):
        # Exchanged with a link to a set-user-ID file of root's while the run loads,
        # exchanged back as the new file is made: whatever the run ends with, no file of
        # root's and no set-ID bit appears that was not there.
        suid = self.put(os.path.join(self.private, "SUID.BIN"), b"\x7fELF root's program\r\n", 0, 0o4755)
        before = self.facts(suid)
        original = self.put(os.path.join(self.shared, "F.TXT"), PAYLOAD, NOBODY, 0o644)
        self.link(suid, "LINK.TXT", NOBODY)
        a = self.actor("lock:F.TXT", "watch", "ready", "open:F.TXT:1", "exchange:F.TXT:LINK.TXT", "unlock",
                       "create:.vurn-", "exchange:F.TXT:LINK.TXT")
        r = self.victim(["/N", "F.TXT", "F.TXT"])
        self.assertEqual(self.finish(a), [b"done"])
        self.assertEqual(self.facts(suid), before, "root's program unchanged")
        self.assertEqual(self.new_files(), [], "no new file left")
        for name in os.listdir(self.shared):
            st = os.lstat(os.path.join(self.shared, name))
            if stat.S_ISREG(st.st_mode):
                self.assertEqual((st.st_uid, st.st_mode & 0o6000), (NOBODY, 0), name)
        if r.returncode == 0:      # the swap back came before the check: the rename is fine
            self.assertEqual(r.stderr, b"")
            uid, gid, mode, _, data = self.facts(original)
            self.assertEqual((uid, gid, mode, data), (NOBODY, NOBODY, 0o644, dos_sorted(PAYLOAD)))
        else:
            self.assertEqual((r.returncode, r.stderr), (32, b"Cannot write F.TXT 32\r\n"))

    def test_a_group_file_keeps_owner_group_and_mode_and_is_never_shown_to_another_group(self):
        # A member of the file's group rewrites it: its owner cannot be given to the new
        # file, so the file is written back in place; meanwhile the new file is readable
        # by no one of the member's own primary group.
        data = PAYLOAD * 3
        f = self.put(os.path.join(self.shared, "F.TXT"), data, 64996, 0o660, group=64997)
        inode = os.stat(f).st_ino
        reader = self.actor("watch", "ready", "peek:.vurn-", user=SAME_GROUP)
        r = self.victim(["/N", "F.TXT", "F.TXT"], user=MEMBER)
        self.assertEqual(self.finish(reader), [b"refused", b"done"], "the new file was readable")
        self.assertEqual((r.returncode, r.stderr, r.stdout), (0, b"", b""))
        self.assertEqual(self.facts(f), (64996, 64997, 0o660, inode, dos_sorted(data)))
        self.assertEqual(sorted(os.listdir(self.shared)), ["F.TXT"])

    def test_a_file_with_an_access_list_keeps_who_may_read_it(self):
        # Its access list lets one user read and write and the file's group nothing
        # (the mode bits show the list's mask, rw for the group). A new file could
        # carry only the mode bits, which would give the group the file: it is
        # rewritten in place, its list kept.
        acl = struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, perm, who) for tag, perm, who in (
            (0x01, 6, 0xFFFFFFFF), (0x02, 6, 64998), (0x04, 0, 0xFFFFFFFF), (0x10, 6, 0xFFFFFFFF),
            (0x20, 0, 0xFFFFFFFF)))
        where = self.folder("listed", 0o755)
        f = self.put(os.path.join(where, "F.TXT"), PAYLOAD, 0, 0o640, group=64997)
        try:
            os.setxattr(f, "system.posix_acl_access", acl)
        except OSError as e:
            self.skipTest("no access lists here: %s" % e)
        before = self.facts(f)
        readers = {"the user the list names": (MEMBER, True), "a user of the file's group": (GROUP_ONLY, False)}

        def may_read():
            return {who: subprocess.run(user + ["cat", f], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    .returncode == 0 for who, (user, _) in readers.items()}
        self.assertEqual(may_read(), {who: can for who, (_, can) in readers.items()})
        r = self.victim(["/N", "F.TXT", "F.TXT"], folder=where)
        self.assertEqual((r.returncode, r.stderr, r.stdout), (0, b"", b""))
        self.assertEqual(self.facts(f), before[:4] + (dos_sorted(PAYLOAD),))
        self.assertEqual(os.getxattr(f, "system.posix_acl_access"), acl)
        self.assertEqual(may_read(), {who: can for who, (_, can) in readers.items()})
        self.assertEqual(os.listdir(where), ["F.TXT"])

    def test_a_pipe_swapped_in_is_not_waited_on(self):
        # A named pipe with two names put in the file's place while the run loads: the
        # rewrite stops with 32 at once, neither waiting for a reader nor leaving its file.
        self.put(os.path.join(self.shared, "F.TXT"), PAYLOAD, NOBODY, 0o644)
        pipe = os.path.join(self.shared, "PIPE")
        os.mkfifo(pipe)
        os.chown(pipe, NOBODY, NOBODY)
        os.link(pipe, os.path.join(self.shared, "PIPE2"))
        a = self.actor("lock:F.TXT", "watch", "ready", "open:F.TXT:1", "rename:PIPE:F.TXT", "unlock")
        r = self.victim(["/N", "F.TXT", "F.TXT"])     # a run that waited would time out here
        self.assertEqual(self.finish(a), [b"done"])
        self.assertEqual((r.returncode, r.stderr, r.stdout), (32, b"Cannot write F.TXT 32\r\n", b""))
        self.assertTrue(stat.S_ISFIFO(os.lstat(os.path.join(self.shared, "F.TXT")).st_mode))
        self.assertEqual(self.new_files(), [])

    def test_a_pipe_swapped_in_for_the_new_file_is_not_waited_on(self):
        # The other user's file has a second name, so root's run copies its new file back
        # in place; that new file is the other user's once its owner is set, and the
        # other user puts a named pipe in its place while root's run writes it. The run
        # stops with 32 at once, neither waiting for a writer to the pipe nor copying
        # anything else back. (The swap must land before the run's copy-back opens the
        # new file: a run that got there first sorts the file, and is tried again.)
        data = PAYLOAD * 5
        for attempt in range(5):
            for name in os.listdir(self.shared):
                os.remove(os.path.join(self.shared, name))
            f = self.put(os.path.join(self.shared, "F.TXT"), data, NOBODY, 0o644)
            os.link(f, os.path.join(self.shared, "F2.TXT"))
            a = self.actor("watch", "ready", "pipe:.vurn-")
            r = self.victim(["/N", "F.TXT", "F.TXT"])      # a run that waited would time out here
            self.assertEqual(self.finish(a), [b"done"])
            if r.returncode == 0 and self.facts(f)[4] == dos_sorted(data):
                continue                                  # the copy-back came first
            self.assertEqual((r.returncode, r.stderr, r.stdout), (32, b"Cannot write F.TXT 32\r\n", b""))
            self.assertEqual(self.facts(f)[4], data, "the file as it was")
            return
        self.fail("the pipe never came before the copy-back in %d runs" % (attempt + 1))

    def test_another_users_entry_is_matched_only_in_the_spelling_typed(self):
        # name, folder (mode, owner), owner of out.txt, the file the sorted lines go to
        cases = [
            ("sticky folder, another user's out.txt", (0o1777, 0), NOBODY, "OUT.TXT"),
            ("sticky folder, the user's own out.txt", (0o1777, 0), 0, "out.txt"),
            ("sticky folder that only a group may write, another user's out.txt", (0o1775, 0), NOBODY, "OUT.TXT"),
            ("a folder others may not write, another user's out.txt", (0o755, 0), NOBODY, "out.txt"),
        ]
        for k, (what, (mode, owner), theirs, into) in enumerate(cases):
            with self.subTest(what):
                where = self.folder("case%d" % k, mode, owner)
                self.put(os.path.join(where, "IN.TXT"), SECRET, 0, 0o600)
                out = self.put(os.path.join(where, "out.txt"), b"", theirs, 0o666)
                r = self.victim(["/N", "IN.TXT", "OUT.TXT"], folder=where)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                with open(os.path.join(where, into), "rb") as f:
                    self.assertEqual(f.read(), dos_sorted(SECRET))
                if into == "OUT.TXT":
                    self.assertEqual(self.facts(out)[4], b"", "the other user's file holds nothing")
                    self.assertEqual(sorted(os.listdir(where)), ["IN.TXT", "OUT.TXT", "out.txt"])
                else:
                    self.assertEqual(sorted(os.listdir(where)), ["IN.TXT", "out.txt"])

    def test_a_link_in_a_sticky_folder_is_followed_as_the_kernel_would(self):
        # The kernel (fs.protected_symlinks) follows a link in a sticky folder that
        # everyone may write only when it is the follower's or the folder owner's.
        # The input's open already refuses the link, whatever the kernel's setting.
        # name, folder owner, link owner, followed
        cases = [
            ("another user's link in root's folder", 0, NOBODY, False),
            ("root's own link", 0, 0, True),
            ("the folder owner's link", NOBODY, NOBODY, True),
        ]
        for k, (what, folder_owner, link_owner, followed) in enumerate(cases):
            with self.subTest(what):
                where = self.folder("links%d" % k, 0o1777, folder_owner)
                self.put(self.decoy, SECRET, 0, 0o600)
                self.link(self.decoy, "L.TXT", link_owner, where)
                r = self.victim(["/N", "L.TXT", "L.TXT"], folder=where)
                with open(self.decoy, "rb") as f:
                    after = f.read()
                self.assertEqual(os.readlink(os.path.join(where, "L.TXT")), self.decoy)
                self.assertEqual(self.new_files(where), [])
                self.assertEqual(self.new_files(self.private), [])
                if followed:
                    self.assertEqual((r.returncode, r.stderr, after), (0, b"", dos_sorted(SECRET)))
                else:
                    self.assertEqual((r.returncode, r.stderr), (5, b"Cannot open input file L.TXT 5\r\n"))
                    self.assertEqual(after, SECRET)

    def test_a_link_swapped_in_and_out_at_an_open_is_never_followed(self):
        # The other user swaps its own file and its link to root's file at the name over
        # and over while root's runs open the name: whichever each open meets, root's
        # file is never written (an output) or read (an input).
        runs = 60
        cases = [("as the output", ["/N", "IN.TXT", "F.TXT"]), ("as the input", ["/N", "F.TXT", "OUT%d.TXT"])]
        for what, args in cases:
            with self.subTest(what):
                for name in os.listdir(self.shared):
                    os.remove(os.path.join(self.shared, name))
                self.put(os.path.join(self.shared, "IN.TXT"), PAYLOAD, 0, 0o644)
                self.put(os.path.join(self.shared, "F.TXT"), b"the other user's line\r\n", NOBODY, 0o666)
                self.put(self.decoy, SECRET, 0, 0o600)
                self.link(self.decoy, "LINK.TXT", NOBODY)
                decoy = self.facts(self.decoy)
                a = self.actor("ready", "flip:F.TXT:LINK.TXT")
                codes = set()
                try:
                    for k in range(runs):
                        r = self.victim([w.replace("%d", str(k)) for w in args])
                        codes.add(r.returncode)
                        self.assertIn(r.returncode, (0, 5, 32), r.stderr)
                finally:
                    open(os.path.join(self.shared, "STOP"), "wb").close()
                self.assertEqual(self.finish(a), [b"done"])
                self.assertEqual(self.facts(self.decoy), decoy, "root's file unchanged")
                for name in os.listdir(self.shared):
                    if name.startswith("OUT"):
                        self.assertNotIn(b"root's", self.facts(os.path.join(self.shared, name))[4], name)

    # Who runs, and the folder the run's own files lie in: root's, and an ordinary user's.
    VICTIMS = {"root": ((), 0), "an ordinary user": (MEMBER, 64998)}

    def links_case(self, k, victim, folder_owner, link_owner, name, target):
        """A sticky folder that everyone may write, owned by folder_owner, in which
        name is a link of link_owner's to target (a path in the victim's own folder,
        or a folder's link when name goes on past it); the victim's IN.TXT beside it
        unless name is IN.TXT. The folder and the victim's own folder."""
        user, uid = self.VICTIMS[victim]
        where = self.folder("case%d" % k, 0o1777, folder_owner)
        own = self.folder("own%d" % k, 0o700, uid)
        target = target.replace("OWN", own)
        if os.path.basename(target) == "DECOY.TXT":
            self.put(target, SECRET, uid, 0o600)
        self.link(target, name.split("\\")[0], link_owner, where)
        if name != "IN.TXT":
            self.put(os.path.join(where, "IN.TXT"), PAYLOAD, uid, 0o600)
        return user, where, own

    def test_an_output_link_in_a_sticky_folder_is_followed_as_the_kernel_would(self):
        # name, the victim, folder owner, link owner, the link's name and target (OWN:
        # the victim's own folder), followed. The kernel itself would follow them all
        # where fs.protected_symlinks is 0.
        cases = [
            ("another user's link to root's file", "root", 0, NOBODY, "OUT.TXT", "OWN/DECOY.TXT", False),
            ("another user's link to a new name in root's folder", "root", 0, NOBODY, "OUT.TXT", "OWN/NEW.TXT",
             False),
            ("another user's link to an ordinary user's file", "an ordinary user", 0, NOBODY, "OUT.TXT",
             "OWN/DECOY.TXT", False),
            ("another user's link to root's folder, on the way", "root", 0, NOBODY, "D\\OUT.TXT", "OWN", False),
            ("root's own link", "root", 0, 0, "OUT.TXT", "OWN/DECOY.TXT", True),
            ("an ordinary user's own link", "an ordinary user", 0, 64998, "OUT.TXT", "OWN/DECOY.TXT", True),
            ("the folder owner's link, for root", "root", 64996, 64996, "OUT.TXT", "OWN/DECOY.TXT", True),
            ("the folder owner's link, for an ordinary user", "an ordinary user", 64996, 64996, "OUT.TXT",
             "OWN/NEW.TXT", True),
            ("root's own folder link, on the way", "root", 0, 0, "D\\OUT.TXT", "OWN", True),
        ]
        for k, (what, victim, folder_owner, link_owner, name, target, followed) in enumerate(cases):
            with self.subTest(what):
                user, where, own = self.links_case(k, victim, folder_owner, link_owner, name, target)
                before = (sorted(os.listdir(where)), sorted(os.listdir(own)))
                written = os.path.join(own, os.path.basename(target) if target != "OWN" else "OUT.TXT")
                r = self.victim(["/N", "IN.TXT", name], user=user, folder=where)
                if followed:
                    self.assertEqual((r.returncode, r.stderr, r.stdout), (0, b"", b""))
                    with open(written, "rb") as f:
                        self.assertEqual(f.read(), dos_sorted(PAYLOAD))
                else:
                    shown = name.encode()
                    self.assertEqual((r.returncode, r.stderr, r.stdout), (5, b"Cannot create %s 5\r\n" % shown, b""))
                    self.assertEqual((sorted(os.listdir(where)), sorted(os.listdir(own))), before, "nothing created")
                    if os.path.exists(written):
                        self.assertEqual(self.facts(written)[4], SECRET, "the file linked to unchanged")

    def test_an_input_link_in_a_sticky_folder_is_followed_as_the_kernel_would(self):
        # As for an output: a refused input link leaves no output behind, so the
        # victim's data never reaches a new file that others might read.
        cases = [
            ("another user's link to root's file", "root", 0, NOBODY, "IN.TXT", "OWN/DECOY.TXT", False),
            ("another user's link to an ordinary user's file", "an ordinary user", 0, NOBODY, "IN.TXT",
             "OWN/DECOY.TXT", False),
            ("another user's link to root's folder, on the way", "root", 0, NOBODY, "D\\DECOY.TXT", "OWN", False),
            ("root's own link", "root", 0, 0, "IN.TXT", "OWN/DECOY.TXT", True),
            ("an ordinary user's own link", "an ordinary user", 0, 64998, "IN.TXT", "OWN/DECOY.TXT", True),
            ("the folder owner's link, for root", "root", 64996, 64996, "IN.TXT", "OWN/DECOY.TXT", True),
            ("the folder owner's link, for an ordinary user", "an ordinary user", 64996, 64996, "IN.TXT",
             "OWN/DECOY.TXT", True),
        ]
        for k, (what, victim, folder_owner, link_owner, name, target, followed) in enumerate(cases):
            with self.subTest(what):
                user, where, own = self.links_case(k, victim, folder_owner, link_owner, name, target)
                if target == "OWN":
                    self.put(os.path.join(own, "DECOY.TXT"), SECRET, self.VICTIMS[victim][1], 0o600)
                before = sorted(os.listdir(where))
                r = self.victim(["/N", name, "OUT.TXT"], user=user, folder=where)
                if followed:
                    self.assertEqual((r.returncode, r.stderr, r.stdout), (0, b"", b""))
                    with open(os.path.join(where, "OUT.TXT"), "rb") as f:
                        self.assertEqual(f.read(), dos_sorted(SECRET))
                else:
                    shown = name.encode()
                    self.assertEqual((r.returncode, r.stderr, r.stdout),
                                     (5, b"Cannot open input file %s 5\r\n" % shown, b""))
                    self.assertEqual(sorted(os.listdir(where)), before, "no output written")


if __name__ == "__main__":
    unittest.main()
