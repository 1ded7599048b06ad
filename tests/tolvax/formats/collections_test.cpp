/*
 * Tests how SML files load into format and tag collections kept under nick names. It covers the
 * nick name rules, default nick names, files that fail to load, the parsed format items, the name
 * arrays returned as variants, and loading from two threads. Most checks go through the library's
 * call API. The registry singleton CSMLFileManagement is also read directly to look at a
 * CMsgFmtCollection and at the default nick name counter. Because that counter is shared across
 * the whole process, the tests compare its numbers to a value read first, never to fixed ones.
 */
#include <gtest/gtest.h>
#include <tolva/platform/variant.h>
#include <tolva/tolvax.h>
#include <tolva/tolvax/collections.h>
#include <tolva/tolvax/tolvax.h>

#include <string>
#include <thread>
#include <vector>

#include "formats_support.h"
#include "support/wait.h"

using namespace formats_test;
using Tolva::Platform::Variant;
using Tolva::Platform::VectorView;
using TolvaX::CMsgFmt;
using TolvaX::CMsgFmtCollection;
using TolvaX::CMsgFmtItem;
using TolvaX::CSMLFileManagement;
using TolvaX::CTagCollection;

namespace {

// Turns a one-dimensional array of VT_VARIANT elements into strings, in array order. It expects
// the array to start at index 0 and every element to be a BSTR, converted with BstrToCodePage.
std::vector<std::string> Names(const VARIANT& names) {
    std::vector<std::string> out;
    VectorView view(names);
    EXPECT_TRUE(view);
    EXPECT_EQ(view.ElementType(), VT_VARIANT);
    EXPECT_EQ(view.LowerBound(), 0);
    // Treating the data as VARIANTs is only right because the element type was checked as
    // VT_VARIANT just above.
    const auto* elements = static_cast<const VARIANT*>(view.Data());
    for (uint32_t i = 0; i < view.Count(); ++i) {
        EXPECT_EQ(elements[i].vt, VT_BSTR);
        out.push_back(Tolva::Platform::BstrToCodePage(elements[i].bstrVal));
    }
    return out;
}

// Returns the message names in the order the registry reports them. The tests below compare that
// order with the order of the file.
std::vector<std::string> MsgNames(const char* nick) {
    Variant names;
    EXPECT_EQ(X().GetMsgNames(nick, &names), TolvaX::Success);
    return Names(names);
}

std::vector<std::string> TagNames(const char* nick) {
    Variant names;
    EXPECT_EQ(X().GetTagNames(nick, &names), TolvaX::Success);
    return Names(names);
}

// Reads the parsed collection straight from the registry, outside the call API. The reference
// stays valid only while the nick name stays loaded, so callers use it inside the lifetime of
// their Loaded.
const CMsgFmtCollection& Formats(const char* nick) {
    const CMsgFmtCollection* formats = CSMLFileManagement::Instance().FindMsgFmtCollection(nick);
    EXPECT_NE(formats, nullptr);
    return *formats;
}

}  // namespace

