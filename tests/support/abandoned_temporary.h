// What a save killed part-way leaves: a temporary named as a replacement
// names it (platform/file_replace.h) by a process that no longer runs.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

// A pid that no process has: a child's, once it has ended and been reaped.
inline pid_t PidOfAnEndedProcess() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

// The name of a temporary that process `pid` made for replacing `name`.
inline std::string TemporaryNameOf(const std::string& name, pid_t pid, int serial) {
    return "." + name + "." + std::to_string(pid) + "." + std::to_string(serial) + ".cabraflux-tmp";
}
