// Runs the built program as an operator would, from a shell.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

struct ProgramRun {
    int status = -1;     // the exit status; -1 when it did not exit
    std::string output;  // standard output and standard error together
};

// `environment` goes before the program on the shell's command line
// ("env -u NAME", "NAME='value'").
inline ProgramRun RunProgramAt(const std::string& program, const std::string& environment, const std::string& args) {
    std::string command = environment + " '" + program + "' " + args + " 2>&1";
    ProgramRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    std::array<char, 512> chunk;
    while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) run.output.append(chunk.data(), n);
    int raw = pclose(pipe);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

inline ProgramRun RunProgram(const std::string& environment, const std::string& args) {
    return RunProgramAt(CABRAFLUX_EXE, environment, args);
}