TEST(Collections, TheExampleLoadsAsFormatsAndTags) {
    Loaded file(Example("equipment.sml"));
    ASSERT_TRUE(file.ok()) << X().GetLastLoadError();
    EXPECT_EQ(X().GetLastLoadError(), "");
    // Message names come back in file order, and a reply's name follows its primary's.
    EXPECT_EQ(
        MsgNames(file.nick()),
        (std::vector<std::string>{
            "Are_You_There", "On_Line_Data", "Selected_Status_Request", "Selected_Status_Data",
            "Establish_Communications", "Establish_Communications_Ack", "Host_Command",
            "Host_Command_Ack", "Alarm_Report", "Alarm_Ack", "Event_Report", "Event_Report_Ack"}));
    // Members' tags before their list's, each name once, in order of first use.
    EXPECT_EQ(
        TagNames(file.nick()),
        (std::vector<std::string>{"MDLN",    "SOFTREV", "SVID",   "SVID_LIST", "SV",     "SV_LIST",
                                  "COMMACK", "RCMD",    "CPNAME", "CPVAL",     "CPS",    "HCACK",
                                  "ALCD",    "ALID",    "ALTX",   "ACKC5",     "DATAID", "CEID",
                                  "RPTID",   "V",       "VALUES", "REPORTS",   "ACKC6"}));
    // CEID is a U4 tag with a default length of 1, as the file declares.
    EXPECT_EQ(X().GetTagType(file.nick(), "CEID"), UINT_4_TYPE);
    EXPECT_EQ(X().GetTagDefaultLength(file.nick(), "CEID"), 1);
    EXPECT_EQ(X().GetTagType(file.nick(), "REPORTS"), LIST_TYPE);
    EXPECT_EQ(X().GetTagType(file.nick(), "ALTX"), ASCII_TYPE);

    const CMsgFmtCollection& formats = Formats(file.nick());
    // streamFlags and functionFlags are indexed by the number itself. A set bit means some format
    // in the file uses that stream or function.
    EXPECT_TRUE(formats.streamFlags.test(6));
    EXPECT_TRUE(formats.functionFlags.test(11));
    EXPECT_FALSE(formats.streamFlags.test(7));
    EXPECT_FALSE(formats.functionFlags.test(3 + 40));
    // The key includes the W bit, so S6F11 is found with W and not without it.
    ASSERT_NE(formats.FindByKey(6, 11, true), nullptr);
    EXPECT_EQ(formats.FindByKey(6, 11, false), nullptr);
    // KeyText writes "S", the stream, "F", the function, and then " W" only when the W bit is set.
    EXPECT_EQ(CMsgFmtCollection::KeyText(6, 11, true), "S6F11 W");
    EXPECT_EQ(CMsgFmtCollection::KeyText(1, 2, false), "S1F2");
}

// Formats and tags are registered separately: one nick name can hold one of each, but a second
// load of the same kind gives ThisNickNameExit.
TEST(Collections, NickNamesAreTakenOncePerKind) {
    const std::string nick = UniqueNick("twice");
    const std::string path = Example("equipment.sml");
    EXPECT_EQ(X().NewMsgFmtClt(nick.c_str(), path.c_str()), TolvaX::Success);
    EXPECT_EQ(X().NewMsgFmtClt(nick.c_str(), path.c_str()), TolvaX::ThisNickNameExit);
    EXPECT_EQ(X().NewTagClt(nick.c_str(), path.c_str()), TolvaX::Success);
    EXPECT_EQ(X().NewTagClt(nick.c_str(), path.c_str()), TolvaX::ThisNickNameExit);

    // Deleting the formats leaves the tags under the same nick, as the GetTagType call below
    // shows.
    EXPECT_EQ(X().DeleteFmtClt(nick.c_str()), TolvaX::Success);
    EXPECT_EQ(X().DeleteFmtClt(nick.c_str()), TolvaX::NoSuchTargetExit);
    Variant names;
    EXPECT_EQ(X().GetMsgNames(nick.c_str(), &names), TolvaX::NoSuchHandleIDforFmts);
    // The tags stay until they are unloaded themselves.
    EXPECT_EQ(X().GetTagType(nick.c_str(), "MDLN"), ASCII_TYPE);
    EXPECT_EQ(X().DeleteTagClt(nick.c_str()), TolvaX::Success);
    EXPECT_EQ(X().DeleteTagClt(nick.c_str()), TolvaX::NoSuchTargetExit);
    EXPECT_EQ(X().GetTagType(nick.c_str(), "MDLN"), TolvaX::NoSuchHandleIDforTags);

    // A nick name is free again once unloaded.
    EXPECT_EQ(X().NewMsgFmtClt(nick.c_str(), path.c_str()), TolvaX::Success);
    EXPECT_EQ(X().DeleteFmtClt(nick.c_str()), TolvaX::Success);
}

