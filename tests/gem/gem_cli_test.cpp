// `tolva gem equipment` as users run it: a process from the example model,
// driven by the scripted host over loopback.
#include "gem/gem_fixture.h"
#include "support/process.h"

#include <signal.h>

namespace tolva_test {
namespace {

using GemCli = GemFixture;

bool HasEvent(const std::string& line, const std::string& event) {
    return JsonText(line, "event") == event;
}

TEST_F(GemCli, EquipmentFromAModelFilePrintsStatesAndMessages) {
    ExampleModel();
    Process tolva(TOLVA_CLI, {"gem", "equipment", "--model", dir.path() + "/equipment.toml",
                              "--listen", "127.0.0.1:0", "--json"});
    const std::string listening =
        tolva.WaitForLine([](const std::string& l) { return HasEvent(l, "listening"); });
    ASSERT_FALSE(listening.empty()) << tolva.Err();
    ASSERT_TRUE(host.ConnectHsms(static_cast<uint16_t>(JsonNumber(listening, "port"))));
    ASSERT_TRUE(host.WaitPrimary(1, 13));
    EXPECT_FALSE(tolva
                     .WaitForLine([](const std::string& l) {
                         return HasEvent(l, "communication") &&
                                JsonText(l, "state") == "communicating";
                     })
                     .empty());
    auto reply = host.Request(2, 41, Value::List({Value::Text("START"), Value::List()}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body.ToSml(), "<L <B 0x00> <L>>");
    EXPECT_FALSE(tolva
                     .WaitForLine([](const std::string& l) {
                         return HasEvent(l, "recv") && JsonNumber(l, "stream") == 2 &&
                                JsonNumber(l, "function") == 41;
                     })
                     .empty());
    tolva.Signal(SIGINT);
    EXPECT_EQ(tolva.Wait(), 0);
}

TEST_F(GemCli, ModelErrorsAndUsage) {
    std::ofstream(dir.path() + "/bad.toml") << "[equipment]\nmodle = \"X\"\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* err;
    } cases[] = {
        {{"gem", "equipment", "--model", dir.path() + "/bad.toml", "--listen", "0"},
         1,
         "bad.toml:2: equipment.modle: unknown key"},
        {{"gem", "equipment", "--listen", "0"}, 2, "--model FILE is missing"},
        {{"gem", "equipment", "--model", "x.toml"}, 2, "exactly one of"},
        {{"gem", "fly"}, 2, "unknown GEM command"},
    };
    for (const Case& c : cases) {
        Process tolva(TOLVA_CLI, c.args);
        EXPECT_EQ(tolva.Wait(), c.status) << c.err;
        EXPECT_NE(tolva.Err().find(c.err), std::string::npos) << tolva.Err();
    }
}

}  // namespace
}  // namespace tolva_test
