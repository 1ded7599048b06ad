/*
 * Tests the connection's queued log writing. Text passed to Log waits in a queue until the writer
 * thread started by StartLogging, or a call to StopLogging, writes it to the day's file in the Log
 * directory. Each test fixes the local time through TestClock, so file names and timestamps are
 * predictable, and reads the file back with FileOf. Together the tests cover order, day rollover,
 * cleanup of old files, appending across runs, producers on several threads, whole message dumps
 * and the queue's byte bound. SetUp must create the Log directory before any connection writes,
 * and TearDown restores the clock after every test.
 */
#include <gtest/gtest.h>
#include <tolva/platform/file.h>
#include <tolva/platform/thread.h>

#include <cstdio>
#include <cstring>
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
        // Every test starts on one fixed day at At's default time, so its output lands in the file
        // FileOf("20240507") reads.
        TestClock::Set(At(2024, 5, 7));
        // The connection does not create the Log directory, as the missing-directory test shows,
        // so it must exist before logging starts.
        ASSERT_TRUE(Tolva::Platform::CreateDirectory(dir_.path() + "/Log"));
    }
    void TearDown() override { TestClock::Restore(); }

    // The date is in the YYYYMMDD form GetLogFileName uses. A file that does not exist yet reads
    // as an empty string, which lets WaitUntil poll before the first write.
    std::string FileOf(const char* date) {
        return ReadFile(dir_.path() + "/Log/TEST_" + std::string(date) + ".log");
    }

    TempDir dir_;
};

}  // namespace

TEST_F(ConnectionLog, TextQueuedWithoutWriterWaitsAndStopWritesEverythingInOrder) {
    TestConnection connection(dir_.path());
    connection.Log("before start\n");
    // Nothing reaches the disk until a writer or a stop runs, so the file has not been created
    // yet.
    EXPECT_FALSE(fs::exists(dir_.path() + "/Log/TEST_20240507.log"));
    connection.StartLogging();
    // The separator comes first, even ahead of text that was queued before the start.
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
    // Polling while the writer still runs shows that the writer wrote the text, not the
    // StopLogging call after it.
    EXPECT_TRUE(WaitUntil([&] { return FileOf("20240507") == kSeparator + "hello\n"; }));
    connection.StopLogging();
}

TEST_F(ConnectionLog, MidnightRollsOverIntoTheNewDaysFile) {
    // Ten milliseconds before midnight.
    TestClock::Set(At(2024, 5, 7, 23, 59, 59, 990));
    TestConnection connection(dir_.path());
    connection.StartLogging();
    connection.Log("old day\n");
    ASSERT_TRUE(WaitUntil([&] { return FileOf("20240507") == kSeparator + "old day\n"; }));
    // Moving the clock past midnight sends the next write to a file named for the new day.
    TestClock::Set(At(2024, 5, 8, 0, 0, 0, 10));
    connection.Log("new day\n");
    // The new day's file has no separator, because it is written once per logging run, not once
    // per file.
    ASSERT_TRUE(WaitUntil([&] { return FileOf("20240508") == "new day\n"; }));
    connection.StopLogging();
    // Text already written to the old day's file stays there.
    EXPECT_EQ(FileOf("20240507"), kSeparator + "old day\n");
}

TEST_F(ConnectionLog, NewFileRunsTheCleanUp) {
    // Fills the log directory with 31 dated files older than today, so that creating today's file
    // starts the cleanup.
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
    // Each pass is a separate connection object. Each adds its own separator, and the second
    // appends to the file instead of replacing it.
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
    // Starting the same object again appends to the file without a second separator.
    connection.StartLogging();
    connection.Log("b\n");
    connection.StopLogging();
    EXPECT_EQ(FileOf("20240507"), kSeparator + "a\nb\n");

    // A base directory with no Log subdirectory: the text is dropped and no directory appears.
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
        // The connection is captured by reference, which is sound only because every producer is
        // joined before StopLogging and before the connection goes out of scope.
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
            // Each search starts at the previous match, so it checks this thread's order while the
            // other threads' lines may fall in between.
            at = text.find(line, at);
            ASSERT_NE(at, std::string::npos) << line;
        }
    }
}

