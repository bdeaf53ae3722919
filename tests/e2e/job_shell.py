"""Runs a program as the foreground job of its controlling terminal, as an interactive
shell does: in a process group of its own, so that the terminal's suspend key would
stop it. The record file gets the line "job PID", then a line each time the job
stops, and the job is put back in the foreground and continued (as `fg` would). Ends with the program's exit
status (128 + the signal when a signal ended it).

    job_shell.py RECORD PROGRAM [ARGUMENT...]
"""
import os
import signal
import sys


def main():
    record, argv = sys.argv[1], sys.argv[2:]
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)   # the shell hands the terminal over
    pid = os.fork()
    if pid == 0:
        os.setpgid(0, 0)
        os.tcsetpgrp(0, os.getpgrp())
        signal.signal(signal.SIGTTOU, signal.SIG_DFL)
        os.execv(argv[0], argv)
    try:
        os.setpgid(pid, pid)
    except OSError:
        pass   # the job has done it itself already
    with open(record, "a") as f:
        f.write("job %d\n" % pid)
    os.tcsetpgrp(0, pid)
    while True:
        _, status = os.waitpid(pid, os.WUNTRACED)
        if not os.WIFSTOPPED(status):
            break
        with open(record, "a") as f:
            f.write("stopped by signal %d\n" % os.WSTOPSIG(status))
        os.tcsetpgrp(0, pid)
        os.killpg(pid, signal.SIGCONT)
    os.tcsetpgrp(0, os.getpgrp())
    sys.exit(os.WEXITSTATUS(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status))


if __name__ == "__main__":
    main()
