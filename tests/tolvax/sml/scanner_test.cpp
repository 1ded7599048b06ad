/*
 * Tests the SML scanner and integer reading from the outside. Each input is written to a file
 * under a temporary directory and passed to Scan along with a ParseContext whose error stream is a
 * tmpfile. The tokens are rendered as short strings and compared with expected lists, while the
 * error stream's text, the token lines and the context's depth are checked separately. The last
 * test feeds literals to ReadInteger and checks what IntegerBits accepts for each element size and
 * signedness.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <tolva/secs2/item_format.h>

#include "sml_support.h"
#include "tolvax/sml/parse_context.h"

using namespace TolvaX::Sml;

namespace {

// Deleter that lets unique_ptr own a FILE; unique_ptr only calls it for a non-null handle, so a
// failed fopen or tmpfile is never passed to fclose.
struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

// Renders one token as a compact string so that whole scans compare as text. Names and ranges show
// their text, and item types show their numeric type field. Integers show their sign and
// magnitude, or "too large" when the value did not fit. Arrow kinds show the arrow, and
// punctuation shows its character. "?" is reached only for a kind outside the listed enumerators.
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
            if (token.integer.tooLarge)
                return "INT(too large)";
            return std::string("INT(") + (token.integer.negative ? "-" : "") +
                   std::to_string(token.integer.magnitude) + ")";
        case TokenKind::Float:
            // Default stream formatting uses six significant digits, so 3e4 prints as 30000,
            // 1.2E-3 as 0.0012 and an overflowing 1e999 as inf.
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
    // Everything the scanner wrote to the context's error stream during this scan.
    std::string echoed;
    // The context's Depth() after the scan has finished.
    int depth = 0;
};

// Scans text end to end and gathers all its results. The error stream must be rewound before
// reading, because its position sits at the end of what was written, and without the rewind echoed
// would always be empty.
Scanned ScanText(const std::string& text) {
    sml_test::SmlDir dir;
    FilePtr input(std::fopen(dir.Write(text).c_str(), "r"));
    FilePtr errors(std::tmpfile());
    ParseContext context(errors.get());
    Scanned result;
    // The returned vector ends with End normally, but with Failure when a token overflows, in
    // which case nothing after it is scanned.
    result.tokens = Scan(input.get(), context);
    for (const Token& token : result.tokens) {
        if (token.kind != TokenKind::End)
            result.described.push_back(Describe(token));
    }
    std::rewind(errors.get());
    for (int c; (c = std::fgetc(errors.get())) != EOF;)
        result.echoed.push_back(static_cast<char>(c));
    // Depth is read only after Scan returns, so it reflects every list keyword met in the whole
    // text.
    result.depth = context.Depth();
    return result;
}

// One input text and the described tokens expected from it, excluding the final END.
struct TokenCase {
    const char* input;
    std::vector<std::string> tokens;
};

}  // namespace

// Each case must scan to exactly its listed tokens, end with End and echo nothing to the error
// stream.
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
        // Quoted strings: either quote opens or closes, no escapes. A quote ends
        // the string when what may follow a name or a value comes next (after
        // blanks): the line end, a comment, < > . : ( =, TAG =, W . or W <,
        // E->H, E<-H. Any other quote is text, except the line's last quote.
        {"<L <A \"MDLN\"> <A \"REV\">>",
         {"<", "TYPE(1)", "<", "TYPE(65)", "NAME(MDLN)", ">", "<", "TYPE(65)", "NAME(REV)", ">",
          ">"}},
        {"<A \"say \"hi\" now\">", {"<", "TYPE(65)", "NAME(say \"hi\" now)", ">"}},
        {"<A \"He said \"no\">", {"<", "TYPE(65)", "NAME(He said \"no)", ">"}},
        {"<A 'it's'> <A 'say \"hi\"'>",
         {"<", "TYPE(65)", "NAME(it's)", ">", "<", "TYPE(65)", "NAME(say \"hi\")", ">"}},
        {"<A \"x\" TAG=T> <A \"y\"\ttag = U>",
         {"<", "TYPE(65)", "NAME(x)", "TAG", "=", "NAME(T)", ">", "<", "TYPE(65)", "NAME(y)", "TAG",
          "=", "NAME(U)", ">"}},
        {"'Are you there' : \"S1F1\" W. \"S1F2\"w<",
         {"NAME(Are you there)", ":", "NAME(S1F1)", "W", ".", "NAME(S1F2)", "W", "<"}},
        {"\"a\" E->H. \"b\"e<-h.", {"NAME(a)", "E->H", ".", "NAME(b)", "E<-H", "."}},
        {"IF \"t 1\" (\"tag 1\" = <U1 [1] 1>) \"r 1\".",
         {"IF", "NAME(t 1)", "(", "NAME(tag 1)", "=", "<", "TYPE(165)", "[", "INT(1)", "]",
          "INT(1)", ">", ")", "NAME(r 1)", "."}},
        {"\"a\" * it's a \"note\"\n\"b\" /* \"c\" */ \"d\"", {"NAME(a)", "NAME(b)", "NAME(d)"}},
        {"\"a\"\r\n\"b\"", {"NAME(a)", "NAME(b)"}},
        // A word after a quote does not end the string: W only before . or <.
        {"\"S1F1\" Wafer \"x\" Tag=\"y\"", {"NAME(S1F1\" Wafer \"x\" Tag=\"y)"}},
        // Else the last quote of the line ends it.
        {"IF \"x y\" Reply.", {"IF", "NAME(x y)", "NAME(Reply)", "."}},
        {"\"a\" x \"b\" y", {"NAME(a\" x \"b)", "NAME(y)"}},
        {"\"ab\" \"cd\"", {"NAME(ab\" \"cd)"}},
        {"<A \"a\" \"b\">", {"<", "TYPE(65)", "NAME(a\" \"b)", ">"}},
        {"'' \"x'", {"NAME(' \"x)"}},
        {"''", {"NAME()"}},
        {"\"a*b /* c\"", {"NAME(a*b /* c)"}},
        {"<A \"x\"", {"<", "TYPE(65)", "NAME(x)"}},  // the input's last line, without a line end
        {"\"abc\nx\"", {"NAME(abc)", "NAME(x)"}},    // no closing quote on the line: skipped
        {"\"S1F1\" \"S1F2\"", {"NAME(S1F1\" \"S1F2)"}},
        // Numbers.
        {". .5 5.", {".", "FLOAT(0.5)", "INT(5)", "."}},
        {"1..5 1.5 -1..5", {"RANGE(1..5)", "FLOAT(1.5)", "INT(-1)", ".", "FLOAT(0.5)"}},
        {"007 -2 3e4 1.2E-3", {"INT(7)", "INT(-2)", "FLOAT(30000)", "FLOAT(0.0012)"}},
        {"- e+5 E12 e12 -.5", {"FLOAT(0)", "FLOAT(0)", "NAME(E12)", "NAME(e12)", "FLOAT(-0.5)"}},
        {"0x1F 0XfF 0XG", {"INT(31)", "INT(255)", "INT(0)", "NAME(XG)"}},
        // Integers keep their value up to 64 bits.
        {"0xFFFFFFFF 0x1FFFFFFFE 0xffffffffffffffff 0x10000000000000000",
         {"INT(4294967295)", "INT(8589934590)", "INT(18446744073709551615)", "INT(too large)"}},
        {"2147483647 2147483648 -2147483649 -9223372036854775808",
         {"INT(2147483647)", "INT(2147483648)", "INT(-2147483649)", "INT(-9223372036854775808)"}},
        {"18446744073709551615 18446744073709551616 -18446744073709551616 -0",
         {"INT(18446744073709551615)", "INT(too large)", "INT(too large)", "INT(-0)"}},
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
    // SCOPED_TRACE prints the input text with any failed expectation inside the loop.
    for (const TokenCase& c : cases) {
        SCOPED_TRACE(c.input);
        const Scanned scanned = ScanText(c.input);
        EXPECT_EQ(scanned.described, c.tokens);
        // back() needs a non-empty vector; every case here yields at least the End token.
        EXPECT_EQ(scanned.tokens.back().kind, TokenKind::End);
        EXPECT_EQ(scanned.echoed, "");
    }
}

