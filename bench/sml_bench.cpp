// Parsing an SML file of 10,000 message definitions with mixed bodies (about
// 2 MB): the whole exported parse with freeing, beside the floor of reading the
// same bytes from the file. A second file holds 10,000 definitions on one line
// (about 1 MB, many quoted strings): its time stays in proportion to its size.
#include <benchmark/benchmark.h>
#include <tolva/smlparser.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kMessages = 10000;

std::string Definition(int i) {
    const std::string n = std::to_string(i);
    switch (i % 8) {
        case 0:
            return "On_Line_Data_" + n +
                   ": S1F2\n"
                   "<L [2]\n"
                   "  <A [6] \"MODEL1\" TAG=MDLN>  * equipment model\n"
                   "  <A [6] \"REV001\" TAG=SOFTREV>  * software revision\n"
                   ">.\n";
        case 1:
            return "Status_" + n + ": S1F4\n<L [3]\n  <U4 " + n + " TAG=SVID_" + n +
                   ">\n  <A \"Running lot " + n +
                   "\" TAG=LotID>\n  <F4 1.5 2.5e3 -0.125>\n  <U2 [2..4] 100 200 TAG=Limits>\n"
                   "  <A [N] TAG=Operator>\n>.\n";
        case 2:
            return "Event_" + n + ": S6F11 W\n<L [3]\n  <U4 [1] TAG=DATAID>\n  <U4 " + n +
                   " TAG=CEID>\n  <L [N]\n    <L [2]\n      <U4 [1] TAG=RPTID>\n"
                   "      <L [N]\n        <A [N] TAG=V>\n      >\n    >\n  >\n>.\n";
        case 3:
            return "Binary_" + n +
                   ": S2F17\n"
                   "<B 0x01 0x02 0x03 0x04 0x05 0x06 0x07 0x08 0x09 0x0A 0x0B 0x0C 0x0D 0x0E\n"
                   "   0x0F 0x10 0x11 0x12 0x13 0x14 0x15 0x16 0x17 0x18 0x19 0x1A 0x1B 0x1C\n"
                   "   0x1D 0x1E 0x1F 0x20 0x21 0x22 0x23 0x24 0x25 0x26 0x27 0x28 0x29 0x2A>.\n";
        case 4:
            return "Sized_" + n +
                   ": S7F3 W\n<L\n  <A [40] TAG=PPID>\n  <U1 [1..8] TAG=Flags>\n"
                   "  <BOOLEAN 1 0 1>\n  <L [0]>\n  <I2 [N] TAG=Offsets>\n"
                   "  <A \"Recipe body of the etch step\" TAG=Body>\n>.\n";
        case 5:
            return "* Definition " + n +
                   " ------------------------------------------------------------\n"
                   "/* carried over from the equipment manual,\n   section " +
                   n + " */\nS5F1_" + n +
                   ": S5F1 W <L <B 0x80> <U4 1000> <A \"Chamber door open\" TAG=ALTX>>.\n";
        case 6:
            return "'Host Command " + n +
                   "': s2f41 W\n<L [2]\n  <A \"START\" TAG=RCMD>\n  <L [2]\n    <L [2]\n"
                   "      <A \"LotID\">\n      <A \"LOT-" +
                   n +
                   "\">\n    >\n    <L [2]\n      <A \"Slots\">\n      <U1 1 2 3 4 5>\n"
                   "    >\n  >\n>.\n";
        default:
            return "Trace_" + n +
                   ": S6F1\n<L <U2 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20> "
                   "<U2 21 22 23 24 25 26 27 28 29 30 31 32 33 34 35 36 37 38 39 40> "
                   "<I4 -1 -2 -3 -4> <F8 3.14159 2.71828>\n"
                   "<L [2] <A \"TRACE-" +
                   n + "\" TAG=TRID> <U4 [1] TAG=DSPER>>>.\n";
    }
}

std::string OneLineDefinition(int i) {
    const std::string n = std::to_string(i);
    return "'Line " + n + "': S1F2 <L [3] <A \"MDLN-" + n + "\" TAG=MDLN> <A 'it's \"rev\" " + n +
           "'> <U4 3000000000 " + n + ">>. ";
}

class SmlFile {
  public:
    explicit SmlFile(bool oneLine) {
        std::string pattern = (fs::temp_directory_path() / "tolva-bench-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data()) ? pattern : fs::temp_directory_path().string();
        path_ = dir_ + "/bench.sml";
        std::string text;
        for (int i = 0; i < kMessages; ++i)
            text += oneLine ? OneLineDefinition(i) : Definition(i);
        if (!oneLine) {
            text += "Status_1 E->H.\nEvent_2 E->H.\nENABLE S9F1.\nEVERY 10 SEND S1F1.\n";
            text += "IF On_Line_Data_0 Status_1.\nIF Event_2 (CEID = <U4 [1] 2>) Status_1.\n";
        }
        std::ofstream(path_, std::ios::binary) << text;
        size_ = text.size();
        // The parser keeps its error file in the current directory.
        previous_ = fs::current_path();
        fs::current_path(dir_);
    }
    ~SmlFile() {
        std::error_code ignored;
        fs::current_path(previous_, ignored);
        fs::remove_all(dir_, ignored);
    }

    const std::string& path() const { return path_; }
    size_t size() const { return size_; }

  private:
    std::string dir_;
    std::string path_;
    size_t size_ = 0;
    fs::path previous_;
};

const SmlFile& File() {
    static SmlFile file(false);
    return file;
}

const SmlFile& OneLineFile() {
    static SmlFile file(true);
    return file;
}

void Report(benchmark::State& state, const SmlFile& file = File()) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(file.size()));
    state.counters["file_MB"] = static_cast<double>(file.size()) / 1e6;
}

void ParseAndFree(benchmark::State& state, const SmlFile& file) {
    const std::string& path = file.path();
    char error[1025];
    for (auto _ : state) {
        MsgScript** messages = nullptr;
        ScriptEntry** entries = nullptr;
        int messageCount = 0, entryCount = 0;
        const int rc = SMLParser_AllocMsgScriptList(path.c_str(), error, sizeof error, &messages,
                                                    &messageCount, &entries, &entryCount);
        if (rc != 1 || messageCount != kMessages) {
            state.SkipWithError(rc != 1 ? error : "unexpected number of messages");
            break;
        }
        SMLParser_FreeMsgList(messages, messageCount);
        SMLParser_FreeScriptList(entries, entryCount);
    }
    Report(state, file);
}

void BM_ParseAndFree(benchmark::State& state) {
    ParseAndFree(state, File());
}

void BM_ParseOneLongLine(benchmark::State& state) {
    ParseAndFree(state, OneLineFile());
}

// Baseline: the bytes read through the same buffered stream, nothing done with them.
void BM_ReadFileBaseline(benchmark::State& state) {
    std::vector<char> buffer(16384);
    for (auto _ : state) {
        std::FILE* input = std::fopen(File().path().c_str(), "r");
        size_t total = 0;
        for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), input)) > 0;)
            total += n;
        benchmark::DoNotOptimize(total);
        std::fclose(input);
    }
    Report(state);
}

}  // namespace

BENCHMARK(BM_ReadFileBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndFree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseOneLongLine)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
