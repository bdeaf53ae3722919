"""Run the commands of a manual page's EXAMPLES as the page shows them.

  manual.py BUILD    installs BUILD into a scratch folder, copies the installed
                     examples folder, and runs there every "$ " line of the EXAMPLES
                     of the installed manual page, with the installed vurn first on
                     the PATH. Lines under a command, up to the next command or
                     blank line, are what it shows (standard output and standard
                     error together, as on a terminal); each command must exit 0.

The page is read as mandoc renders it for a terminal, so what is run is what a
reader sees, escapes and all.
"""
import codecs
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import readme  # noqa: E402  (its terminal view and its figure rule)


def rendered(page):
    """The page as mandoc shows it on a terminal of 200 columns, without overstrikes."""
    text = subprocess.run(["mandoc", "-Tascii", "-O", "width=200", page],
                          check=True, stdout=subprocess.PIPE).stdout.decode("ascii")
    return re.sub(r".\x08", "", text).split("\n")


def examples(lines, prompt="$ "):
    """(command, expected output lines) of each line of the EXAMPLES section that
    starts with prompt."""
    try:
        start = lines.index("EXAMPLES")
    except ValueError:
        sys.exit("the page has no EXAMPLES section")
    result, current = [], None
    for line in lines[start + 1:]:
        if line and not line[0].isspace():
            break                                   # the next section's heading
        text = line.strip()
        if text.startswith(prompt):
            indent = len(line) - len(line.lstrip())
            current = (text[len(prompt):], [])
            result.append(current)
        elif not text:
            current = None
        elif current is not None:
            current[1].append(line[indent:].rstrip())
    return result


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    codecs.register_error("cp437glyph", readme.cp437_glyph)
    build = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as scratch:
        stage = os.path.join(scratch, "stage")
        subprocess.run(["cmake", "--install", build, "--prefix", stage], check=True,
                       stdout=subprocess.DEVNULL)
        work = os.path.join(scratch, "examples")
        shutil.copytree(os.path.join(stage, "share", "doc", "vurn", "examples"), work)
        steps = examples(rendered(os.path.join(stage, "share", "man", "man1", "vurn.1.gz")))
        env = dict(os.environ, LC_ALL="C",
                   PATH=os.path.join(stage, "bin") + os.pathsep + os.environ.get("PATH", ""))
        failures = 0
        for command, want in steps:
            p = subprocess.run(["bash", "-c", command], cwd=work, env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=60)
            got = readme.shown(p.stdout)
            ok = (p.returncode == 0 and len(got) == len(want)
                  and all(readme.matches(w, g) for w, g in zip(want, got)))
            print("%s $ %s" % ("ok  " if ok else "FAIL", command))
            if not ok:
                failures += 1
                print("  exit status %d\n  the page shows:\n" % p.returncode +
                      "".join("    |%s\n" % w for w in want) +
                      "  it showed:\n" + "".join("    |%s\n" % g for g in got))
    print("%d passed, %d failed" % (len(steps) - failures, failures))
    sys.exit(1 if failures or not steps else 0)


if __name__ == "__main__":
    main()
