// Model files: the example loads whole, and every mistake is named with its
// file and line instead of being taken for a default.
#include <tolva/gem/model.h>

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace Tolva::Gem;

TEST(GemModel, TheExampleHasEverythingAHostCanDrive) {
    std::string error;
    auto model = Model::Load(std::string(TOLVA_GEM_EXAMPLE) + "/equipment.toml", error);
    ASSERT_NE(model, nullptr) << error;
    EXPECT_EQ(model->settings.mdln, "TOLVA-ETCH");
    EXPECT_TRUE(model->settings.processProgramFolder.ends_with("examples/gem/recipes"));
    std::set<Builtin> builtins;
    for (const VariableDef& v : model->variables)
        builtins.insert(v.builtin);
    for (const EventDef& e : model->events)
        builtins.insert(e.builtin);
    for (Builtin b :
         {Builtin::Clock, Builtin::ControlState, Builtin::EventsEnabled, Builtin::AlarmsSet,
          Builtin::SpoolCountActual, Builtin::EstablishCommunicationsTimeout, Builtin::TimeFormat,
          Builtin::ControlStateRemote, Builtin::SpoolActivated})
        EXPECT_TRUE(builtins.count(b)) << BuiltinName(b);
    const CommandDef* start = model->FindCommand("START");
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->action.set.size(), 1u);
    EXPECT_EQ(start->params.at(0).format, Format::A);  // from the variable it fills
    const VariableDef* ec = model->FindVariable("MaxWafers");
    ASSERT_NE(ec, nullptr);
    EXPECT_EQ(ec->max, Value::U4(50));
    EXPECT_EQ(model->Validate(), "");
}

TEST(GemModel, MistakesAreNamedWithTheirLine) {
    struct Case {
        const char* what;
        const char* text;
        const char* message;
    } cases[] = {
        {"not TOML", "[equipment\n", "m.toml"},
        {"misspelt key", "[equipment]\nmodle = \"X\"\n", "m.toml:2: equipment.modle: unknown key"},
        {"wrong kind", "[communication]\nenabled = 1\n",
         "communication.enabled: must be true or false, not an integer"},
        {"no format", "[[variables]]\nid = 1\nclass = \"SV\"\n", "variables[0].format: missing"},
        {"unknown format", "[[variables]]\nid = 1\nclass = \"SV\"\nformat = \"U3\"\n",
         "'U3' is no item format"},
        {"value beyond the format",
         "[[variables]]\nid = 1\nclass = \"SV\"\nformat = \"U1\"\nvalue = 300\n",
         "value: does not fit format U1"},
        {"default beyond the limits",
         "[[variables]]\nid = 1\nclass = \"EC\"\nformat = \"U1\"\nvalue = 9\nmax = 5\n",
         "lies outside min and max"},
        {"unknown data variable", "[[events]]\nid = 1\ndata = [\"Nope\"]\n",
         "names no variable of the model: Nope"},
        {"unknown event of an alarm", "[[alarms]]\nid = 1\nset_event = 5\n",
         "names no event of the model: 5"},
        {"two variables, one id",
         "[[variables]]\nid = 1\nclass = \"SV\"\nformat = \"U1\"\n"
         "[[variables]]\nid = 1\nclass = \"DV\"\nformat = \"U1\"\n",
         "variable 1 is defined twice"},
        {"command setting an unknown variable",
         "[[commands]]\nname = \"GO\"\nset = { Speed = 3 }\n",
         "commands[0].set.Speed: names no variable"},
        {"odd online-failed state", "[control]\nonline_failed = \"online-remote\"\n",
         "must be equipment-offline or host-offline"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(Model::Parse(c.text, "m.toml", error), nullptr) << c.what;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    }
}

TEST(GemModel, StandardItemsTakeFreeIdsAndKeepTheModelsOwn) {
    std::string error;
    auto model = Model::Parse(
        "[equipment]\nstandard = true\nstandard_first_id = 5\n"
        "[[variables]]\nid = 5\nname = \"Mine\"\nclass = \"SV\"\nformat = \"U1\"\n"
        "[[variables]]\nid = 6\nclass = \"SV\"\nbuiltin = \"clock\"\n",
        "m.toml", error);
    ASSERT_NE(model, nullptr) << error;
    EXPECT_EQ(model->FindVariable(5)->name, "Mine");
    EXPECT_EQ(model->FindVariable(6)->builtin, Builtin::Clock);
    size_t clocks = 0;
    for (const VariableDef& v : model->variables)
        clocks += v.builtin == Builtin::Clock;
    EXPECT_EQ(clocks, 1u);
    EXPECT_EQ(model->FindVariable(7)->builtin, Builtin::ControlState);
    EXPECT_EQ(model->Validate(), "");
}

}  // namespace
