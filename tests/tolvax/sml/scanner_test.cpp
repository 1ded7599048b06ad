#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <tolva/secs2/item_format.h>

#include "sml_support.h"
#include "tolvax/sml/parse_context.h"

using namespace TolvaX::Sml;

namespace {

struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

std::string Describe(const Token& token) {
    std::ostringstream out;
    switch (token.kind) {
        case TokenKind::End:
            return "END";
        case TokenKind::Failure:
            return "FAIL";
        case TokenKind::Name:
            return "NAME(" + token.text + ")";
        case TokenKind::Range:
            return "RANGE(" + token.text + ")";
        case TokenKind::ItemType:
            return "TYPE(" + std::to_string(token.type) + ")";
        case TokenKind::Integer:
            return "INT(" + std::to_string(token.integer) + ")";
        case TokenKind::Float:
            out << "FLOAT(" << token.real << ")";
            return out.str();
        case TokenKind::If:
            return "IF";
        case TokenKind::Enable:
            return "ENABLE";
        case TokenKind::Every:
            return "EVERY";
        case TokenKind::Send:
            return "SEND";
        case TokenKind::Wait:
            return "WAIT";
        case TokenKind::Tag:
            return "TAG";
        case TokenKind::EquipmentToHost:
            return "E->H";
        case TokenKind::HostToEquipment:
            return "E<-H";
        case TokenKind::LetterW:
            return "W";
        case TokenKind::LetterN:
            return "N";
        case TokenKind::Punctuation:
            return std::string(1, token.punctuation);
    }
    return "?";
}

// Everything one scan of a text gives: the tokens, what was echoed, the depth.
struct Scanned {
    std::vector<Token> tokens;
    std::vector<std::string> described;  // without the final END
    std::string echoed;
    int depth = 0;
};

Scanned ScanText(const std::string& text) {
    sml_test::SmlDir dir;
    FilePtr input(std::fopen(dir.Write(text).c_str(), "r"));
    FilePtr errors(std::tmpfile());
    ParseContext context(errors.get());
    Scanned result;
    result.tokens = Scan(input.get(), context);
    for (const Token& token : result.tokens) {
        if (token.kind != TokenKind::End)
            result.described.push_back(Describe(token));
    }
    std::rewind(errors.get());
    for (int c; (c = std::fgetc(errors.get())) != EOF;)
        result.echoed.push_back(static_cast<char>(c));
    result.depth = context.Depth();
    return result;
}

struct TokenCase {
    const char* input;
    std::vector<std::string> tokens;
};

}  // namespace

TEST(SmlScanner, TokenRulesAndTheirPriorities) {
    const std::vector<TokenCase> cases = {
        // S-F names, bare and quoted.
        {"S1F1 s1f1\n\"S1F1\"\n'S6F11'\n\"s2f41'",
         {"NAME(S1F1)", "NAME(s1f1)", "NAME(S1F1)", "NAME(S6F11)", "NAME(s2f41)"}},
        {"S1F1A S1F", {"NAME(S1F1A)", "NAME(S1F)"}},
        // Letters and words that only look like them.
        {"W w WAIT Wafer N n", {"W", "W", "WAIT", "NAME(Wafer)", "N", "N"}},
        {"L B BOOLEAN A J I1 I2 I4 U1 U2 U4 F8 F4",
         {"TYPE(1)", "TYPE(33)", "TYPE(37)", "TYPE(65)", "TYPE(69)", "TYPE(101)", "TYPE(105)",
          "TYPE(113)", "TYPE(165)", "TYPE(169)", "TYPE(177)", "TYPE(129)", "TYPE(145)"}},
        {"b i1 C2 I8 U8 Boolean l",
         {"NAME(b)", "NAME(i1)", "NAME(C2)", "NAME(I8)", "NAME(U8)", "NAME(Boolean)", "NAME(l)"}},
        {"IF if ENABLE enable EVERY every SEND send WAIT wait TAG tag",
         {"IF", "IF", "ENABLE", "ENABLE", "EVERY", "EVERY", "SEND", "SEND", "WAIT", "WAIT", "TAG",
          "TAG"}},
        {"IFX Tag1 SEND2 W1 L1 If Send",
         {"NAME(IFX)", "NAME(Tag1)", "NAME(SEND2)", "NAME(W1)", "NAME(L1)", "NAME(If)",
          "NAME(Send)"}},
        {"E->H e->h E<-H e<-h", {"E->H", "E->H", "E<-H", "E<-H"}},
        {":<>[].=()", {":", "<", ">", "[", "]", ".", "=", "(", ")"}},
        // Quoted strings: greedy within the line, either quote, no escapes.
        {"\"ab\" \"cd\"", {"NAME(ab\" \"cd)"}},
        {"<A \"a\" \"b\">", {"<", "TYPE(65)", "NAME(a\" \"b)", ">"}},
        {"'' \"x'", {"NAME(' \"x)"}},
        {"''", {"NAME()"}},
        {"\"a*b /* c\"", {"NAME(a*b /* c)"}},
        {"\"abc\nx\"", {"NAME(abc)", "NAME(x)"}},  // no closing quote on the line: skipped
        // Numbers.
        {". .5 5.", {".", "FLOAT(0.5)", "INT(5)", "."}},
        {"1..5 1.5 -1..5", {"RANGE(1..5)", "FLOAT(1.5)", "INT(-1)", ".", "FLOAT(0.5)"}},
        {"007 -2 3e4 1.2E-3", {"INT(7)", "INT(-2)", "FLOAT(30000)", "FLOAT(0.0012)"}},
        {"- e+5 E12 e12 -.5", {"FLOAT(0)", "FLOAT(0)", "NAME(E12)", "NAME(e12)", "FLOAT(-0.5)"}},
        {"0x1F 0XfF 0XG", {"INT(31)", "INT(255)", "INT(0)", "NAME(XG)"}},
        {"0xFFFFFFFF 0x1FFFFFFFE", {"INT(-1)", "INT(-2)"}},
        {"2147483647 2147483648 -2147483649",
         {"INT(2147483647)", "INT(2147483647)", "INT(-2147483648)"}},
        {"1e999 -1e999 1e-999", {"FLOAT(inf)", "FLOAT(-inf)", "FLOAT(0)"}},
        // Skipped characters and comments.
        {"_abc a/b a#b_c ~", {"NAME(abc)", "NAME(a)", "NAME(b)", "NAME(a#b_c)"}},
        {"S1F1 * note <A>\nS1F2", {"NAME(S1F1)", "NAME(S1F2)"}},
        {"S1F1*note", {"NAME(S1F1)"}},
        {"S1F1\r\nS1F2\r\n", {"NAME(S1F1)", "NAME(S1F2)"}},
        {"/* a\nb */ S1F1 /*/ S1F2 */ S1F3", {"NAME(S1F1)", "NAME(S1F3)"}},
        {"/***/ x /**/ y", {"NAME(x)", "NAME(y)"}},
        {"x /* never closed\n S1F1", {"NAME(x)"}},
        {"x * comment at the end, no line end", {"NAME(x)"}},
    };
    for (const TokenCase& c : cases) {
        SCOPED_TRACE(c.input);
        const Scanned scanned = ScanText(c.input);
        EXPECT_EQ(scanned.described, c.tokens);
        EXPECT_EQ(scanned.tokens.back().kind, TokenKind::End);
        EXPECT_EQ(scanned.echoed, "");
    }
}

