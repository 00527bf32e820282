// config.ini shared by running programs: two host processes save it over
// and over while this one reads it the way any reader does. No save may fail
// the other, and no read may see the file missing, empty or cut.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ini_file.h"
#include "tests/support/temp_folder.h"

namespace {

constexpr int kSavesPerProcess = 500;
// Makes the file long enough that a reader catching it truncated or half
// written would see it.
const std::string kPadding(2000, 'p');

// The whole file a saver writes on its save number `save`.
std::string SavedText(char writer, int save) {
    return "[Cabraflux Config]\r\nWriter=" + std::string(1, writer) + "\r\nPadding=" + kPadding +
           "\r\nSave=" + std::to_string(save) + "\r\n\r\n";
}

// Whether the bytes are one whole save of either writer.
bool IsWholeSave(const std::string& bytes) {
    const std::string head = "[Cabraflux Config]\r\nWriter=";
    if (bytes.compare(0, head.size(), head) != 0 || bytes.size() <= head.size()) return false;
    const char writer = bytes[head.size()];
    const std::size_t at = bytes.rfind("\r\nSave=");
    if (at == std::string::npos) return false;
    const std::string number = bytes.substr(at + 7, bytes.find('\r', at + 7) - (at + 7));
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
    return bytes == SavedText(writer, std::stoi(number));
}

// Runs in a child process: saves the file kSavesPerProcess times and exits
// with the number of failed saves (0 when every save succeeded).
[[noreturn]] void SaveOverAndOver(const std::wstring& path, char writer) {
    CIniFile ini(path);
    ini.SetValue("Cabraflux Config", "Writer", std::string(1, writer));
    ini.SetValue("Cabraflux Config", "Padding", kPadding);
    int failures = 0;
    for (int save = 0; save < kSavesPerProcess; ++save) {
        ini.SetInt("Cabraflux Config", "Save", save);
        if (!ini.Save()) ++failures;
    }
    _exit(failures > 255 ? 255 : failures);
}

std::string ReadWholeFile(const std::string& path, bool& opened) {
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    opened = fd >= 0;
    if (!opened) return bytes;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return bytes;
}

TEST(SettingsFileOfTwoPrograms, EverySaveSucceedsAndEveryReadSeesAWholeFile) {
    TempFolder folder;
    const std::wstring path = folder.Wide("config.ini");
    const std::string host = folder.Host("config.ini");
    folder.Write("config.ini", SavedText('0', 0));

    std::vector<pid_t> savers;
    for (char writer : {'A', 'B'}) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) SaveOverAndOver(path, writer);
        savers.push_back(pid);
    }

    int reads = 0, brokenReads = 0, running = static_cast<int>(savers.size());
    std::vector<int> failures;
    std::string firstBroken;
    while (running > 0) {
        bool opened = false;
        const std::string bytes = ReadWholeFile(host, opened);
        ++reads;
        if (!opened || !IsWholeSave(bytes)) {
            if (brokenReads++ == 0) firstBroken = opened ? bytes.substr(0, 80) : "<missing>";
        }
        for (pid_t& pid : savers) {
            int status = 0;
            if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
                failures.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
                pid = 0;
                --running;
            }
        }
    }

    EXPECT_EQ(failures, (std::vector<int>{0, 0})) << "failed saves per process";
    EXPECT_EQ(brokenReads, 0) << "of " << reads << " reads; the first: " << firstBroken;
    EXPECT_GT(reads, 1);
    bool opened = false;
    const std::string last = ReadWholeFile(host, opened);
    EXPECT_TRUE(last == SavedText('A', kSavesPerProcess - 1) || last == SavedText('B', kSavesPerProcess - 1));
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"config.ini"}) << "no temporary is left";
}

}  // namespace
