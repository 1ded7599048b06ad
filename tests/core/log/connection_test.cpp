#include <gtest/gtest.h>
#include <tolva/platform/file.h>
#include <tolva/platform/thread.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "log_fixture.h"

using namespace tolva_test;
namespace fs = std::filesystem;

namespace {

class ConnectionLog : public ::testing::Test {
  protected:
    void SetUp() override {
        TestClock::Set(At(2024, 5, 7));
        ASSERT_TRUE(Tolva::Platform::CreateDirectory(dir_.path() + "/Log"));
    }
    void TearDown() override { TestClock::Restore(); }

    std::string FileOf(const char* date) {
        return ReadFile(dir_.path() + "/Log/TEST_" + std::string(date) + ".log");
    }

    TempDir dir_;
};

}  // namespace

TEST_F(ConnectionLog, TextQueuedWithoutWriterWaitsAndStopWritesEverythingInOrder) {
    TestConnection connection(dir_.path());
    connection.Log("before start\n");
    EXPECT_FALSE(fs::exists(dir_.path() + "/Log/TEST_20240507.log"));
    connection.StartLogging();
    std::string expected = kSeparator + "before start\n";
    for (int i = 0; i < 2000; ++i) {
        const std::string line = "line " + std::to_string(i) + "\n";
        connection.Log(line);
        expected += line;
    }
    connection.StopLogging();
    EXPECT_EQ(FileOf("20240507"), expected);
}

TEST_F(ConnectionLog, WriterWritesWithinAPassWhileRunning) {
    TestConnection connection(dir_.path());
    connection.StartLogging();
    connection.Log("hello\n");
    EXPECT_TRUE(WaitUntil([&] { return FileOf("20240507") == kSeparator + "hello\n"; }));
    connection.StopLogging();
}

TEST_F(ConnectionLog, MidnightRollsOverIntoTheNewDaysFile) {
    TestClock::Set(At(2024, 5, 7, 23, 59, 59, 990));
    TestConnection connection(dir_.path());
    connection.StartLogging();
    connection.Log("old day\n");
    ASSERT_TRUE(WaitUntil([&] { return FileOf("20240507") == kSeparator + "old day\n"; }));
    TestClock::Set(At(2024, 5, 8, 0, 0, 0, 10));
    connection.Log("new day\n");
    ASSERT_TRUE(WaitUntil([&] { return FileOf("20240508") == "new day\n"; }));
    connection.StopLogging();
    EXPECT_EQ(FileOf("20240507"), kSeparator + "old day\n");
}

TEST_F(ConnectionLog, NewFileRunsTheCleanUp) {
    for (int i = 1; i <= 31; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/Log/TEST_202404%02d.log", i);
        std::ofstream(dir_.path() + name) << "old";
    }
    TestConnection connection(dir_.path());
    connection.StartLogging();
    connection.StopLogging();
    // 31 old files and today's: the two oldest go.
    EXPECT_EQ(Tolva::Platform::ListFiles(dir_.path() + "/Log", "TEST_????????.log").size(), 30u);
    EXPECT_FALSE(fs::exists(dir_.path() + "/Log/TEST_20240401.log"));
    EXPECT_FALSE(fs::exists(dir_.path() + "/Log/TEST_20240402.log"));
    EXPECT_TRUE(fs::exists(dir_.path() + "/Log/TEST_20240507.log"));
}

TEST_F(ConnectionLog, TwoConnectionObjectsOnOneDayAppendToTheSameFile) {
    for (const char* text : {"first run\n", "second run\n"}) {
        TestConnection connection(dir_.path());
        connection.StartLogging();
        connection.Log(text);
        connection.StopLogging();
    }
    EXPECT_EQ(FileOf("20240507"), kSeparator + "first run\n" + kSeparator + "second run\n");
}

TEST_F(ConnectionLog, RestartedWriterAppendsAndMissingDirectoryWritesNothing) {
    TestConnection connection(dir_.path());
    connection.StartLogging();
    connection.Log("a\n");
    connection.StopLogging();
    connection.StartLogging();
    connection.Log("b\n");
    connection.StopLogging();
    EXPECT_EQ(FileOf("20240507"), kSeparator + "a\nb\n");

    TestConnection nowhere(dir_.path() + "/missing");
    nowhere.StartLogging();
    nowhere.Log("lost\n");
    nowhere.StopLogging();
    EXPECT_FALSE(fs::exists(dir_.path() + "/missing"));
}

TEST_F(ConnectionLog, ProducersOnManyThreadsLoseNothing) {
    TestConnection connection(dir_.path());
    connection.StartLogging();
    constexpr int kThreads = 4, kLines = 500;
    std::vector<std::unique_ptr<Tolva::Platform::Thread>> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.push_back(std::make_unique<Tolva::Platform::Thread>());
        producers.back()->Start([&connection, t] {
            for (int i = 0; i < kLines; ++i) {
                connection.Log("t" + std::to_string(t) + " " + std::to_string(i) + "\n");
            }
        });
    }
    for (auto& p : producers)
        p->Join();
    connection.StopLogging();
    const std::string text = FileOf("20240507");
    // Each producer's lines are all there, in its own order.
    for (int t = 0; t < kThreads; ++t) {
        size_t at = 0;
        for (int i = 0; i < kLines; ++i) {
            const std::string line = "t" + std::to_string(t) + " " + std::to_string(i) + "\n";
            at = text.find(line, at);
            ASSERT_NE(at, std::string::npos) << line;
        }
    }
}
