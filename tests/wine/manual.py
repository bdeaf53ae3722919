#!/usr/bin/python3
"""Run the commands of the Windows manual's EXAMPLES under Wine, as a user of the ZIP
would type them at the Command Prompt.

  manual.py BUILD PAGE    installs BUILD where the README puts the ZIP's files
                          (C:\\Tools\\vurn of the Wine prefix WINEPREFIX), then runs
                          every "C:\\Work> " line of PAGE's EXAMPLES in C:\\Work with
                          cmd.exe, the PATH set as the README says. Lines under a
                          command, up to the next command or blank line, are what it
                          shows (standard output and standard error together).

The commands run one after the other in one cmd.exe, so that ERRORLEVEL carries from
one to the next. Wine has no PowerShell: the test does itself what the page's
PowerShell commands do (each form is in POWERSHELL below), between two cmd.exe runs.
VURN_WINE names the Wine loader (default /usr/lib/wine/wine64).
"""
import codecs
import os
import random
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs"))
import manual  # noqa: E402  (the page as mandoc renders it)
import readme  # noqa: E402  (its terminal view and its figure rule)

PROMPT = "C:\\Work> "
INSTALL = ["Tools", "vurn"]
WORK = "Work"

# What the page's PowerShell commands do: (pattern, what to do with the lines).
POWERSHELL = [
    (re.compile(r'powershell -NoProfile -Command "Get-Content (\S+) \| Set-Content (\S+)"$'),
     lambda lines: lines),
    (re.compile(r'powershell -NoProfile -Command "Get-Content (\S+) \| Sort-Object \{Get-Random\} '
                r'\| Set-Content (\S+)"$'),
     lambda lines: random.sample(lines, len(lines))),
]


def host_path(drive_c, name):
    """The Linux path of a C:\\ path of the prefix, or of a name in C:\\Work."""
    if name[:3].upper() == "C:\\":
        parts = name[3:].split("\\")
    else:
        parts = [WORK] + name.split("\\")
    return os.path.join(drive_c, *parts)


def powershell(drive_c, command):
    """Do what a PowerShell command of the page does; False when it is no known form."""
    for pattern, change in POWERSHELL:
        m = pattern.match(command)
        if m:
            with open(host_path(drive_c, m.group(1)), "rb") as f:
                lines = f.read().replace(b"\r\n", b"\n").split(b"\n")
            if lines and lines[-1] == b"":
                lines.pop()
            with open(host_path(drive_c, m.group(2)), "wb") as f:
                f.write(b"".join(s + b"\r\n" for s in change(lines)))
            return True
    return False


def fixed_layout():
    """The words that start Wine without address randomisation where the host allows it:
    Debian's Wine has no preloader, and a randomised start now and then ends 1 at once."""
    words = ["/usr/bin/setarch", "x86_64", "-R"]
    ok = os.path.exists(words[0]) and subprocess.run(words + ["/bin/true"], stderr=subprocess.DEVNULL).returncode == 0
    return words if ok else []


def run_cmd(drive_c, commands):
    """Run commands in one cmd.exe; what each showed, in order (None: not run)."""
    batch = ["@echo off", "set PATH=%PATH%;C:\\" + "\\".join(INSTALL), "cd /d C:\\" + WORK]
    for k, command in enumerate(commands):
        batch += ["echo ##%d" % k, command]
    with open(os.path.join(drive_c, WORK, "EXAMPLES.BAT"), "wb") as f:
        f.write("".join(line + "\r\n" for line in batch).encode("ascii"))
    wine = os.environ.get("VURN_WINE", "/usr/lib/wine/wine64")
    env = dict(os.environ, WINEDEBUG="-all", LC_ALL="C")
    p = subprocess.run(fixed_layout() + [wine, "cmd.exe", "/c", "C:\\%s\\EXAMPLES.BAT" % WORK], env=env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=300)
    outputs, current = {}, None
    for line in readme.shown(p.stdout):
        m = re.fullmatch(r"##(\d+)", line)
        if m:
            current = int(m.group(1))
            outputs[current] = []
        elif current is not None:
            outputs[current].append(line)
    if len(outputs) < len(commands):
        print("cmd.exe ended %d after %d of %d commands; it wrote %r" % (p.returncode, len(outputs), len(commands),
                                                                        p.stdout[-2000:]))
    return [outputs.get(k) for k in range(len(commands))]


def main():
    if len(sys.argv) != 3 or "WINEPREFIX" not in os.environ:
        sys.exit(__doc__)
    codecs.register_error("cp437glyph", readme.cp437_glyph)
    build, page = os.path.abspath(sys.argv[1]), sys.argv[2]
    drive_c = os.path.join(os.environ["WINEPREFIX"], "drive_c")
    install = os.path.join(drive_c, *INSTALL)
    for folder in (install, os.path.join(drive_c, WORK)):
        shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.join(drive_c, WORK))
    subprocess.run(["cmake", "--install", build, "--prefix", install], check=True,
                   stdout=subprocess.DEVNULL)

    steps = []
    for command, want in manual.examples(manual.rendered(page), PROMPT):
        steps.append((command, want))
    if not steps:
        sys.exit("%s: no %scommands in its EXAMPLES" % (page, PROMPT))
    got, failures, batch = [], 0, []

    def flush():
        got.extend(run_cmd(drive_c, [c for c, _ in batch]) if batch else [])
        batch.clear()
    for command, want in steps:
        if command.startswith("powershell "):
            flush()
            got.append([] if powershell(drive_c, command) else None)
        else:
            batch.append((command, want))
    flush()
    for (command, want), shown in zip(steps, got):
        ok = shown is not None and len(shown) == len(want) and all(
            readme.matches(w, g) for w, g in zip(want, shown))
        print("%s %s%s" % ("ok  " if ok else "FAIL", PROMPT, command))
        if not ok:
            failures += 1
            print("  the page shows:\n" + "".join("    |%s\n" % w for w in want) +
                  "  it showed:\n" + ("    (no known PowerShell form, or no run)\n" if shown is None
                                      else "".join("    |%s\n" % g for g in shown)))
    print("%d passed, %d failed" % (len(steps) - failures, failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
