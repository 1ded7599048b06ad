// The scanner of one parse, as the grammar pulls tokens from it.
#pragma once

#include <cstdio>

#include "grammar.hpp"
#include "tolvax/sml/parse_context.h"

namespace TolvaX::Sml {

class Scanner {
  public:
    // Reads input and echoes bytes that belong to no token to the context's
    // error output. Throws std::bad_alloc when it cannot be made.
    Scanner(std::FILE* input, ParseContext& context);
    ~Scanner();
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // The next token and its value; TOK_SML_error after a failure reported to
    // the context (token buffer overflow, read error, no memory).
    int Next(SML_STYPE* value);

  private:
    ParseContext& context_;
    void* scanner_ = nullptr;
};

}  // namespace TolvaX::Sml