// Several driver threads queue what a message gives (the header line, the
// record text, the dump) while the writer runs: each thread's jobs stand in
// its own order, and a dump is never split by another thread's lines.
TEST_F(ConnectionLog, MessagesFromManyThreadsStayWholeAndInTheirOrder) {
    TestConnection connection(dir_.path());
    connection.StartLogging();
    constexpr int kThreads = 4, kMessages = 300;
    std::vector<std::unique_ptr<Tolva::Platform::Thread>> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.push_back(std::make_unique<Tolva::Platform::Thread>());
        producers.back()->Start([&connection, t] {
            for (int i = 0; i < kMessages; ++i) {
                // The test below expects this body to show as the item <A[4] "T<digit>xy">, with
                // the thread's digit in the second place.
                std::vector<uint8_t> body = {0x41, 0x04, 'T', static_cast<uint8_t>('0' + t),
                                             'x',  'y'};
                RECEIVE_DATA record{};
                record.Stream = static_cast<uint16_t>(t + 1);
                // The record's WBit stays zero from record{}, so the dump line expected below is
                // "S<stream>F<function>" with no W.
                record.Function = static_cast<uint16_t>(2 * i + 1);
                record.pData = body.data();
                record.DataLength = static_cast<uint32_t>(body.size());
                std::snprintf(record.Text, sizeof record.Text, "t%d message %d", t, i);
                connection.Log("t" + std::to_string(t) + " header " + std::to_string(i) + "\n");
                connection.LogRecordText(record);
                connection.LogMessage(record);
            }
        });
    }
    for (auto& p : producers)
        p->Join();
    connection.StopLogging();
    const std::string text = FileOf("20240507");
    for (int t = 0; t < kThreads; ++t) {
        size_t at = 0;
        for (int i = 0; i < kMessages; ++i) {
            const std::string header = "t" + std::to_string(t) + " header " + std::to_string(i);
            at = text.find(header + "\n", at);
            ASSERT_NE(at, std::string::npos) << header;
            at = text.find("t" + std::to_string(t) + " message " + std::to_string(i) + "\n", at);
            ASSERT_NE(at, std::string::npos) << header;
            // The dump follows, whole: its lines one after the other.
            const std::string sf =
                "S" + std::to_string(t + 1) + "F" + std::to_string(2 * i + 1) + "\n";
            // The dump is searched for only after this message's record text, because each thread
            // queues its three jobs in that order.
            const size_t dump = text.find(sf, at);
            ASSERT_NE(dump, std::string::npos) << header;
            const std::string tree =
                sf + "<A[4] \"T" + std::to_string(t) + "xy\">\n.\nProgram takes ";
            // The tree, up to the start of the timing line, must be contiguous; any line from
            // another thread inside the dump would break the comparison.
            EXPECT_EQ(text.compare(dump, tree.size(), tree), 0) << header;
            at = dump;
        }
    }
}

// A record's text fills all 80 characters without a terminator: the line is
// those 80 characters, nothing read beyond them.
TEST_F(ConnectionLog, RecordTextOfFullLengthIsOneLine) {
    TestConnection connection(dir_.path());
    // No writer is started, so StopLogging alone writes everything.
    RECEIVE_DATA record{};
    std::memset(record.Text, 'x', sizeof record.Text);
    connection.LogRecordText(record);
    // The string holds nine bytes with a zero after "cut". Only "cut" is logged, so the next Log
    // supplies the line end.
    connection.Log(std::string("cut\0here\n", 9));  // a text ends at its zero
    connection.Log("\n");
    connection.StopLogging();
    EXPECT_EQ(FileOf("20240507"), kSeparator + std::string(80, 'x') + "\ncut\n");
}

// While the writer falls behind, the queue takes jobs up to its bound and
// drops the rest; the first job taken again is preceded by a line that
// counts what was dropped. A job larger than the bound still goes into an
// empty queue.
TEST_F(ConnectionLog, QueueBeyondItsBoundDropsAndCountsJobs) {
    TestConnection connection(dir_.path());
    // Caps the queue at 1000 bytes.
    connection.SetMaxQueuedBytes(1000);
    // No writer runs: nothing leaves the queue. The separator (75 characters
    // and 9 bytes of bookkeeping) and eight lines of 100 characters fit.
    const std::string line = std::string(99, 'a') + "\n";
    // 20 lines are queued. If each line costs 9 bytes of bookkeeping like the separator, 84 + 8 ×
    // 109 = 956 fits and a ninth line would reach 1065, so eight are kept and 12 are dropped.
    for (int i = 0; i < 20; ++i)
        connection.Log(line);
    // The stop writes the eight queued lines and empties the queue.
    connection.StopLogging();
    // The first job accepted after the drops, so the dropped-count line, stamped with the fixed
    // clock's time, is written just before it.
    connection.Log("after\n");
    const std::string big(5000, 'b');
    connection.StopLogging();
    // 5001 bytes exceed the bound, but the queue was just emptied by the stop, so the job is still
    // taken.
    connection.Log(big + "\n");
    connection.StopLogging();
    std::string expected = kSeparator;
    for (int i = 0; i < 8; ++i)
        expected += line;
    const std::string text = FileOf("20240507");
    ASSERT_EQ(text.compare(0, expected.size(), expected), 0);
    EXPECT_EQ(text.substr(expected.size()),
              "09:05:03.042: ... 12 log entries dropped: the log writer fell behind ...\n"
              "after\n" +
                  big + "\n");
}