// Default nick names are "SmlFile@" followed by a counter, so this test works relative to the
// counter's current value k.
TEST(Collections, DefaultNickNamesCountCollectionsEverMade) {
    CSMLFileManagement& registry = CSMLFileManagement::Instance();
    const std::string before = registry.GetDefaultNickName();
    // rfind with a start position of 0 only matches at the beginning, so this checks the prefix.
    ASSERT_EQ(before.rfind("SmlFile@", 0), 0u);
    // substr(8) skips the eight characters of "SmlFile@": for example, "SmlFile@12" gives k = 12.
    const int k = std::stoi(before.substr(8));

    std::string nick = "ignored";
    // The nick passed in is overwritten with the default name. Its "ignored" value plays no part.
    ASSERT_EQ(X().NewMsgFmtCltAndTagClt(nick, Example("equipment.sml")), TolvaX::Success);
    EXPECT_EQ(nick, before);
    EXPECT_EQ(MsgNames(nick.c_str()).size(), 12u);
    EXPECT_EQ(TagNames(nick.c_str()).size(), 23u);
    // One pair load moves the counter up by one: with k = 12, the next default becomes
    // "SmlFile@13".
    EXPECT_EQ(registry.GetDefaultNickName(), "SmlFile@" + std::to_string(k + 1));
    EXPECT_EQ(X().DeleteFmtClt(nick.c_str()), TolvaX::Success);
    EXPECT_EQ(X().DeleteTagClt(nick.c_str()), TolvaX::Success);
    // Unloading does not give numbers back.
    EXPECT_EQ(registry.GetDefaultNickName(), "SmlFile@" + std::to_string(k + 1));

    // A failing load takes no number and leaves nothing registered.
    std::string failed;
    // A failing load still writes the name it would have used into the nick, but the counter does
    // not move.
    EXPECT_EQ(X().NewMsgFmtCltAndTagClt(failed, Fixture("syntax_error.sml")), TolvaX::ParsingError);
    EXPECT_EQ(failed, "SmlFile@" + std::to_string(k + 1));
    Variant names;
    EXPECT_EQ(X().GetMsgNames(failed.c_str(), &names), TolvaX::NoSuchHandleIDforFmts);
}

// Checks that when the tags of a pair cannot be registered, the pair's formats are removed again
// and tags someone else holds under that name are kept.
TEST(Collections, FailingTagsUnloadTheFormatsOfTheSamePair) {
    CSMLFileManagement& registry = CSMLFileManagement::Instance();
    const std::string example = Example("equipment.sml");
    // Make format collections outnumber tag collections ever made, so that
    // registering tags below leaves the default nick name where it is.
    for (;;) {
        // Each pass makes and deletes one format collection under a unique nick name. The loop
        // stops as soon as the default name has moved.
        const std::string before = registry.GetDefaultNickName();
        const std::string bump = UniqueNick("bump");
        ASSERT_EQ(X().NewMsgFmtClt(bump.c_str(), example.c_str()), TolvaX::Success);
        ASSERT_EQ(X().DeleteFmtClt(bump.c_str()), TolvaX::Success);
        if (registry.GetDefaultNickName() != before)
            break;
    }
    // Someone holds tags under the name the pair will get.
    const std::string next = registry.GetDefaultNickName();
    // Tags registered under the name that comes next must not move the default name, which the
    // next line checks.
    ASSERT_EQ(X().NewTagClt(next.c_str(), example.c_str()), TolvaX::Success);
    ASSERT_EQ(registry.GetDefaultNickName(), next);

    std::string nick;
    // The formats load under next, the tags clash with the ones held there, and the whole pair
    // fails with ThisNickNameExit.
    EXPECT_EQ(X().NewMsgFmtCltAndTagClt(nick, example), TolvaX::ThisNickNameExit);
    EXPECT_EQ(nick, next);
    // The formats made for the pair are gone again; the other tags stay.
    Variant names;
    EXPECT_EQ(X().GetMsgNames(nick.c_str(), &names), TolvaX::NoSuchHandleIDforFmts);
    // Success here shows the failed pair left the other tags in place. It also removes them.
    EXPECT_EQ(X().DeleteTagClt(next.c_str()), TolvaX::Success);
}

