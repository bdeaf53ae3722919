#!/usr/bin/python3
"""The include rule of the program's sources: every include points down.

Each source file of the program (driver/, store/, sort/, timing/, console/,
platform/ and main.cpp) stands on a floor. A file may include files on its own floor
or below, never above. No chain of includes may lead from a module (a header and its
source, taken together) back to itself, inside a floor as across floors. platform/
is one floor whatever files it holds; every other file is named below, so a new one
must be given its floor here.

The host seam: a POSIX or Linux header is included only under platform/posix/, a
Windows header only under platform/win32/ (the tests, which this does not read, may
include either); nothing but the files of a host folder includes that folder's
headers, and no file outside them tests the host with #if.

The seam runs one way: a host file (platform/posix/, platform/win32/) answers and never
calls back into the neutral services of the screen, the keyboard or the break
(NEUTRAL_ONLY below), and only the hosts' HostThreads.cpp starts a thread.

Prints each offending include and exits 1; prints a one-line summary and exits 0
when the rule holds. Usage: check_includes.py [source root]
"""
import os
import re
import sys

PLATFORM = 0
FLOORS = {
    # 1: what every module writes with and reads
    "console/Streams": 1,
    "driver/SortOptions": 1,
    "driver/StringUtils": 1,
    "driver/Digest": 1,
    "driver/UpperCase": 1,
    # 2: the one stop path
    "driver/Stop": 2,
    # 3: the line store and the devices the modules above use
    "store/LineStore": 3,
    "store/XmsDriver": 3,
    "store/XmsStore": 3,
    "store/Loaders": 3,
    "sort/Keys": 3,
    "store/Output": 3,
    "console/ConsoleUnit": 3,
    "timing/IntervalTimer": 3,
    # 4: the sort and the report over the store
    "sort/Display": 4,
    "sort/SortThreads": 4,
    "sort/SortRange": 4,
    "timing/StatsReport": 4,
    # 5: the opening sequence
    "console/OpenAndLoad": 5,
    # 6: the command line, the option set-up and the main flow
    "driver/CommandLine": 6,
    "driver/Options": 6,
    "driver/Driver": 6,
    "main": 6,
}
FOLDERS = ("driver", "store", "sort", "timing", "console", "platform")
# The private headers between the platform services and their host halves
# (platform/Host*.hpp), and those between the neutral services (DosHandles.hpp,
# CrtDevices.hpp): only
# the platform's sources and its other private headers include them; no public header
# and nothing outside platform/ sees them.
PLATFORM_PRIVATE = re.compile(r"^platform/(?:Host\w*|DosHandles|CrtDevices)\.hpp$")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s*<([^>]+)>', re.M)
HOST_TEST = re.compile(r'^\s*#\s*(?:if|ifdef|ifndef|elif)\b.*\b(?:_WIN32|_WIN64|WIN32|__MINGW\w*|_MSC_VER|'
                       r'__linux__|__unix__|__APPLE__|_POSIX_\w*|__GLIBC__)\b', re.M)

# The headers of each host, by name or by folder.
POSIX_HEADERS = {
    "unistd.h", "fcntl.h", "dirent.h", "poll.h", "termios.h", "pthread.h", "signal.h",
    "sched.h", "dlfcn.h", "pwd.h", "grp.h", "spawn.h", "ucontext.h", "execinfo.h",
    "libgen.h", "fnmatch.h", "glob.h", "semaphore.h", "syslog.h", "utime.h", "malloc.h",
}
POSIX_FOLDERS = ("sys/", "linux/", "asm/", "bits/", "arpa/", "netinet/", "net/")
WINDOWS_HEADERS = {
    "windows.h", "winbase.h", "windef.h", "winnt.h", "winternl.h", "winerror.h", "winioctl.h",
    "wincon.h", "winuser.h", "winsock2.h", "ws2tcpip.h", "bcrypt.h", "ntstatus.h", "ntdef.h",
    "ntsecapi.h", "processthreadsapi.h", "synchapi.h", "fileapi.h", "handleapi.h",
    "memoryapi.h", "consoleapi.h", "sysinfoapi.h", "errhandlingapi.h", "libloaderapi.h",
    "shellapi.h", "shlwapi.h", "io.h", "conio.h", "direct.h", "process.h", "tlhelp32.h",
}
HOST_FOLDERS = {"posix": "a POSIX", "win32": "a Windows"}   # what their headers are

# The neutral routines that a host file never calls: the neutral side takes the break,
# decides on a retry and builds the screen's output itself.
NEUTRAL_ONLY = ("DosCheckBreak", "DosBreakPending", "DosBreakUnderWay", "BreakBeingTaken", "EmitText",
                "EmitGlyph", "SendToScreen", "PlaceCursor", "MarkCursorQuery", "FlushText", "GlyphOf",
                "ShowPendingScreen", "TrackEcho", "ChooseScreen")
