// Bad benches given to the built program: each is refused with status 1 and
// a message naming the file and the fault, at once (a file that never ends
// or never opens is not waited for), and the bench's state files are left
// as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>

#include "program_run.h"

namespace {

namespace fs = std::filesystem;

// These two devices take indexes 0 and 1, so the first device a case adds is /devices/2 in the
// expected messages.
const char kRoot[] = R"({"id": "xhci", "kind": "hostController"},
                        {"id": "root", "kind": "rootHub", "parent": "xhci"})";
const char kGuid[] = "{A5DCBF10-6530-11D2-901F-00C04FB951ED}";

// The list is joined straight onto the two root devices, so a list that is not empty must begin
// with a comma.
std::string Devices(const std::string& list) { return std::string(R"({"devices": [)") + kRoot + list + "]}"; }

// Each hub hangs from the one before it, and h1 from the root hub. With a count of 6, h6 is six
// tiers down and has index 7, which is the device the message names; h5 is still within the limit.
std::string HubChain(int count) {
    std::string list;
    std::string parent = "root";
    for (int i = 1; i <= count; ++i) {
        std::string id = "h";
        id += std::to_string(i);
        list += R"(, {"id": ")" + id + R"(", "kind": "hub", "parent": ")" + parent +
                R"(", "port": 1, "vid": "1A40", "pid": "0101"})";
        parent = id;
    }
    return list;
}

// One such hub asks for two flash memories of 16777216 bytes. Two hubs reach 67108864 with these
// alone, exactly the limit, and the reported total is higher still.
std::string LargestMakerHub(const std::string& id, int port) {
    return R"(, {"id": ")" + id + R"(", "kind": "makerHub", "parent": "root", "port": )" + std::to_string(port) +
           R"(, "chip": {"flashSize": 16777216}, "smbus": [{"address": "CC", "flashSize": 16777216}]})";
}

// The stream is a temporary, so it is closed at the end of the statement and the bytes are in the
// file before the program starts.
void Write(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

struct BadBench {
    const char* what;
    std::function<void(const fs::path& bench)> make;
    std::string fault;  // what the message says after "<bench>: "
};

// The test library finds this by the argument's namespace and prints the case's words with it;
// without it a failure would show the raw bytes of the struct.
void PrintTo(const BadBench& b, std::ostream* os) { *os << b.what; }

// Every file under the folder with its bytes (regular files only: the
// FIFO and the device a case makes are never read).
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // Opening a FIFO without a writer would block, and reading the zero device would never
        // end. The fixed text still records that the entry exists.
        std::string bytes = "(not a regular file)";
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        // With the path as key, a file that was added or removed makes the snapshots differ, just
        // as changed bytes do.
        files[entry.path().string()] = bytes;
    }
    return files;
}

class BadBenchRun : public ::testing::TestWithParam<BadBench> {
protected:
    void SetUp() override {
        // The process id and the case index keep test runs going on at the same time out of each
        // other's folders. Leftovers under the same name are removed first.
        folder = fs::temp_directory_path() /
                 ("cabraflux-badbench-" + std::to_string(::getpid()) + "-" + std::to_string(Index()));
        fs::remove_all(folder);
        // The state of an earlier run, which a refused bench must not touch.
        fs::create_directories(folder / "bench.json.state" / "machine");
        Write(folder / "bench.json.state" / "hub-flash.bin", std::string(4096, '\x5A'));
        Write(folder / "bench.json.state" / "hub-efuse.bin", std::string(512, '\x00'));
    }
    void TearDown() override { fs::remove_all(folder); }

    // Relies on the name generator at the end of the table giving bare numbers: the part after the
    // last slash is the index. A generator that gave words would make stoi throw.
    static int Index() {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        return std::stoi(name.substr(name.rfind('/') + 1));
    }

    fs::path folder;
};

