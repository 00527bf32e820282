// Chip memories that last across runs, atomic saves and the bench lock.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "bench_fixture.h"
#include "platform/files.h"
#include "platform/utf.h"
#include "sim/persistent_memory.h"
#include "sim/request_trace.h"
#include "tests/support/file_size_limit.h"

namespace {

const char kBench[] = R"({"devices": [{"id": "pd", "kind": "other"}]})";

class Persistence : public benchtest::BenchTest {
protected:
    void SetUp() override {
        BenchTest::SetUp();
        file = WriteBench(kBench);
    }

    std::shared_ptr<sim::PersistentMemory> Flash(std::size_t size = 256) {
        std::string error;
        auto memory = sim::Bench::Current()->Memory("pd", "flash", size, 0xFF, &error);
        EXPECT_NE(memory, nullptr) << error;
        return memory;
    }

    void Run(const std::function<void()>& body) {
        sim::BenchError e = sim::StartBench(file);
        ASSERT_FALSE(e) << e.message;
        body();
        ASSERT_FALSE(sim::StopBench());
    }

    std::filesystem::path StateFile() const { return folder / "bench.json.state" / "pd-flash.bin"; }

    std::filesystem::path file;
};

const BYTE kImage[] = {0x12, 0x34, 0x56, 0x78};

TEST_F(Persistence, ConsecutiveRunsSeeTheSameContents) {
    Run([&] {
        auto flash = Flash();
        EXPECT_EQ(flash->Contents(), std::vector<BYTE>(256, 0xFF));
        ASSERT_TRUE(flash->Write(0x10, kImage));
    });
    Run([&] {
        BYTE read[4] = {};
        ASSERT_TRUE(Flash()->Read(0x10, read));
        EXPECT_EQ(std::vector<BYTE>(read, read + 4), std::vector<BYTE>(kImage, kImage + 4));
    });
}

TEST_F(Persistence, ALeftoverTemporaryFileIsIgnoredAndTheOldContentsStayWhole) {
    Run([&] { ASSERT_TRUE(Flash()->Write(0, kImage)); });
    // A run killed between writing its temporary file and renaming it.
    auto leftover = StateFile();
    leftover += ".tmp.99999";
    std::ofstream(leftover, std::ios::binary) << "half";
    Run([&] {
        auto flash = Flash();
        auto bytes = flash->Contents();
        EXPECT_EQ(std::vector<BYTE>(bytes.begin(), bytes.begin() + 4), std::vector<BYTE>(kImage, kImage + 4));
        EXPECT_EQ(bytes[4], 0xFF);
    });
    EXPECT_FALSE(std::filesystem::exists(leftover));
}

// A save that fails part-way (the disk fills up) must leave the last whole
// contents in place, report the failure, and leave no temporary file.
TEST_F(Persistence, ASaveThatFailsPartWayKeepsTheOldContentsAndSaysSo) {
    const std::size_t size = 64 * 1024;
    std::vector<BYTE> first(size, 0x11);
    Run([&] { ASSERT_TRUE(Flash(size)->Write(0, first)); });

    ASSERT_FALSE(sim::StartBench(file));
    std::vector<BYTE> second(size, 0x22);
    ASSERT_TRUE(Flash(size)->Write(0, second));
    sim::BenchError stopped;
    {
        ScopedFileSizeLimit limit(4096);
        ASSERT_TRUE(limit.Ok());
        stopped = sim::StopBench();
    }
    EXPECT_TRUE(stopped) << "a failed save is reported";

    std::ifstream in(StateFile(), std::ios::binary);
    std::vector<BYTE> kept((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(kept, first);
    for (const auto& entry : std::filesystem::directory_iterator(StateFile().parent_path()))
        EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST_F(Persistence, TheMachinesSystemFoldersLiveBesideTheBench) {
    Run([&] {
        EXPECT_EQ(platform::MachineRoot(), platform::Utf8ToWide((folder / "bench.json.state" / "machine").string()) + L"/");
        EXPECT_TRUE(std::filesystem::is_directory(folder / "bench.json.state/machine/Windows/System32/drivers"));
    });
}

TEST_F(Persistence, NothingIsWrittenUntilSomethingChanges) {
    Run([&] {
        auto flash = Flash();
        EXPECT_FALSE(flash->Dirty());
        BYTE out[1];
        flash->Read(0, out);
        EXPECT_FALSE(flash->Dirty());
    });
    EXPECT_FALSE(std::filesystem::exists(StateFile()));
}

TEST_F(Persistence, ACheckpointSavesWhileTheBenchRuns) {
    Run([&] {
        auto flash = Flash();
        flash->Fill(0, 8, 0x00);
        EXPECT_TRUE(flash->Dirty());
        std::string error;
        ASSERT_TRUE(sim::Bench::Current()->Checkpoint(&error)) << error;
        EXPECT_FALSE(flash->Dirty());
        EXPECT_EQ(std::filesystem::file_size(StateFile()), 256u);
    });
}

TEST_F(Persistence, ASavedFileOfAnotherSizeIsRefused) {
    Run([&] { Flash(256)->Fill(0, 1, 0); });
    Run([&] {
        std::string error;
        EXPECT_EQ(sim::Bench::Current()->Memory("pd", "flash", 512, 0xFF, &error), nullptr);
        EXPECT_EQ(error, StateFile().string() + ": holds 256 bytes, the memory has 512");
    });
    EXPECT_EQ(std::filesystem::file_size(StateFile()), 256u);  // still there, untouched
}

TEST_F(Persistence, MemoriesRefuseAccessesOutsideThem) {
    sim::PersistentMemory memory({}, 16, 0xFF);
    BYTE four[4] = {};
    EXPECT_TRUE(memory.Write(12, four));
    EXPECT_FALSE(memory.Write(13, four));
    EXPECT_FALSE(memory.Read(SIZE_MAX - 1, four));
    EXPECT_FALSE(memory.Fill(16, 1, 0));
    EXPECT_TRUE(memory.Fill(16, 0, 0));
    std::string error;
    EXPECT_TRUE(memory.Save(&error));  // memory only: nothing to write
}

TEST_F(Persistence, TheSameMemoryServesEveryProcessOnTheBench) {
    Run([&] {
        auto first = sim::Bench::Current()->NewProcess();
        std::shared_ptr<sim::PersistentMemory> a, b;
        {
            platform::ScopedProcess in(*first);
            a = Flash();
        }
        b = Flash();
        EXPECT_EQ(a, b);
    });
}

TEST_F(Persistence, ABenchGivenAsTextKeepsItsMemoriesInMemory) {
    Start(kBench);
    auto flash = Flash();
    flash->Fill(0, 4, 0);
    EXPECT_TRUE(sim::Bench::Current()->StateFolder().empty());
    EXPECT_FALSE(sim::StopBench());
    EXPECT_FALSE(std::filesystem::exists(folder / "bench.json.state"));
}

void Send(int fd, const std::string& text) {
    if (::write(fd, text.data(), text.size()) < 0) ::_exit(3);
}

// Runs `body` in a child process and returns what it wrote to the pipe and
// its exit status.
std::pair<std::string, int> InChild(const std::function<int(int fd)>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return {"pipe failed", -1};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        int code = body(fds[1]);
        ::close(fds[1]);
        ::_exit(code);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST_F(Persistence, ASecondOperatingSystemProcessIsRefusedAfterItsWait) {
    ASSERT_FALSE(sim::StartBench(file));
    auto [message, code] = InChild([&](int fd) {
        sim::BenchError e = sim::StartBench(file, sim::BenchOptions{std::chrono::milliseconds(0)});
        Send(fd, e.message);
        return e ? 1 : 0;
    });
    EXPECT_EQ(code, 1);
    EXPECT_EQ(message, file.string() + " is in use by another cabraflux (pid " + std::to_string(::getpid()) + ")");

    ASSERT_FALSE(sim::StopBench());
    auto [after, codeAfter] = InChild([&](int fd) {
        sim::BenchError e = sim::StartBench(file, sim::BenchOptions{std::chrono::milliseconds(0)});
        Send(fd, e.message);
        return e ? 1 : 0;
    });
    EXPECT_EQ(codeAfter, 0) << after;
}

TEST(RequestTrace, KeepsRequestsInOrderByteForByte) {
    sim::RequestTrace trace;
    const BYTE setup[] = {0xC0, 0x09, 0, 0, 0, 0, 20, 0};
    const BYTE write[] = {0xCC, 0x04};
    trace.Record("setup", setup);
    trace.Record("smbus-write", write);
    trace.Record("setup", write);
    auto entries = trace.Entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], (sim::TracedRequest{"setup", {0xC0, 0x09, 0, 0, 0, 0, 20, 0}}));
    EXPECT_EQ(entries[1].what, "smbus-write");
    EXPECT_EQ(trace.BytesOf("setup"), (std::vector<std::vector<BYTE>>{{0xC0, 0x09, 0, 0, 0, 0, 20, 0}, {0xCC, 0x04}}));
    trace.Clear();
    EXPECT_EQ(trace.Size(), 0u);
}

}  // namespace
