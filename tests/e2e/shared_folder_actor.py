"""The other user of a shared folder, for test_shared_folder.py: run as that user, it
carries out a plan of steps in the folder, timed by inotify so that each step lands at
the same moment of the victim's run every time. Usage:
    shared_folder_actor.py FOLDER STEP...
Steps (each one word, arguments after colons):
    lock:NAME          open NAME and take a shared flock on it (a rewrite waits for it)
    unlock             let that lock go
    watch              start watching FOLDER (before "ready")
    ready              print "ready" (the test starts the victim then)
    open:NAME:N        wait until NAME has been opened N times since the watch began
    create:PREFIX      wait until an entry whose name starts with PREFIX is created
    exchange:A:B       swap the entries A and B at once (renameat2 RENAME_EXCHANGE)
    rename:A:B         rename A over B
    peek:PREFIX        until the entry starting with PREFIX is gone, try to open it for
                       reading; print "read" if that ever worked, else "refused"
    append:NAME:N      append N numbered lines to NAME, one write each, as a log does
    pipe:PREFIX        wait until an entry whose name starts with PREFIX is created, then
                       as soon as this user may (once it is this user's) put a named
                       pipe in its place
    flip:A:B           swap the entries A and B over and over until an entry STOP
                       appears in FOLDER
Prints "done" at the end; any wait longer than a minute fails with a message and 1."""
import ctypes
import fcntl
import os
import select
import struct
import sys
import time

IN_OPEN, IN_CREATE = 0x20, 0x100
RENAME_EXCHANGE = 2
AT_FDCWD = -100
WAIT_SECONDS = 60

libc = ctypes.CDLL(None, use_errno=True)


class Watch:
    def __init__(self, folder):
        self.fd = libc.inotify_init1(os.O_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, os.fsencode(folder), IN_OPEN | IN_CREATE) < 0:
            raise OSError(ctypes.get_errno(), "inotify")
        self.opens = {}
        self.created = []

    def pump(self):
        ready, _, _ = select.select([self.fd], [], [], WAIT_SECONDS)
        if not ready:
            sys.exit("actor: nothing happened in %d s" % WAIT_SECONDS)
        data = os.read(self.fd, 65536)
        at = 0
        while at < len(data):
            _, mask, _, n = struct.unpack_from("iIII", data, at)
            name = data[at + 16:at + 16 + n].rstrip(b"\0").decode()
            at += 16 + n
            if mask & IN_OPEN:
                self.opens[name] = self.opens.get(name, 0) + 1
            if mask & IN_CREATE:
                self.created.append(name)

    def wait_open(self, name, count):
        while self.opens.get(name, 0) < count:
            self.pump()

    def wait_create(self, prefix):
        while True:
            for name in self.created:
                if name.startswith(prefix):
                    self.created.remove(name)
                    return name
            self.pump()


def peek(name):
    """Tries to read the entry as long as it exists: whether it ever let this user in."""
    while True:
        try:
            fd = os.open(name, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW)
        except PermissionError:
            continue
        except FileNotFoundError:
            return False
        os.close(fd)
        return True


def pipe_for(name):
    """Removes the entry the moment this user may, and puts a named pipe there."""
    deadline = time.monotonic() + WAIT_SECONDS
    while True:
        try:
            os.unlink(name)
            break
        except PermissionError:
            if time.monotonic() > deadline:
                sys.exit("actor: %s never became removable" % name)
    os.mkfifo(name)


def main():
    folder = sys.argv[1]
    os.chdir(folder)
    watch, locked = None, None
    for step in sys.argv[2:]:
        word, *args = step.split(":")
        if word == "lock":
            locked = os.open(args[0], os.O_RDONLY)
            fcntl.flock(locked, fcntl.LOCK_SH)
        elif word == "unlock":
            os.close(locked)
        elif word == "watch":
            watch = Watch(folder)
        elif word == "ready":
            print("ready", flush=True)
        elif word == "open":
            watch.wait_open(args[0], int(args[1]))
        elif word == "create":
            watch.wait_create(args[0])
        elif word == "exchange":
            if libc.renameat2(AT_FDCWD, os.fsencode(args[0]), AT_FDCWD, os.fsencode(args[1]), RENAME_EXCHANGE) != 0:
                raise OSError(ctypes.get_errno(), "renameat2")
        elif word == "flip":
            deadline = time.monotonic() + WAIT_SECONDS
            while not os.path.lexists("STOP"):
                if time.monotonic() > deadline:
                    sys.exit("actor: no STOP in %d s" % WAIT_SECONDS)
                libc.renameat2(AT_FDCWD, os.fsencode(args[0]), AT_FDCWD, os.fsencode(args[1]), RENAME_EXCHANGE)
        elif word == "rename":
            os.rename(args[0], args[1])
        elif word == "append":
            fd = os.open(args[0], os.O_WRONLY | os.O_APPEND)
            for k in range(int(args[1])):
                os.write(fd, b"appended line %04d\r\n" % k)
            os.close(fd)
        elif word == "pipe":
            pipe_for(watch.wait_create(args[0]))
        elif word == "peek":
            name = watch.wait_create(args[0])
            print("read" if peek(name) else "refused", flush=True)
        else:
            sys.exit("actor: unknown step " + step)
    print("done", flush=True)


if __name__ == "__main__":
    main()