TEST_P(BadBenchRun, ExitsOneNamingTheFileAndTheFaultAndChangesNoStateFile) {
    const fs::path bench = folder / "bench.json";
    GetParam().make(bench);
    // Taken after the case has made its bench, so the bench itself is also checked for changes.
    const auto before = Snapshot(folder);

    // The guard only keeps a hang from stopping the test run; a refusal
    // takes a few milliseconds.
    ProgramRun run = RunProgram("CABRAFLUX_BENCH='" + bench.string() + "' timeout 20", "");

    // If the guard has to end a hanging program, timeout exits with 124, so a hang fails here too.
    EXPECT_EQ(run.status, 1) << run.output;
    // The whole output is compared, so an extra line, such as a banner, would fail the case.
    EXPECT_EQ(run.output, bench.string() + ": " + GetParam().fault + "\n");
    EXPECT_EQ(Snapshot(folder), before);
}

// Some faults carry numbers worked out from the input. The oversized file is 14 characters,
// 4194304 blanks and a closing brace: 4194319 bytes. The text before the NUL is 15 characters
// long, so the NUL stands in column 16. Changing an input means working these out again.
INSTANTIATE_TEST_SUITE_P(
    Table, BadBenchRun,
    ::testing::Values(
        BadBench{"a number out of range",
                 [](const fs::path& b) { Write(b, R"({"devices": [{"id": "a", "kind": "other", "problem": 1e400}]})"); },
                 "/devices/0/problem: number overflow parsing '1e400'"},
        BadBench{"a directory", [](const fs::path& b) { fs::create_directory(b); }, "is a directory"},
        BadBench{"a FIFO", [](const fs::path& b) { ASSERT_EQ(::mkfifo(b.c_str(), 0600), 0); }, "is a FIFO"},
        BadBench{"the zero device", [](const fs::path& b) { fs::create_symlink("/dev/zero", b); },
                 "is a character device"},
        BadBench{"a file over the size limit",
                 [](const fs::path& b) { Write(b, R"({"devices": [])" + std::string(4u << 20, ' ') + "}"); },
                 "is 4194319 bytes; a bench file may have at most 4194304"},
        BadBench{"garbage after a NUL",
                 [](const fs::path& b) { Write(b, std::string(R"({"devices": []})") + '\0' + "garbage"); },
                 "line 1, column 16: a NUL byte, which JSON text never holds"},
        BadBench{"a key given twice",
                 [](const fs::path& b) { Write(b, R"({"machine": {"arch": "x64", "arch": "x86"}})"); },
                 "/machine/arch: duplicate key \"arch\""},
        BadBench{"memories over the limit",
                 [](const fs::path& b) { Write(b, Devices(LargestMakerHub("a", 1) + LargestMakerHub("b", 2))); },
                 "the simulated memories come to 100860928 bytes; a bench may have at most 67108864"},
        BadBench{"hubs six tiers deep", [](const fs::path& b) { Write(b, Devices(HubChain(6))); },
                 "/devices/7/parent: a hub 6 tiers below the root hub; USB allows at most 5"},
        BadBench{"a shared interface path",
                 [](const fs::path& b) {
                     // The raw string keeps the JSON escapes, so the path is read as \\?\one. Both
                     // devices get the same text; the second one, at index 3, is reported and the
                     // first is named as the holder.
                     const std::string one = std::string(R"({"guid": ")") + kGuid + R"(", "path": "\\\\?\\one"})";
                     Write(b, Devices(R"(, {"id": "a", "kind": "other", "interfaces": [)" + one +
                                      R"(]}, {"id": "b", "kind": "other", "interfaces": [)" + one + "]}"));
                 },
                 "/devices/3/interfaces/0/path: interface path \"\\\\?\\one\" is also \"a\"'s"},
        BadBench{"an empty instance id",
                 [](const fs::path& b) { Write(b, Devices(R"(, {"id": "a", "kind": "other", "instanceId": ""})")); },
                 "/devices/2/instanceId: expected an instance id, got \"\""}),
    [](const auto& info) { return std::to_string(info.index); });

}  // namespace
