// bench/spawn_timer.cpp - the wall time of short commands, each started by posix_spawn
// straight from here (no shell, no interpreter in the loop), the commands interleaved
// in rotated order, round after round. Prints each command's median and its ratio to
// the first command's median, and the medians of what the kernel reports of each run
// (processor time, page faults, waits). For a person to read: nothing is asserted.
//
//   spawn_timer [--rounds N] -- [NAME=VALUE...] PROGRAM ARGS... [-- [NAME=VALUE...] PROGRAM ARGS...]...
//
// PROGRAM is a path (no PATH search).
//
// NAME=VALUE words before a program are added to its environment (as env(1) takes them).
// Standard input, output and error are /dev/null; a run that does not end with code 0
// stops the timer.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace {
struct Command {
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::vector<double> secs, cpu, faults, waits;
};

double Now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

double RunOnce(Command& c, posix_spawn_file_actions_t* actions) {
    pid_t pid;
    double start = Now();
    int err = posix_spawn(&pid, c.argv[0], actions, nullptr, c.argv.data(), c.envp.data());
    if (err != 0) {
        std::fprintf(stderr, "spawn_timer: cannot start %s: %s\n", c.argv[0], std::strerror(err));
        std::exit(2);
    }
    int status;
    rusage ru{};
    while (wait4(pid, &status, 0, &ru) < 0) {}
    double secs = Now() - start;
    c.cpu.push_back(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6);
    c.faults.push_back(static_cast<double>(ru.ru_minflt + ru.ru_majflt));
    c.waits.push_back(static_cast<double>(ru.ru_nvcsw));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "spawn_timer: %s ended with status %d\n", c.argv[0], status);
        std::exit(2);
    }
    return secs;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}
}

int main(int argc, char** argv) {
    int rounds = 1000;
    int k = 1;
    if (k + 1 < argc && std::strcmp(argv[k], "--rounds") == 0) {
        rounds = std::atoi(argv[k + 1]);
        k += 2;
    }
    std::vector<Command> cmds;
    for (; k < argc; ++k) {
        if (std::strcmp(argv[k], "--") == 0) {
            cmds.emplace_back();
            for (char** e = environ; *e; ++e) cmds.back().envp.push_back(*e);
            continue;
        }
        if (cmds.empty()) {
            std::fprintf(stderr, "usage: spawn_timer [--rounds N] -- [NAME=VALUE...] PROGRAM ARGS... [-- ...]\n");
            return 2;
        }
        Command& c = cmds.back();
        if (c.argv.empty() && std::strchr(argv[k], '=') && argv[k][0] != '/')
            c.envp.push_back(argv[k]);
        else
            c.argv.push_back(argv[k]);
    }
    if (cmds.empty() || rounds < 1) {
        std::fprintf(stderr, "usage: spawn_timer [--rounds N] -- [NAME=VALUE...] PROGRAM ARGS... [-- ...]\n");
        return 2;
    }
    for (Command& c : cmds) {
        if (c.argv.empty()) {
            std::fprintf(stderr, "spawn_timer: a command without a program\n");
            return 2;
        }
        c.argv.push_back(nullptr);
        c.envp.push_back(nullptr);
    }

    int null = open("/dev/null", O_RDWR);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_adddup2(&actions, null, fd);

    for (Command& c : cmds) {                          // the warm-up
        RunOnce(c, &actions);
        c.cpu.clear(), c.faults.clear(), c.waits.clear();
    }
    size_t n = cmds.size();
    for (int r = 0; r < rounds; ++r)
        for (size_t i = 0; i < n; ++i) {
            Command& c = cmds[(i + r) % n];
            c.secs.push_back(RunOnce(c, &actions));
        }

    double first = Median(cmds[0].secs);
    std::printf("%d interleaved rounds, medians: wall ms, ratio to the first, processor ms, "
                "page faults, waits\n", rounds);
    for (size_t i = 0; i < n; ++i) {
        const Command& c = cmds[i];
        double m = Median(c.secs);
        std::printf("%8.3f ms  %5.3f  %6.3f %5.0f %3.0f ", m * 1e3, m / first, Median(c.cpu) * 1e3,
                    Median(c.faults), Median(c.waits));
        for (char* const* a = c.argv.data(); *a; ++a) std::printf(" %s", *a);
        std::printf("\n");
    }
    return 0;
}