TEST(SmlScanner, NulBytesAreSkippedAndEndNoToken) {
    const Scanned scanned = ScanText(std::string("a\0b \"x\0y\"", 9));
    EXPECT_EQ(scanned.described, (std::vector<std::string>{"NAME(a)", "NAME(b)", "NAME(x)"}));
}

TEST(SmlScanner, BytesAboveSevenBitsAreEchoedAndSkipped) {
    // Outside quotes; inside quotes, where the string rule stops before the byte;
    // and inside a comment, which swallows them.
    const Scanned scanned = ScanText(
        "caf\xE9 x\n\"ab\xE9\xFF"
        "cd\" * r\xE9sum\xE9\n/* \x80 */ y");
    EXPECT_EQ(scanned.described, (std::vector<std::string>{"NAME(caf)", "NAME(x)", "NAME(ab)",
                                                           "NAME(cd)", "NAME(y)"}));
    EXPECT_EQ(scanned.echoed, "\xE9\xE9\xFF");
}

TEST(SmlScanner, LinesAreCountedAcrossWhiteSpaceAndComments) {
    const Scanned scanned = ScanText("a\n\nb /*\n\n\n*/ c * note\n\"d\"\r\n\n e");
    std::vector<int> lines;
    for (const Token& token : scanned.tokens)
        lines.push_back(token.line);
    EXPECT_EQ(lines, (std::vector<int>{1, 3, 6, 7, 9, 9}));
}

TEST(SmlScanner, TypeKeywordsAreThoseOfTheFormatTable) {
    for (const SECSII::ItemFormat& format : SECSII::kItemFormats) {
        const std::string name(format.name);
        SCOPED_TRACE(name);
        const Scanned scanned = ScanText(name);
        ASSERT_EQ(scanned.tokens.size(), 2u);
        if (format.smlKeyword.empty()) {
            EXPECT_NE(scanned.tokens[0].kind, TokenKind::ItemType);
            continue;
        }
        const Scanned keyword = ScanText(std::string(format.smlKeyword));
        EXPECT_EQ(keyword.tokens[0].kind, TokenKind::ItemType);
        EXPECT_EQ(keyword.tokens[0].type, static_cast<uint32_t>(format.dataType));
    }
}

TEST(SmlScanner, EveryListKeywordRaisesTheDepth) {
    EXPECT_EQ(ScanText("L L B <L> l List").depth, 3);
}

TEST(SmlScanner, TokensLongerThanTheBufferFailButSkippedTextDoesNot) {
    const std::string fits(kTokenBufferSize - 1, 'a');
    const std::string overflows(kTokenBufferSize, 'a');

    Scanned scanned = ScanText(fits + " '" + std::string(kTokenBufferSize - 3, 'q') + "'");
    EXPECT_EQ(scanned.tokens.size(), 3u);
    EXPECT_EQ(scanned.tokens[0].text, fits);
    EXPECT_EQ(scanned.tokens[2].kind, TokenKind::End);

    for (const std::string& text :
         {overflows, "'" + std::string(kTokenBufferSize - 2, 'q') + "'",
          std::string(kTokenBufferSize, '7'), "1." + std::string(kTokenBufferSize, '5')}) {
        scanned = ScanText("x\n" + text + " y");
        ASSERT_EQ(scanned.tokens.size(), 2u);
        EXPECT_EQ(scanned.tokens[1].kind, TokenKind::Failure);
        EXPECT_EQ(scanned.tokens[1].line, 2);
        EXPECT_EQ(scanned.echoed, "Token buffer overflow");
    }

    scanned = ScanText(std::string(1000, ' ') + "x * " + std::string(1000, '-') + "\n" + "/*" +
                       std::string(1000, '*') + "*/ y");
    EXPECT_EQ(scanned.described, (std::vector<std::string>{"NAME(x)", "NAME(y)"}));
}
