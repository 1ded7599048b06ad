// What the program prints: one block of text per message or link event, or
// with --json one JSON object a line. Lines may be copied to a transcript
// file as well.
#pragma once

#include <tolva/tolva.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace TolvaCli {

// A message as printed.
struct PrintedMessage {
    std::string_view direction;  // "recv" or "send"
    uint32_t stream = 0;
    uint32_t function = 0;
    bool wbit = false;
    uint32_t systemBytes = 0;
    uint32_t deviceId = 0;
    std::string_view name;  // the format it matched or was built from; may be empty
    const uint8_t* body = nullptr;
    uint32_t bodyLength = 0;
};

class Printer {
  public:
    Printer(bool json, std::string prefix = {});
    ~Printer();
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;

    // Copies every line into the file too; false when it cannot be opened.
    bool OpenTranscript(const std::string& path);
    void Quiet(bool quiet) { quiet_ = quiet; }

    void Message(const PrintedMessage& message);
    // A link event: "listening", "connected", "disconnected", "retry",
    // "timeout", "separated", "note". detail is free text, fields is
    // extra JSON members (",\"port\":5000") for --json.
    void Event(std::string_view event, std::string_view detail, std::string_view fields = {});
    // To stderr (and the transcript), in either mode.
    void Error(std::string_view text);

  private:
    void Emit(const std::string& text);
    std::string Head(std::string_view event) const;

    const bool json_;
    const std::string prefix_;
    bool quiet_ = false;
    std::FILE* transcript_ = nullptr;
    const std::chrono::steady_clock::time_point start_;
};

// The text as a JSON string (quotes included). Bytes from 0x80 up are taken
// as ISO-8859-1 characters.
std::string JsonString(std::string_view text);

}  // namespace TolvaCli
