// Chip memories that last across runs, atomic saves and the bench lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// A memory whose file cannot be made (the disk is full) must say so when
// the bench stops, leave no partial or temporary file, and keep an older
// whole file as it was.
TEST_F(Persistence, AFileThatCannotBeMadeIsReportedAndNothingHalfMadeIsLeft) {
    const std::size_t size = 64 * 1024;
    ASSERT_FALSE(sim::StartBench(file));
    {
        ScopedFileSizeLimit limit(4096);
        ASSERT_TRUE(limit.Ok());
        ASSERT_TRUE(Flash(size)->Write(0, std::vector<BYTE>(size, 0x22)));
        EXPECT_TRUE(sim::StopBench()) << "a failed save is reported";
    }
    EXPECT_FALSE(std::filesystem::exists(StateFile()));
    for (const auto& entry : std::filesystem::directory_iterator(StateFile().parent_path()))
        EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

// Every change is in the file the moment it is made: a run killed in the
// middle of its work leaves the memory as far as it got.
TEST_F(Persistence, AKilledRunLeavesTheMemoryAsFarAsItGot) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (sim::StartBench(file)) ::_exit(2);
        std::string error;
        auto flash = sim::Bench::Current()->Memory("pd", "flash", 256, 0xFF, &error);
        if (!flash) ::_exit(3);
        flash->Write(0, kImage);
        flash->Fill(0x80, 16, 0x00);
        ::raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    Run([&] {
        const auto bytes = Flash()->Contents();
        EXPECT_EQ(std::vector<BYTE>(bytes.begin(), bytes.begin() + 4), std::vector<BYTE>(kImage, kImage + 4));
        EXPECT_EQ(std::vector<BYTE>(bytes.begin() + 0x80, bytes.begin() + 0x90), std::vector<BYTE>(16, 0x00));
        EXPECT_EQ(bytes[4], 0xFF);
    });
}

struct UnusableState {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    const char* reason;
};

// A state file that is there but cannot be the memory refuses the bench
// with the system's reason; the bench never starts with a blank memory.
TEST_F(Persistence, AStateFileThatCannotServeRefusesTheBenchWithItsReason) {
    const UnusableState cases[] = {
        {"a link to nothing", [](const std::filesystem::path& f) { std::filesystem::create_symlink(f.string() + ".gone", f); },
         ": a link to nothing: No such file or directory"},
        {"a directory", [](const std::filesystem::path& f) { std::filesystem::create_directory(f); }, ": Is a directory"},
        {"a FIFO", [](const std::filesystem::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); },
         ": not a regular file"},
        {"a file of another size", [](const std::filesystem::path& f) { std::ofstream(f) << "short"; },
         ": holds 5 bytes, the memory has 256"},
        {"an unreadable file",
         [](const std::filesystem::path& f) {
             std::ofstream(f) << std::string(256, 'x');
             std::filesystem::permissions(f, std::filesystem::perms::none);
         },
         ": Permission denied"},
        {"a link in a loop", [](const std::filesystem::path& f) { std::filesystem::create_symlink(f.filename(), f); },
         ": Too many levels of symbolic links"},
    };
    for (const UnusableState& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "an unreadable file" && ::geteuid() == 0) continue;  // root reads anything
        std::filesystem::remove_all(StateFile().parent_path());
        std::filesystem::create_directories(StateFile().parent_path());
        c.make(StateFile());
        ASSERT_FALSE(sim::StartBench(file));
        std::string error;
        EXPECT_EQ(sim::Bench::Current()->Memory("pd", "flash", 256, 0xFF, &error), nullptr);
        EXPECT_EQ(error, StateFile().string() + c.reason);
        ASSERT_FALSE(sim::StopBench());
    }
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

// The lock names a pid only when that process is alive and holds the lock:
// a lock file's pid can be stale (its writer died and another program
// holds the lock now), and then nobody is named.
TEST_F(Persistence, TheLockNamesNoPidItCannotVouchFor) {
    const std::filesystem::path lock = file.string() + ".lock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        // Another program holds the lock; the file still names a pid long gone.
        int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0644);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::pwrite(fd, "999999\n", 7, 0) != 7) ::_exit(2);
        Send(ready[1], "x");
        ::pause();
        ::_exit(0);
    }
    char x = 0;
    ASSERT_EQ(::read(ready[0], &x, 1), 1);
    sim::BenchError e = sim::StartBench(file, sim::BenchOptions{std::chrono::milliseconds(0)});
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(e.message, file.string() + " is in use by another process");
    // Once the holder is gone the bench is free again.
    EXPECT_FALSE(sim::StartBench(file, sim::BenchOptions{std::chrono::milliseconds(0)}));
    EXPECT_FALSE(sim::StopBench());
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

// Entries fill blocks of their own; one larger than a block, and the blocks
// kept after a clear and passed over when too small, must still give every
// entry back in order with its bytes.
TEST(RequestTrace, KeepsOrderAcrossBlocksAndClears) {
    sim::RequestTrace trace;
    auto run = [&trace](const std::vector<std::size_t>& sizes) {
        std::vector<sim::TracedRequest> expected;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            std::vector<BYTE> bytes(sizes[i]);
            for (std::size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<BYTE>(i * 7 + b);
            const std::string what = i % 3 == 0 ? "setup" : i % 3 == 1 ? "data-out" : "";
            trace.Record(what, bytes);
            expected.push_back({what, bytes});
        }
        EXPECT_EQ(trace.Size(), sizes.size());
        EXPECT_EQ(trace.Entries(), expected);
        std::size_t setups = 0;
        for (const auto& e : expected) setups += e.what == "setup";
        EXPECT_EQ(trace.CountOf("setup"), setups);
        EXPECT_EQ(trace.BytesOf("setup").size(), setups);
    };
    std::vector<std::size_t> small(5000, 40);
    small[17] = 0;
    small[2500] = 200000;  // a block of its own
    run(small);
    trace.Clear();
    // After the clear a large entry comes first: the kept blocks too small
    // for it are passed over, and what follows goes after it.
    std::vector<std::size_t> large = {150000, 8, 8, 70000, 31};
    large.resize(3000, 29);
    run(large);
}

}  // namespace
