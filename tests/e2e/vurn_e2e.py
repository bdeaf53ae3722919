"""Shared helpers of the end-to-end tests: run the real binaries on files, pipes and
pseudo terminals."""
import os
import subprocess
import tempfile
import unittest

VURN = os.environ.get("VURN_BIN", "build/vurn")
VURN_DOSPC = os.environ.get("VURN_DOSPC_BIN", "build/tests/vurn_dospc")
VURN_NOXMS = os.environ.get("VURN_NOXMS_BIN", "build/tests/vurn_noxms")
PASSWORD = os.environ.get("VURN_TEST_PASSWORD", "")
SANITIZED = os.environ.get("VURN_SANITIZED", "0") in ("1", "ON", "TRUE", "true")


class Result:
    def __init__(self, rc, out, err):
        self.rc, self.out, self.err = rc, out, err

    def __repr__(self):
        return "Result(rc=%r, out=%r, err=%r)" % (self.rc, self.out[:300], self.err[:300])


def run(args, stdin=b"", cwd=None, binary=None, timeout=120, stdin_file=None, **kw):
    """Run vurn with args (a list of argument words, passed as they are), standard input
    from bytes (a pipe) or from an open file, standard output and error captured."""
    cmd = [binary or VURN] + list(args)
    if stdin_file is not None:
        p = subprocess.run(cmd, stdin=stdin_file, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           cwd=cwd, timeout=timeout, **kw)
    else:
        p = subprocess.run(cmd, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           cwd=cwd, timeout=timeout, **kw)
    return Result(p.returncode, p.stdout, p.stderr)


def lines(*texts):
    """DOS text: each line ended by CR LF."""
    return b"".join(t.encode("latin-1") if isinstance(t, str) else t for t in
                    [x + ("\r\n" if isinstance(x, str) else b"\r\n") for x in texts])


class TempDirTest(unittest.TestCase):
    """A test with a fresh working folder."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()
