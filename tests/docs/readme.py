"""Run the commands of the README and compare what they show with what it shows.

  readme.py README BUILD    runs every ```console block: each "$ " line is a command,
                            the lines under it up to the next one are its output. The
                            commands run one after the other in a scratch folder that
                            holds a copy of examples/ and a link build/ to BUILD.
                            It also checks that the first set-up command and the
                            "Before you use it" list stand on the first screen.
  readme.py README --setup  runs every ```sh setup block in the README's own folder,
                            as on a fresh clone, and fails when one fails.

The output of a command is its standard output and standard error together, as a
terminal shows them: CR LF as a line end, bytes that are not UTF-8 as their code page
437 glyphs. In the "Sort time" and "Low memory" lines of the report any figures match,
as the time differs from run to run and the memory with the build settings.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

FIGURES = re.compile(r"^\s+(Sort time  |Low memory ): ")


def blocks(text, kind):
    """(first line number, lines) of each fenced block whose info string is kind; a
    block indented in a list item loses its indentation."""
    found, start, inside = [], 0, None
    for n, line in enumerate(text.split("\n"), 1):
        fence = line.lstrip(" ").startswith("```")
        if inside is None and fence:
            indent = len(line) - len(line.lstrip(" "))
            inside, start, body = line.strip()[3:].strip(), n, []
        elif inside is not None and fence:
            if inside == kind:
                found.append((start, body))
            inside = None
        elif inside is not None:
            body.append(line[indent:] if line[:indent].strip() == "" else line)
    if inside is not None:
        sys.exit("README:%d: block not closed" % start)
    return found


def steps(start, body):
    """(line number, command, expected output lines) of each "$ " line of a block."""
    result = []
    for n, line in enumerate(body, start + 1):
        if line.startswith("$ "):
            result.append((n, line[2:], []))
        elif not result:
            sys.exit("README:%d: output before the first command" % n)
        else:
            result[-1][2].append(line)
    return result


def shown(data):
    """The bytes as a terminal shows them."""
    text = data.replace(b"\r\n", b"\n").decode("utf-8", errors="cp437glyph")
    return text.rstrip("\n").split("\n") if text else []


def cp437_glyph(err):
    return err.object[err.start:err.end].decode("cp437"), err.end


def matches(want, got):
    if FIGURES.match(want):
        return re.sub(r"\d+", "0", want) == re.sub(r"\d+", "0", got)
    return want == got


FIRST_SCREEN = 45       # lines: about one screen of a terminal or a web page


def first_screen_faults(text):
    """The first screen holds the first set-up command and the whole "Before you use
    it" list: what a newcomer reads before anything else."""
    lines = text.split("\n")
    setup = blocks(text, "sh setup")
    faults = []
    if not setup or setup[0][0] + len(setup[0][1]) + 1 > FIRST_SCREEN:
        faults.append("the first set-up command does not end within the first %d lines" % FIRST_SCREEN)
    heading = [n for n, line in enumerate(lines, 1) if line == "## Before you use it"]
    if not heading:
        faults.append('no "## Before you use it" section')
    else:
        end = next((n for n, line in enumerate(lines, 1) if n > heading[0] and line.startswith("#")),
                   len(lines) + 1)
        while end > 1 and not lines[end - 2].strip():
            end -= 1
        if end - 1 > FIRST_SCREEN:
            faults.append('"Before you use it" ends at line %d, after the first %d' % (end - 1, FIRST_SCREEN))
    return faults


def run_tour(readme, build):
    failures, count = 0, 0
    for fault in first_screen_faults(open(readme, encoding="utf-8").read()):
        failures += 1
        print("FAIL README: " + fault)
    with tempfile.TemporaryDirectory() as scratch:
        shutil.copytree(os.path.join(os.path.dirname(readme), "examples"),
                        os.path.join(scratch, "examples"))
        os.symlink(os.path.abspath(build), os.path.join(scratch, "build"))
        env = dict(os.environ, LC_ALL="C")
        for start, body in blocks(open(readme, encoding="utf-8").read(), "console"):
            for n, command, want in steps(start, body):
                count += 1
                p = subprocess.run(["bash", "-c", command], cwd=scratch, env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, timeout=60)
                got = shown(p.stdout)
                ok = len(got) == len(want) and all(matches(w, g) for w, g in zip(want, got))
                print("%s README:%d: $ %s" % ("ok  " if ok else "FAIL", n, command))
                if not ok:
                    failures += 1
                    print("  README shows:\n" + "".join("    |%s\n" % w for w in want) +
                          "  it showed:\n" + "".join("    |%s\n" % g for g in got))
    print("%d passed, %d failed" % (count - failures, failures))
    return 1 if failures or count == 0 else 0


def run_setup(readme):
    failures, count = 0, 0
    for start, body in blocks(open(readme, encoding="utf-8").read(), "sh setup"):
        count += 1
        command = "\n".join(body)
        print("README:%d: %s" % (start, command), flush=True)
        p = subprocess.run(["bash", "-e", "-c", command], cwd=os.path.dirname(readme) or ".",
                           stdin=subprocess.DEVNULL)
        if p.returncode != 0:
            failures += 1
            print("FAIL README:%d: exit status %d" % (start, p.returncode))
    print("%d passed, %d failed" % (count - failures, failures))
    return 1 if failures or count == 0 else 0


if __name__ == "__main__":
    import codecs
    codecs.register_error("cp437glyph", cp437_glyph)
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    readme = os.path.abspath(sys.argv[1])
    sys.exit(run_setup(readme) if sys.argv[2] == "--setup" else run_tour(readme, sys.argv[2]))
