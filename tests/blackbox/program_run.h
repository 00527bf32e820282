// Runs the built program as an operator would, from a shell.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// A fresh program folder under the temporary folder, named by `name` and the
// process, holding the program as "cabraflux": a link to the built one, or a
// copy where no link can be made. The program's settings and files are looked
// for next to it, so each test gets its own.
inline std::filesystem::path MakeProgramFolder(const std::string& name) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::temp_directory_path() / ("cabraflux-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::error_code error;
    fs::create_hard_link(CABRAFLUX_EXE, folder / "cabraflux", error);
    if (error) fs::copy_file(CABRAFLUX_EXE, folder / "cabraflux");
    return folder;
}

inline std::string ReadWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