TEST(SmlScanner, NulBytesAreSkippedAndEndNoToken) {
    // The explicit length of 9 keeps the embedded NUL bytes, which constructing from a plain C
    // string would cut off at the first NUL. The NUL splits a from b, and the quoted text yields
    // only x.
    const Scanned scanned = ScanText(std::string("a\0b \"x\0y\"", 9));
    EXPECT_EQ(scanned.described, (std::vector<std::string>{"NAME(a)", "NAME(b)", "NAME(x)"}));
}

// The literals are split after \xFF and \xB0 because a hex escape would otherwise also consume the
// hex digits c, d and C that follow.
TEST(SmlScanner, BytesAboveSevenBitsAreEchoedAndSkippedOutsideStrings) {
    // Outside quotes they are echoed; a comment swallows them; a string keeps
    // them as they are, Latin-1 and UTF-8 alike.
    const Scanned scanned = ScanText(
        "caf\xE9 x\n\"ab\xE9\xFF"
        "cd\" * r\xE9sum\xE9\n/* \x80 */ y <A \"\xC2\xB0"
        "C\"> '\xB0'");
    EXPECT_EQ(scanned.described, (std::vector<std::string>{"NAME(caf)", "NAME(x)",
                                                           "NAME(ab\xE9\xFF"
                                                           "cd)",
                                                           "NAME(y)", "<", "TYPE(65)",
                                                           "NAME(\xC2\xB0"
                                                           "C)",
                                                           ">", "NAME(\xB0)"}));
    // Only the \xE9 of "caf\xE9" lies outside both strings and comments, so it is the single byte
    // echoed; the bytes in the strings, the line comment and the block comment are not.
    EXPECT_EQ(scanned.echoed, "\xE9");
}

