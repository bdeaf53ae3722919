#!/usr/bin/python3
"""The Windows package holds what a Windows user needs, with no folder around it:
vurn.exe, a 64-bit console program that runs alone (no MinGW DLL beside it), the
README and the manual written for Windows users, the licence and the samples.

The text files (README.txt, LICENSE.txt, vurn.html) have CR LF line ends only and
only characters that `type` shows alike in code pages 437 and 850; the README and the
manual name no Linux path or tool; every C:\\Tools\\vurn\\... path they name is in
the ZIP, and the README's install step unpacks the ZIP into the folder it puts on the
PATH, so that vurn.exe lands there.

Usage: check_zip.py SOURCE_ROOT ZIP. Prints the ZIP's files; prints what is wrong and
exits 1, or exits 0."""
import html
import os
import re
import struct
import sys
import zipfile

# DLLs every Windows has; anything else would have to ship beside vurn.exe.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "user32.dll", "advapi32.dll", "ntdll.dll", "bcrypt.dll",
               "shell32.dll", "ws2_32.dll"}

TEXT_FILES = ["README.txt", "LICENSE.txt", "vurn.html"]

# What a Windows user does not have: Linux paths, and tools and prompts of a Unix shell.
LINUX_THINGS = re.compile(r"(?<![\w.])(/usr|/etc|/tmp|/home|/dev/|/proc|~/)"
                          r"|\b(sed|grep|awk|cat|head|shuf|man|sudo|apt-get|chattr|ulimit|printf)\b"
                          r"|^\$ ", re.MULTILINE)

INSTALL_FOLDER = r"C:\\Tools\\vurn"
NAMED_PATH = re.compile(INSTALL_FOLDER + r"((?:\\[\w.~-]+)*)", re.IGNORECASE)


def expected_files(root):
    names = ["vurn.exe", "README.txt", "vurn.html"]
    if os.path.exists(os.path.join(root, "LICENSE")):
        names.append("LICENSE.txt")
    examples = os.path.join(root, "examples")
    for folder, _, files in os.walk(examples):
        rel = os.path.relpath(folder, root).replace(os.sep, "/")
        names += [rel + "/" + n for n in files]
    return sorted(names)