// Range checks on the message header apply only to formats, so those files still load as tags.
TEST(Collections, FilesThatDoNotLoad) {
    struct Case {
        std::string path;
        long formats;  // result of NewMsgFmtClt
        long tags;     // result of NewTagClt
        std::string error;
    };
    const std::vector<Case> cases = {
        {Fixture("missing.sml"), TolvaX::ParsingError, TolvaX::ParsingError,
         "Cannot open the file."},
        {Fixture(""), TolvaX::ParsingError, TolvaX::ParsingError, "Cannot open the file."},
        {Fixture("syntax_error.sml"), TolvaX::ParsingError, TolvaX::ParsingError,
         "Line #7: Syntax Error."},
        // Numbers a message header cannot carry: refused as formats only.
        {Fixture("stream_too_high.sml"), TolvaX::StrNumSetValIllegal, TolvaX::Success,
         "Message \"Too_High\": stream number 128 is above 127."},
        {Fixture("function_too_high.sml"), TolvaX::FuncNumSetValIllegal, TolvaX::Success,
         "Message \"Too_High\": function number 256 is above 255."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // A fresh nick for each case, so one case cannot collide with the next. GetLastLoadError
        // is read right after the format load it describes.
        const std::string nick = UniqueNick("bad");
        EXPECT_EQ(X().NewMsgFmtClt(nick.c_str(), c.path.c_str()), c.formats);
        EXPECT_EQ(X().GetLastLoadError(), c.error);
        Variant names;
        // A failed format load leaves nothing registered under the nick.
        EXPECT_EQ(X().GetMsgNames(nick.c_str(), &names), TolvaX::NoSuchHandleIDforFmts);
        EXPECT_EQ(X().NewTagClt(nick.c_str(), c.path.c_str()), c.tags);
        // The result is not checked: this only clears the tags of the cases where they loaded.
        X().DeleteTagClt(nick.c_str());
    }
    // A null file name is no file.
    EXPECT_EQ(X().NewMsgFmtClt(UniqueNick("null").c_str(), nullptr), TolvaX::ParsingError);
}

// 0 and 127 are the lowest and highest stream numbers, and 0 and 255 the lowest and highest
// function numbers, that the loader accepts.
TEST(Collections, NumbersAtTheEdgesOfAHeader) {
    Loaded file(Fixture("numbers.sml"));
    ASSERT_TRUE(file.ok());
    const CMsgFmtCollection& formats = Formats(file.nick());
    EXPECT_TRUE(formats.streamFlags.test(0));
    EXPECT_TRUE(formats.functionFlags.test(0));
    EXPECT_TRUE(formats.streamFlags.test(127));
    EXPECT_TRUE(formats.functionFlags.test(255));
    // The name starts as "x", so the STREQ checks prove CompareMsgFmts wrote it.
    char name[TOLVAX_NAME_SIZE] = "x";
    Received highest(127, 255, true);
    EXPECT_EQ(X().CompareMsgFmts(file.nick(), &highest, name), TolvaX::Success);
    EXPECT_STREQ(name, "Highest");
    Received lowest(0, 0, false);
    EXPECT_EQ(X().CompareMsgFmts(file.nick(), &lowest, name), TolvaX::Success);
    EXPECT_STREQ(name, "Lowest");
    // Beyond the tables: no format has them.
    Received stream(128, 255, true);
    // Each out-of-range case keeps the other number in range, so each result code is produced by
    // one cause alone.
    EXPECT_EQ(X().CompareMsgFmts(file.nick(), &stream, name), TolvaX::NoSuchStreamNumber);
    Received function(127, 256, true);
    EXPECT_EQ(X().CompareMsgFmts(file.nick(), &function, name), TolvaX::NoSuchFunctionNumber);
}

// Duplicate names and keys are both kept, and each lookup resolves them in its own way.
TEST(Collections, DuplicateNamesAndKeys) {
    Loaded file(Fixture("duplicates.sml"));
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(MsgNames(file.nick()), (std::vector<std::string>{"S1F1", "S1F1", "Door_Open",
                                                               "Door_Closed", "Status", "Status"}));
    const CMsgFmtCollection& formats = Formats(file.nick());
    ASSERT_EQ(formats.formats.size(), 6u);
    // The name finds the later definition; the key holds both in file order.
    EXPECT_EQ(formats.FindByName("S1F1"), formats.formats[1].get());
    EXPECT_EQ(formats.FindByName("Status"), formats.formats[5].get());
    // FindByKey returns every format with that stream, function and W bit, as pointers into
    // formats, in file order.
    const std::vector<CMsgFmt*>* key = formats.FindByKey(1, 1, true);
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(key->size(), 2u);
    EXPECT_EQ((*key)[0], formats.formats[0].get());
    EXPECT_EQ((*key)[1], formats.formats[1].get());
    ASSERT_NE(formats.FindByKey(5, 1, true), nullptr);
    EXPECT_EQ(formats.FindByKey(5, 1, true)->size(), 2u);
}

// The items of a format form one flat list in file order. A list item's members point into that
// same list.
TEST(Collections, FormatItemsFromTheFile) {
    Loaded lists(Fixture("lists.sml"));
    Loaded literals(Fixture("literals.sml"));
    Loaded bounded(Fixture("bounded.sml"));
    ASSERT_TRUE(lists.ok() && literals.ok() && bounded.ok());

    // A variable list builds one member, the template of every element.
    const CMsgFmt* rows = Formats(lists.nick()).FindByName("Rows");
    ASSERT_NE(rows, nullptr);
    ASSERT_EQ(rows->items.size(), 2u);
    const CMsgFmtItem& list = *rows->items[0];
    EXPECT_EQ(list.type, static_cast<uint32_t>(LIST_TYPE));
    EXPECT_EQ(list.lengthMode, TolvaX::kVariableLength);
    EXPECT_EQ(list.tagName, "ROWS");
    ASSERT_EQ(list.members.size(), 1u);
    // The member is the very object stored next in items, not a copy.
    EXPECT_EQ(list.members[0], rows->items[1].get());
    // Members keep a pointer back to the list that holds them.
    EXPECT_EQ(list.members[0]->parent, &list);
    EXPECT_EQ(list.members[0]->lengthMode, TolvaX::kFixedLength);
    EXPECT_EQ(list.members[0]->lengthSpec[0], 1);

    // A fixed list builds its members in order, after itself.
    const CMsgFmt* pair = Formats(lists.nick()).FindByName("Pair");
    ASSERT_NE(pair, nullptr);
    ASSERT_EQ(pair->items.size(), 3u);
    // The fixed list's length spec of 2 matches its two members, stored right after it as items[1]
    // and items[2].
    EXPECT_EQ(pair->items[0]->lengthSpec[0], 2);
    EXPECT_EQ(pair->items[1]->tagName, "LEFT");
    EXPECT_EQ(pair->items[2]->tagName, "RIGHT");
    EXPECT_EQ(TagNames(lists.nick()),
              (std::vector<std::string>{"SVID", "ROWS", "LEFT", "RIGHT", "PAIR"}));
    // LEFT keeps its first definition.
    EXPECT_EQ(X().GetTagType(lists.nick(), "LEFT"), UINT_1_TYPE);
    EXPECT_EQ(X().GetTagDefaultLength(lists.nick(), "LEFT"), 1);
    // A message with no body has no items at all.
    EXPECT_TRUE(Formats(lists.nick()).FindByName("S9F9")->items.empty());

    // Literal elements in host order.
    const CMsgFmt* alarm = Formats(literals.nick()).FindByName("Alarm_Id");
    ASSERT_NE(alarm, nullptr);
    const uint32_t five = 5;
    // A U4 value of 5 is stored as the four bytes of a uint32_t in host byte order.
    EXPECT_EQ(alarm->items[0]->data, Bytes(reinterpret_cast<const uint8_t*>(&five),
                                           reinterpret_cast<const uint8_t*>(&five) + 4));
    const CMsgFmt* temps = Formats(literals.nick()).FindByName("Temperatures");
    const float expected[] = {1.5f, -2.25f};
    ASSERT_EQ(temps->items[0]->data.size(), sizeof expected);
    // Two F4 values are compared byte for byte with a float array, which is 8 bytes in all.
    EXPECT_EQ(std::memcmp(temps->items[0]->data.data(), expected, sizeof expected), 0);
    // An item with no value has empty data.
    EXPECT_EQ(Formats(literals.nick()).FindByName("No_Value")->items[0]->data.size(), 0u);

    // A range size bounds the length.
    const CMsgFmt* limits = Formats(bounded.nick()).FindByName("Limits");
    ASSERT_NE(limits, nullptr);
    // A bounded item's lengthSpec holds its lowest and highest length, here 2 to 4.
    EXPECT_EQ(limits->items[1]->lengthMode, TolvaX::kBoundedLength);
    EXPECT_EQ(limits->items[1]->lengthSpec, (std::array<int32_t, 2>{2, 4}));
    EXPECT_EQ(limits->items[2]->lengthSpec, (std::array<int32_t, 2>{1, 8}));
    EXPECT_EQ(X().GetTagDefaultLength(bounded.nick(), "LIMITS"), 2);
}

// A file that defines no tags gives ThereIsNoTagName and leaves the variant VT_EMPTY.
TEST(Collections, FilesWithoutTags) {
    Loaded file(Fixture("no_tags.sml"));
    ASSERT_TRUE(file.ok());
    Variant names;
    EXPECT_EQ(X().GetTagNames(file.nick(), &names), TolvaX::ThereIsNoTagName);
    EXPECT_EQ(names.vt, VT_EMPTY);
    EXPECT_EQ(MsgNames(file.nick()), (std::vector<std::string>{"Are_You_There", "Model"}));
}

// GetMsgNames clears what the variant held and puts a VT_ARRAY | VT_VARIANT in its place.
TEST(Collections, NameArraysReplaceWhatTheVariantHeld) {
    Loaded file(Fixture("no_tags.sml"));
    Variant names = Variant::CodePageString("old");
    EXPECT_EQ(X().GetMsgNames(file.nick(), &names), TolvaX::Success);
    EXPECT_EQ(names.vt, VT_ARRAY | VT_VARIANT);
    // A variant that cannot be cleared is not overwritten.
    VARIANT odd{};
    // The variant type is set to 0x0FFF so that clearing it fails. The call must then give
    // VariantCopyError and leave vt as it was.
    odd.vt = 0x0FFF;
    EXPECT_EQ(X().GetMsgNames(file.nick(), &odd), TolvaX::VariantCopyError);
    EXPECT_EQ(odd.vt, 0x0FFF);
    // A null variant pointer gives the same result code.
    EXPECT_EQ(X().GetMsgNames(file.nick(), nullptr), TolvaX::VariantCopyError);
}

// Loading and unloading the same nick names from two threads at once: every
// call gives one of its documented results, and the registry ends empty.
TEST(Collections, LoadAndUnloadFromTwoThreads) {
    // Both threads use a single nick, so each of their calls can meet the other thread's
    // collection or find it already gone.
    const std::string nick = UniqueNick("race");
    const std::string path = Example("equipment.sml");
    auto work = [&] {
        for (int i = 0; i < 50; ++i) {
            const long load = X().NewMsgFmtClt(nick.c_str(), path.c_str());
            EXPECT_TRUE(load == TolvaX::Success || load == TolvaX::ThisNickNameExit) << load;
            const long tags = X().NewTagClt(nick.c_str(), path.c_str());
            EXPECT_TRUE(tags == TolvaX::Success || tags == TolvaX::ThisNickNameExit) << tags;
            const long del = X().DeleteFmtClt(nick.c_str());
            EXPECT_TRUE(del == TolvaX::Success || del == TolvaX::NoSuchTargetExit) << del;
            const long delTags = X().DeleteTagClt(nick.c_str());
            EXPECT_TRUE(delTags == TolvaX::Success || delTags == TolvaX::NoSuchTargetExit);
        }
    };
    // The same loop runs on a second thread and on this one at once.
    std::thread other(work);
    work();
    other.join();
    Variant names;
    // Whichever thread ran last, its last call of each kind was a delete, so nothing can be left
    // under the nick.
    EXPECT_EQ(X().GetMsgNames(nick.c_str(), &names), TolvaX::NoSuchHandleIDforFmts);
    EXPECT_EQ(X().GetTagNames(nick.c_str(), &names), TolvaX::NoSuchHandleIDforTags);
}
