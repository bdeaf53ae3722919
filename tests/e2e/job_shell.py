"""Runs a program as the foreground job of its controlling terminal, as an interactive
shell does: in a process group of its own, so that the terminal's suspend key would
stop it. The record file gets the line "job PID", then a line each time the job
stops, and the job is put back in the foreground and continued (as `fg` would). Ends with the program's exit
status (128 + the signal when a signal ended it).

    job_shell.py [--background] RECORD PROGRAM [ARGUMENT...]

With --background the job runs as a shell's background job (`vurn ... &`): the terminal
stays the shell's, and a job that stops is left stopped, as a shell leaves it; one that
the terminal stopped (SIGTTIN, SIGTTOU) would never go on, so it is recorded and killed.
"""
import os
import signal
import sys


def main():
    background = sys.argv[1:2] == ["--background"]
    if background:
        del sys.argv[1]
    record, argv = sys.argv[1], sys.argv[2:]
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)   # the shell hands the terminal over
    pid = os.fork()
    if pid == 0:
        os.setpgid(0, 0)
        if not background:
            os.tcsetpgrp(0, os.getpgrp())
        signal.signal(signal.SIGTTOU, signal.SIG_DFL)
        os.execv(argv[0], argv)
    try:
        os.setpgid(pid, pid)
    except OSError:
        pass   # the job has done it itself already
    with open(record, "a") as f:
        f.write("job %d\n" % pid)
    if not background:
        os.tcsetpgrp(0, pid)
    while True:
        _, status = os.waitpid(pid, os.WUNTRACED)
        if not os.WIFSTOPPED(status):
            break
        with open(record, "a") as f:
            f.write("stopped by signal %d\n" % os.WSTOPSIG(status))
        if background:
            if os.WSTOPSIG(status) in (signal.SIGTTIN, signal.SIGTTOU):
                os.killpg(pid, signal.SIGKILL)
            continue
        os.tcsetpgrp(0, pid)
        os.killpg(pid, signal.SIGCONT)
    if not background:
        os.tcsetpgrp(0, os.getpgrp())
    sys.exit(os.WEXITSTATUS(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status))


if __name__ == "__main__":
    main()