# What of that a host file still calls, until it moves (none now). An entry no longer
# needed is reported.
NEUTRAL_CALLS_LEFT = {}
THREAD_START = re.compile(r"\b(?:CreateThread|_beginthreadex|_beginthread|pthread_create)\s*\(")
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)


def one_way_problems(path, text):
    """What a file breaks of the one-way seam and of the one start of threads."""
    problems = []
    code = COMMENT.sub("", text)
    if host_folder(path) is not None:
        left = NEUTRAL_CALLS_LEFT.get(path, set())
        for name in NEUTRAL_ONLY:
            called = re.search(r"\b%s\s*\(" % name, code) is not None
            if called and name not in left:
                problems.append(f"{path} calls {name}: a host file answers with a status, the neutral side acts")
            if not called and name in left:
                problems.append(f"{path} no longer calls {name}: drop it from NEUTRAL_CALLS_LEFT")
    if THREAD_START.search(code) and not path.endswith("/HostThreads.cpp"):
        problems.append(f"{path} starts a thread itself: every helper starts through StartHelperThread")
    return problems


# The platform files whose POSIX calls have not moved to a host half yet: they may still
# include POSIX headers and platform/posix/. Each leaves this list when its service is
# split; an entry that no longer needs it is reported.
def program_files(root):
    files = []
    for folder in FOLDERS:
        for dirpath, _, names in os.walk(os.path.join(root, folder)):
            for name in sorted(names):
                if name.endswith((".hpp", ".cpp")):
                    files.append(os.path.relpath(os.path.join(dirpath, name), root))
    if os.path.exists(os.path.join(root, "main.cpp")):
        files.append("main.cpp")
    return sorted(files)


def floor_of(path):
    if path.startswith("platform/"):
        return PLATFORM
    return FLOORS.get(os.path.splitext(path)[0])


def module_of(path):
    return os.path.splitext(path)[0]


def host_of_header(header):
    """'posix' or 'win32' for a system header of one host, else None."""
    if header in POSIX_HEADERS or header.startswith(POSIX_FOLDERS):
        return "posix"
    if header.lower() in WINDOWS_HEADERS:
        return "win32"
    return None


def host_folder(path):
    """'posix' or 'win32' for a file of platform/posix/ or platform/win32/, else None."""
    parts = path.split("/")
    return parts[1] if len(parts) > 2 and parts[0] == "platform" and parts[1] in HOST_FOLDERS else None


def is_private(path):
    return bool(PLATFORM_PRIVATE.match(path)) or (host_folder(path) is not None and path.endswith(".hpp"))


def seam_problems(path, text):
    """What a file breaks of the host seam."""
    problems = []
    home = host_folder(path)
    included = [(f"<{h}>", host_of_header(h)) for h in SYSTEM_INCLUDE.findall(text)]
    included += [(t, host_folder(t)) for t in INCLUDE.findall(text)]
    for shown, host in included:
        if host is None or host == home:
            continue
        problems.append(f"{path} includes {shown} ({HOST_FOLDERS[host]} header): only platform/{host}/ may")
    if home is None and HOST_TEST.search(text):
        problems.append(f"{path} tests the host with #if: the host's code belongs in platform/posix/ or platform/win32/")
    return problems


def find_cycle(graph):
    """One include cycle as a list of modules (first == last), or None."""
    state = {}            # 1: on the current path, 2: done
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in graph.get(node, ()):
            if state.get(nxt) == 1:
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), "..", ".."))
    files = program_files(root)
    known = set(files)
    problems = []
    graph = {}            # module -> modules it includes
    edges = {}            # (module, module) -> the first file-level include behind it
    for path in files:
        floor = floor_of(path)
        if floor is None:
            problems.append(f"{path}: no floor assigned (add it to FLOORS in {__file__})")
            continue
        with open(os.path.join(root, path), encoding="utf-8") as f:
            text = f.read()
        problems += seam_problems(path, text)
        problems += one_way_problems(path, text)
        for target in INCLUDE.findall(text):
            if target not in known:
                problems.append(f"{path} includes {target}, which is not a program source")
                continue
            if is_private(target) and not (path.startswith("platform/") and (path.endswith(".cpp") or is_private(path))):
                problems.append(f"{path} includes {target}, which only platform/ sources may include")
            a, b = module_of(path), module_of(target)
            if a != b and (a, b) not in edges:
                edges[(a, b)] = f"{path} -> {target}"
                graph.setdefault(a, []).append(b)
            to = floor_of(target)
            if to is not None and to > floor:
                problems.append(f"{path} (floor {floor}) includes {target} (floor {to}): points up")
    cycle = find_cycle(graph)
    if cycle:
        steps = [edges[(cycle[k], cycle[k + 1])] for k in range(len(cycle) - 1)]
        problems.append("include cycle: " + ", ".join(steps))
    for p in problems:
        print(p)
    if problems:
        return 1
    print(f"{len(files)} files, {len(edges)} module includes: all point down, no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