TEST(SmlScanner, LinesAreCountedAcrossWhiteSpaceAndComments) {
    const Scanned scanned = ScanText("a\n\nb /*\n\n\n*/ c * note\n\"d\"\r\n\n e");
    std::vector<int> lines;
    for (const Token& token : scanned.tokens)
        lines.push_back(token.line);
    EXPECT_EQ(lines, (std::vector<int>{1, 3, 6, 7, 9, 9}));
}

TEST(SmlScanner, TypeKeywordsAreThoseOfTheFormatTable) {
    // Every format name scanned alone gives one token plus End. A format without an SML keyword
    // must not scan as a type, while one with a keyword must give ItemType carrying its dataType.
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
    // Only the three upper-case L keywords, including the one inside <L>, count; l and List scan
    // as names, and B is a type that adds no depth.
    EXPECT_EQ(ScanText("L L B <L> l List").depth, 3);
}

TEST(SmlScanner, TokensLongerThanTheBufferFailButSkippedTextDoesNot) {
    // A token of kTokenBufferSize - 1 characters still fits, but one of kTokenBufferSize
    // characters fails; a quoted string counts its two quotes toward this length.
    const std::string fits(kTokenBufferSize - 1, 'a');
    const std::string overflows(kTokenBufferSize, 'a');

    // The quoted string is kTokenBufferSize - 3 characters plus two quotes, so it just fits,
    // giving three tokens: the name, the string and End.
    Scanned scanned = ScanText(fits + " '" + std::string(kTokenBufferSize - 3, 'q') + "'");
    EXPECT_EQ(scanned.tokens.size(), 3u);
    EXPECT_EQ(scanned.tokens[0].text, fits);
    EXPECT_EQ(scanned.tokens[2].kind, TokenKind::End);

    // Four overflowing forms, each kTokenBufferSize long or longer: a name, a quoted string, an
    // integer and a float.
    for (const std::string& text :
         {overflows, "'" + std::string(kTokenBufferSize - 2, 'q') + "'",
          std::string(kTokenBufferSize, '7'), "1." + std::string(kTokenBufferSize, '5')}) {
        scanned = ScanText("x\n" + text + " y");
        ASSERT_EQ(scanned.tokens.size(), 2u);
        EXPECT_EQ(scanned.tokens[1].kind, TokenKind::Failure);
        EXPECT_EQ(scanned.tokens[1].line, 2);
        EXPECT_EQ(scanned.echoed, "Line #2: Token buffer overflow.");
    }

    // A string is as long as its text and quotes, wherever its line goes on;
    // one that runs over fails on the line it began, before its end is seen.
    scanned = ScanText("<A \"" + std::string(kTokenBufferSize - 3, 'q') + "\"> \"" +
                       std::string(1000, 'r') + "\"");
    // The tokens are <, A, the fitting string, > and the Failure raised by the 1002-character
    // string that follows.
    ASSERT_EQ(scanned.tokens.size(), 5u);
    EXPECT_EQ(scanned.tokens[2].text.size(), static_cast<size_t>(kTokenBufferSize - 3));
    EXPECT_EQ(scanned.tokens[4].kind, TokenKind::Failure);
    EXPECT_EQ(scanned.echoed, "Line #1: Token buffer overflow.");
    scanned = ScanText("\n\n'" + std::string(200, 'q') + "' \"");
    ASSERT_EQ(scanned.tokens.size(), 1u);
    EXPECT_EQ(scanned.tokens[0].kind, TokenKind::Failure);
    EXPECT_EQ(scanned.tokens[0].line, 3);
    EXPECT_EQ(scanned.echoed, "Line #3: Token buffer overflow.");

    // The 1000 blanks, the line comment and the long block comment are skipped without being
    // buffered, so they never overflow.
    scanned = ScanText(std::string(1000, ' ') + "x * " + std::string(1000, '-') + "\n" + "/*" +
                       std::string(1000, '*') + "*/ y");
    EXPECT_EQ(scanned.described, (std::vector<std::string>{"NAME(x)", "NAME(y)"}));
}

