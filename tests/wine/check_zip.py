#!/usr/bin/python3
"""The Windows package holds what a user needs, in one folder: vurn.exe, a 64-bit
console program that runs alone (no MinGW DLL beside it), the README, the manual as
HTML, the licence and the samples.

Usage: check_zip.py SOURCE_ROOT ZIP. Prints the ZIP's files; prints what is wrong and
exits 1, or exits 0."""
import os
import struct
import sys
import zipfile

# DLLs every Windows has; anything else would have to ship beside vurn.exe.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "user32.dll", "advapi32.dll", "ntdll.dll", "bcrypt.dll",
               "shell32.dll", "ws2_32.dll"}


def expected_files(root, folder):
    names = ["vurn.exe", "README.txt", "vurn.html"]
    if os.path.exists(os.path.join(root, "LICENSE")):
        names.append("LICENSE.txt")
    names += ["examples/" + n for n in sorted(os.listdir(os.path.join(root, "examples")))]
    return sorted(folder + "/" + n for n in names)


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


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    root, path = sys.argv[1], sys.argv[2]
    folder = os.path.basename(path)[:-len(".zip")]
    problems = []
    with zipfile.ZipFile(path) as z:
        files = sorted(n for n in z.namelist() if not n.endswith("/"))
        for name in files:
            print(name)
        want = expected_files(root, folder)
        for name in sorted(set(want) - set(files)):
            problems.append("missing: " + name)
        for name in sorted(set(files) - set(want)):
            problems.append("not expected: " + name)
        if folder + "/vurn.exe" in files:
            try:
                machine, subsystem, dlls = pe_facts(z.read(folder + "/vurn.exe"))
                if machine != 0x8664:
                    problems.append("vurn.exe is not an x86-64 program (machine %#x)" % machine)
                if subsystem != 3:
                    problems.append("vurn.exe is not a console program (subsystem %d)" % subsystem)
                for dll in dlls:
                    if dll.lower() not in SYSTEM_DLLS and not dll.lower().startswith("api-ms-win-"):
                        problems.append("vurn.exe needs %s, which is not in the package" % dll)
            except ValueError as e:
                problems.append("vurn.exe: %s" % e)
        if folder + "/vurn.html" in files and b"<title>VURN(1)</title>" not in z.read(folder + "/vurn.html"):
            problems.append("vurn.html is not the manual page")
        if folder + "/README.txt" in files:
            with open(os.path.join(root, "README.md"), "rb") as f:
                if z.read(folder + "/README.txt") != f.read():
                    problems.append("README.txt is not the README")
    for p in problems:
        print("check_zip: " + p, file=sys.stderr)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
