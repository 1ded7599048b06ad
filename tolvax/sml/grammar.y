/* SML grammar. Bottom-up: the members of a list reduce before the list itself,
 * and the tree under construction depends on that order (see ParseContext). */
%require "3.8"
%define api.pure full
%define api.prefix {sml_}
%define api.token.prefix {TOK_}
%lex-param {TolvaX::Sml::Scanner* scanner}
%parse-param {TolvaX::Sml::Scanner* scanner} {TolvaX::Sml::ParseContext* context}

%code requires {
#include <cstdint>

#include "tolvax/sml/parse_context.h"
namespace TolvaX::Sml {
class Scanner;
}
}

%code provides {
int sml_lex(SML_STYPE* value, TolvaX::Sml::Scanner* scanner);
void sml_error(TolvaX::Sml::Scanner* scanner, TolvaX::Sml::ParseContext* context,
               const char* message);
}

%code {
#include <string>

/* The parser's stacks hold a fixed number of entries and never grow: nesting
   deeper than that is reported like any other syntax error. */
#define YYINITDEPTH TolvaX::Sml::kParserStackSize
#define YYMAXDEPTH TolvaX::Sml::kParserStackSize

namespace {

using TolvaX::Sml::IntegerValue;
using TolvaX::Sml::ItemSize;
using TolvaX::Sml::ParseContext;

std::string Take(ParseContext* context, int32_t slot) { return context->Texts().Take(slot); }

bool MessageDefinition(ParseContext* context, int32_t name, int32_t sfName, bool wbit) {
    const std::string text = Take(context, name);
    return context->Message(text, sfName < 0 ? text : Take(context, sfName), wbit);
}

bool List(ParseContext* context, uint32_t type, bool variable, int32_t tag) {
    return context->ListItem(type, variable, tag < 0 ? std::string() : Take(context, tag));
}

bool Data(ParseContext* context, uint32_t type, ItemSize size, int32_t tag) {
    return context->DataItem(type, size, tag < 0 ? std::string() : Take(context, tag));
}

ItemSize Sized(const IntegerValue& integer) { return {ItemSize::Form::Integer, integer, {}}; }
ItemSize Variable() { return {ItemSize::Form::Variable, {}, {}}; }
ItemSize Ranged(ParseContext* context, int32_t range) {
    return {ItemSize::Form::Range, {}, Take(context, range)};
}

}  // namespace
}

%union {
    TolvaX::Sml::IntegerValue integer;
    double real;
    uint32_t type;
    int32_t text; /* slot in the context's text pool */
}

%token <text> NAME RANGE
%token <type> ITEM_TYPE
%token <integer> INTEGER
%token <real> FLOAT
%token IF ENABLE EVERY SEND WAIT TAG E_TO_H E_FROM_H W N

%%

file
    : messages
    | messages actions
    | messages if_rules
    | messages actions if_rules
    | messages if_rules actions
    ;

messages
    : message
    | messages message
    ;

/* A body is one item, the root of the message's data. */
message
    : NAME '.'                      { if (!MessageDefinition(context, $1, -1, false)) YYABORT; }
    | NAME item '.'                 { if (!MessageDefinition(context, $1, -1, false)) YYABORT; }
    | NAME W '.'                    { if (!MessageDefinition(context, $1, -1, true)) YYABORT; }
    | NAME W item '.'               { if (!MessageDefinition(context, $1, -1, true)) YYABORT; }
    | NAME ':' NAME '.'             { if (!MessageDefinition(context, $1, $3, false)) YYABORT; }
    | NAME ':' NAME item '.'        { if (!MessageDefinition(context, $1, $3, false)) YYABORT; }
    | NAME ':' NAME W '.'           { if (!MessageDefinition(context, $1, $3, true)) YYABORT; }
    | NAME ':' NAME W item '.'      { if (!MessageDefinition(context, $1, $3, true)) YYABORT; }
    ;

body
    : item
    | body item
    ;

item
    : list_item
    | data_item
    ;