def pe_facts(data):
    """(machine, subsystem, imported DLL names) of a PE image, or raises ValueError."""
    if data[:2] != b"MZ":
        raise ValueError("no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    machine, sections, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
    opt = pe + 24
    if struct.unpack_from("<H", data, opt)[0] != 0x20B:
        raise ValueError("not a PE32+ image")
    subsystem = struct.unpack_from("<H", data, opt + 68)[0]
    import_rva = struct.unpack_from("<I", data, opt + 112 + 8)[0]   # data directory 1
    table = opt + optional_size
    spans = [struct.unpack_from("<IIII", data, table + 40 * k + 8) for k in range(sections)]

    def offset(rva):
        for size, address, raw_size, raw in spans:
            if address <= rva < address + max(size, raw_size):
                return raw + rva - address
        raise ValueError("address %#x outside the sections" % rva)

    dlls = []
    at = offset(import_rva) if import_rva else None
    while at is not None:
        name_rva = struct.unpack_from("<IIIII", data, at)[3]
        if name_rva == 0:
            break
        start = offset(name_rva)
        dlls.append(data[start:data.index(b"\0", start)].decode("ascii"))
        at += 20
    return machine, subsystem, dlls


def text_faults(name, data):
    """What keeps a text file from showing as it is with `type` in code pages 437 and
    850: a line end other than CR LF, a byte those pages do not show alike."""
    faults = []
    lines = data.split(b"\n")
    if lines[-1] != b"":
        faults.append("%s: the last line has no CR LF" % name)
    for n, line in enumerate(lines[:-1], 1):
        if line.endswith(b"\r"):
            line = line[:-1]
        else:
            faults.append("%s:%d: the line ends with LF alone" % (name, n))
        for column, byte in enumerate(line, 1):
            if byte == 0x0D:
                faults.append("%s:%d:%d: a CR alone" % (name, n, column))
            elif byte < 0x20 or byte == 0x7F or (
                    byte >= 0x80 and bytes([byte]).decode("cp437") != bytes([byte]).decode("cp850")):
                faults.append("%s:%d:%d: byte %02Xh, not shown alike in code pages 437 and 850"
                              % (name, n, column, byte))
        if len(faults) >= 10:
            return faults + ["%s: and so on" % name]
    return faults


def shown_text(name, data):
    """The words a reader sees: the HTML without its tags and with its entities read."""
    text = data.decode("cp437").replace("\r\n", "\n")
    if name.endswith(".html"):
        text = text[text.find("<body>"):]
        text = html.unescape(re.sub(r"<[^>]*>", "", text))
    return text


def install_faults(readme, files):
    """The README's install step: the folder the ZIP is unpacked into is the folder it
    puts on the PATH, and unpacking puts vurn.exe there."""
    unpack = re.search(r"Expand-Archive\s+\S+\.zip\s+(\S+)", readme)
    path = re.search(r"set PATH=%PATH%;(\S+)", readme)
    if not unpack or not path:
        return ["README.txt: no install step (Expand-Archive ZIP FOLDER, set PATH=%PATH%;FOLDER)"]
    if unpack.group(1).lower() != path.group(1).lower():
        return ["README.txt: unpacks into %s but puts %s on the PATH" % (unpack.group(1), path.group(1))]
    if "vurn.exe" not in files:
        return ["vurn.exe is not at the top of the ZIP, so it does not land in %s" % unpack.group(1)]
    return []


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    root, path = sys.argv[1], sys.argv[2]
    version = re.fullmatch(r"vurn-(.+)-win64\.zip", os.path.basename(path))
    problems = []
    with zipfile.ZipFile(path) as z:
        files = sorted(n for n in z.namelist() if not n.endswith("/"))
        folders = {n.rsplit("/", 1)[0].lower() for n in files if "/" in n}
        for name in files:
            print(name)
        want = expected_files(root)
        for name in sorted(set(want) - set(files)):
            problems.append("missing: " + name)
        for name in sorted(set(files) - set(want)):
            problems.append("not expected: " + name)
        if "vurn.exe" in files:
            try:
                machine, subsystem, dlls = pe_facts(z.read("vurn.exe"))
                if machine != 0x8664:
                    problems.append("vurn.exe is not an x86-64 program (machine %#x)" % machine)
                if subsystem != 3:
                    problems.append("vurn.exe is not a console program (subsystem %d)" % subsystem)
                for dll in dlls:
                    if dll.lower() not in SYSTEM_DLLS and not dll.lower().startswith("api-ms-win-"):
                        problems.append("vurn.exe needs %s, which is not in the package" % dll)
            except ValueError as e:
                problems.append("vurn.exe: %s" % e)
        texts = {n: z.read(n) for n in TEXT_FILES if n in files}
    for name, data in texts.items():
        problems += text_faults(name, data)

    def source(name):
        with open(os.path.join(root, name), "rb") as f:
            return f.read().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
    if "README.txt" in texts and version:
        made = source("doc/README-windows.txt").replace(b"@VURN_VERSION@", version.group(1).encode())
        if texts["README.txt"] != made:
            problems.append("README.txt is not doc/README-windows.txt")
    if "LICENSE.txt" in texts and texts["LICENSE.txt"] != source("LICENSE"):
        problems.append("LICENSE.txt is not LICENSE")
    if "vurn.html" in texts and b"<title>VURN(1)</title>" not in texts["vurn.html"]:
        problems.append("vurn.html is not the manual page")

    for name in ("README.txt", "vurn.html"):
        if name not in texts:
            continue
        text = shown_text(name, texts[name])
        for m in LINUX_THINGS.finditer(text):
            line = text.count("\n", 0, m.start()) + 1
            problems.append("%s:%d: names %r, a Linux path or tool" % (name, line, m.group(0)))
        for m in NAMED_PATH.finditer(text):
            inside = m.group(1).strip("\\.").replace("\\", "/").lower()
            if inside and inside not in {f.lower() for f in files} and inside not in folders:
                problems.append("%s: names %s, which the ZIP does not put there" % (name, m.group(0)))
    if "README.txt" in texts:
        problems += install_faults(shown_text("README.txt", texts["README.txt"]), files)

    for p in problems:
        print("check_zip: " + p, file=sys.stderr)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
