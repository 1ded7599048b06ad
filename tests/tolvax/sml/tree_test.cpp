// Data trees: the shape the bottom-up tree building gives, checked against
// bodies whose natural shape is known.
#include <gtest/gtest.h>
#include <tolva/smlparser.h>

#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "sml_support.h"

using sml_test::ParseResult;
using sml_test::SmlDir;

namespace {

std::string TypeName(uint32_t type) {
    switch (type) {
        case 1:
            return "L";
        case 65:
            return "A";
        case 145:
            return "F4";
        case 165:
            return "U1";
        case 169:
            return "U2";
        default:
            return std::to_string(type);
    }
}

// "L[U1,L[]]" for a list holding a U1 and an empty list. Checks on the way
// that parents, levels and counts agree with the shape.
std::string Shape(const SecsDataNode& node, const SecsDataNode* parent, int level) {
    EXPECT_EQ(node.parent, parent);
    EXPECT_EQ(node.level, level);
    if (node.type != 1)
        return TypeName(node.type);
    EXPECT_EQ(node.data, nullptr);
    std::string text = "L[";
    for (int i = 0; node.children && i < node.count; ++i) {
        if (i)
            text += ",";
        text += Shape(*node.children[i], &node, level + 1);
    }
    return text + "]";
}

std::string ParsedShape(const std::string& body) {
    SmlDir dir;
    ParseResult r(dir.Write("S1F1 " + body + "."));
    EXPECT_EQ(r.rc, 1) << r.error;
    if (r.rc != 1 || !r.Body())
        return "(none)";
    return Shape(*r.Body(), nullptr, 0);
}

}  // namespace

TEST(SmlTree, ListsHoldTheirMembersInFileOrder) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"<U1 1>", "U1"},
        {"<L [0]>", "L[]"},
        {"<L <U1 1> <U1 2>>", "L[U1,U1]"},
        {"<L <L <U1 1>>>", "L[L[U1]]"},
        {"<L <U1 1> <L <U1 2> <U1 3>> <U1 4>>", "L[U1,L[U1,U1],U1]"},
        {"<L <L <U1 1> <U1 2>>>", "L[L[U1,U1]]"},
        {"<L <L <U1 1>> <U1 2>>", "L[L[U1],U1]"},
        {"<L <L [0]> <U1 1>>", "L[L[],U1]"},
        {"<L <U1 1> <L [0]> <L [N]> <U1 2>>", "L[U1,L[],L[],U1]"},
        {"<L <L <L [0]>> <L <L <U1 1>> <L [0]> <U1 2>>>", "L[L[L[]],L[L[U1],L[],U1]]"},
        {"<L <L <U1 1> <L <U1 2>> <U1 3>>>", "L[L[U1,L[U1],U1]]"},
    };
    for (const auto& [body, shape] : cases) {
        SCOPED_TRACE(body);
        EXPECT_EQ(ParsedShape(body), shape);
    }
}

TEST(SmlTree, ListBoundsFollowHowTheListWasGathered) {
    // An outermost list and a list of one gathered member keep 0; an inner list
    // cut out of the members gathered so far records their number.
    SmlDir dir;
    ParseResult r(dir.Write("S1F1 <L <U1 1> <L <U1 2> <U1 3>> <L <U1 4>>>."));
    ASSERT_EQ(r.rc, 1) << r.error;
    const SecsDataNode& root = *r.Body();
    EXPECT_EQ(root.minLength, 0);
    EXPECT_EQ(root.maxLength, 0);
    EXPECT_EQ(root.children[1]->minLength, 2);
    EXPECT_EQ(root.children[1]->maxLength, 2);
    EXPECT_EQ(root.children[2]->minLength, 1);

    ParseResult single(dir.Write("S1F1 <L <L <U1 1>>>."));
    ASSERT_EQ(single.rc, 1) << single.error;
    EXPECT_EQ(single.Body()->children[0]->minLength, 0);
}

TEST(SmlTree, RandomBodiesGiveTheirNaturalTree) {
    std::mt19937 random(20240507);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    // Returns the SML text and the expected shape of one item.
    std::function<std::pair<std::string, std::string>(int)> item = [&](int depth) {
        if (depth < 6 && pick(3) != 0) {
            const int members = pick(5);
            if (members == 0) {
                return std::pair<std::string, std::string>(pick(2) ? "<L [0]>" : "<L [N] TAG=e>",
                                                           "L[]");
            }
            std::string text = pick(2) ? "<L [" + std::to_string(members) + "] TAG=l" : "<L";
            std::string shape = "L[";
            for (int i = 0; i < members; ++i) {
                const auto [memberText, memberShape] = item(depth + 1);
                text += "\n  " + memberText;
                shape += (i ? "," : "") + memberShape;
            }
            return std::pair(text + ">", shape + "]");
        }
        switch (pick(4)) {
            case 0:
                return std::pair<std::string, std::string>("<U1 1 2>", "U1");
            case 1:
                return std::pair<std::string, std::string>("<A \"text\" TAG=t>", "A");
            case 2:
                return std::pair<std::string, std::string>("<F4 [N] 1.5>", "F4");
            default:
                return std::pair<std::string, std::string>("<U2 [1..4]>", "U2");
        }
    };
    for (int round = 0; round < 300; ++round) {
        const auto [text, shape] = item(0);
        SCOPED_TRACE(text);
        ASSERT_EQ(ParsedShape(text), shape);
    }
}