list_item
    : '<' ITEM_TYPE body '>'
        { if (!List(context, $2, false, -1)) YYABORT; }
    | '<' ITEM_TYPE '[' INTEGER ']' body '>'
        { if (!List(context, $2, false, -1)) YYABORT; }
    | '<' ITEM_TYPE '[' N ']' body '>'
        { if (!List(context, $2, true, -1)) YYABORT; }
    | '<' ITEM_TYPE TAG '=' NAME body '>'
        { if (!List(context, $2, false, $5)) YYABORT; }
    | '<' ITEM_TYPE '[' INTEGER ']' TAG '=' NAME body '>'
        { if (!List(context, $2, false, $8)) YYABORT; }
    | '<' ITEM_TYPE '[' N ']' TAG '=' NAME body '>'
        { if (!List(context, $2, true, $8)) YYABORT; }
    ;

data_item
    : '<' ITEM_TYPE values '>'
        { if (!Data(context, $2, {}, -1)) YYABORT; }
    | '<' ITEM_TYPE values TAG '=' NAME '>'
        { if (!Data(context, $2, {}, $6)) YYABORT; }
    | '<' ITEM_TYPE '[' INTEGER ']' '>'
        { if (!Data(context, $2, Sized($4), -1)) YYABORT; }
    | '<' ITEM_TYPE '[' INTEGER ']' TAG '=' NAME '>'
        { if (!Data(context, $2, Sized($4), $8)) YYABORT; }
    | '<' ITEM_TYPE '[' INTEGER ']' values '>'
        { if (!Data(context, $2, Sized($4), -1)) YYABORT; }
    | '<' ITEM_TYPE '[' INTEGER ']' values TAG '=' NAME '>'
        { if (!Data(context, $2, Sized($4), $9)) YYABORT; }
    | '<' ITEM_TYPE '[' N ']' '>'
        { if (!Data(context, $2, Variable(), -1)) YYABORT; }
    | '<' ITEM_TYPE '[' N ']' TAG '=' NAME '>'
        { if (!Data(context, $2, Variable(), $8)) YYABORT; }
    | '<' ITEM_TYPE '[' N ']' values '>'
        { if (!Data(context, $2, Variable(), -1)) YYABORT; }
    | '<' ITEM_TYPE '[' N ']' values TAG '=' NAME '>'
        { if (!Data(context, $2, Variable(), $9)) YYABORT; }
    | '<' ITEM_TYPE '[' RANGE ']' '>'
        { if (!Data(context, $2, Ranged(context, $4), -1)) YYABORT; }
    | '<' ITEM_TYPE '[' RANGE ']' TAG '=' NAME '>'
        { if (!Data(context, $2, Ranged(context, $4), $8)) YYABORT; }
    | '<' ITEM_TYPE '[' RANGE ']' values '>'
        { if (!Data(context, $2, Ranged(context, $4), -1)) YYABORT; }
    | '<' ITEM_TYPE '[' RANGE ']' values TAG '=' NAME '>'
        { if (!Data(context, $2, Ranged(context, $4), $9)) YYABORT; }
    ;

values
    : NAME          { context->SetString(Take(context, $1)); }
    | integers
    | floats
    ;

integers
    : INTEGER           { context->AddInteger($1); }
    | integers INTEGER  { context->AddInteger($2); }
    ;

floats
    : FLOAT             { context->AddFloat($1); }
    | floats FLOAT      { context->AddFloat($2); }
    ;

actions
    : action
    | actions action
    ;

action
    : NAME E_TO_H '.'               { context->Direction(Take(context, $1), SML_DIRECTION_E_TO_H); }
    | NAME E_FROM_H '.'             { context->Direction(Take(context, $1), SML_DIRECTION_E_FROM_H); }
    | ENABLE NAME '.'               { context->Enable(Take(context, $2)); }
    | EVERY INTEGER SEND NAME '.'   { if (!context->Every($2, Take(context, $4))) YYABORT; }
    ;

if_rules
    : if_rule
    | if_rules if_rule
    ;

if_rule
    : IF NAME NAME '.'
        {
            const std::string trigger = Take(context, $2);
            if (!context->IfRule(trigger, Take(context, $3))) YYABORT;
        }
    | IF NAME '(' NAME '=' '<' ITEM_TYPE '[' INTEGER ']' values '>' ')' NAME '.'
        {
            const std::string trigger = Take(context, $2);
            const std::string tag = Take(context, $4);
            if (!context->IfRule(trigger, tag, $7, $9, Take(context, $14))) YYABORT;
        }
    ;

%%

void sml_error(TolvaX::Sml::Scanner*, TolvaX::Sml::ParseContext* context, const char*) {
    context->ReportSyntaxError();
}