// ReadInteger keeps the literal's line, and IntegerBits reports whether the value fits an element
// of the given byte size and signedness. When it fits, IntegerBits writes the two's-complement bit
// pattern, so -1 in two signed bytes gives 0xFFFF.
TEST(SmlValues, IntegerElementsOfEverySizeHoldExactlyWhatFits) {
    struct Case {
        const char* text;
        size_t size;
        bool isSigned;
        bool fits;
        uint64_t bits;
    };
    // A decimal literal must lie within the signed or unsigned range, so 128 fails in one signed
    // byte. A hex literal is taken as a raw bit pattern, so 0xFF fits one signed byte and
    // 0x80000000 fits four. Leading hex zeros and -0 in an unsigned byte are accepted.
    const std::vector<Case> cases = {
        {"18446744073709551615", 8, false, true, 0xFFFFFFFFFFFFFFFF},
        {"18446744073709551615", 8, true, false, 0},
        {"18446744073709551616", 8, false, false, 0},
        {"0xFFFFFFFFFFFFFFFF", 8, true, true, 0xFFFFFFFFFFFFFFFF},
        {"0x00000000000000000000001", 8, false, true, 1},
        {"0x1FFFFFFFFFFFFFFFF", 8, false, false, 0},
        {"9223372036854775807", 8, true, true, 0x7FFFFFFFFFFFFFFF},
        {"9223372036854775808", 8, true, false, 0},
        {"-9223372036854775808", 8, true, true, 0x8000000000000000},
        {"-9223372036854775809", 8, true, false, 0},
        {"-1", 8, true, true, 0xFFFFFFFFFFFFFFFF},
        {"-1", 8, false, false, 0},
        {"-0", 1, false, true, 0},
        {"4294967295", 4, false, true, 0xFFFFFFFF},
        {"4294967296", 4, false, false, 0},
        {"-2147483648", 4, true, true, 0x80000000},
        {"0x80000000", 4, true, true, 0x80000000},
        {"-1", 2, true, true, 0xFFFF},
        {"255", 1, false, true, 0xFF},
        {"256", 1, false, false, 0},
        {"-128", 1, true, true, 0x80},
        {"128", 1, true, false, 0},
        {"0xFF", 1, true, true, 0xFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(c.size) +
                     (c.isSigned ? " signed" : " unsigned"));
        // The third argument is the line number, and 4 is checked on the next line.
        const IntegerValue value = ReadInteger(c.text, std::strlen(c.text), 4);
        EXPECT_EQ(value.line, 4);
        uint64_t bits = 0;
        EXPECT_EQ(IntegerBits(value, c.size, c.isSigned, bits), c.fits);
        // bits is compared only when the value fits, because nothing is expected of it otherwise.
        if (c.fits) {
            EXPECT_EQ(bits, c.bits);
        }
    }
}
