#include "cli/output.h"

#include "cli/script.h"
#include "cli/sml_text.h"

namespace TolvaCli {

std::string JsonString(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += c;
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte < 0x20 || byte >= 0x7F) {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

Printer::Printer(bool json, std::string prefix)
    : json_(json), prefix_(std::move(prefix)), start_(std::chrono::steady_clock::now()) {}

Printer::~Printer() {
    if (transcript_)
        std::fclose(transcript_);
}

bool Printer::OpenTranscript(const std::string& path) {
    transcript_ = std::fopen(path.c_str(), "ae");
    return transcript_ != nullptr;
}

std::string Printer::Head(std::string_view event) const {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", elapsed);
    std::string head = "{\"time\":\"" + TimeText() + "\",\"elapsed\":" + seconds;
    if (!prefix_.empty())
        head += ",\"side\":" + JsonString(prefix_);
    head += ",\"event\":" + JsonString(event);
    return head;
}

void Printer::Emit(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    if (transcript_) {
        std::fwrite(text.data(), 1, text.size(), transcript_);
        std::fflush(transcript_);
    }
}

void Printer::Message(const PrintedMessage& m) {
    if (quiet_)
        return;
    std::string text;
    if (json_) {
        std::string sml;
        const bool whole =
            m.body == nullptr || BodyToSml(m.body, m.bodyLength, SmlLayout::OneLine, sml);
        text = Head(m.direction) + ",\"stream\":" + std::to_string(m.stream) +
               ",\"function\":" + std::to_string(m.function) +
               ",\"wbit\":" + (m.wbit ? "true" : "false") +
               ",\"system_bytes\":" + std::to_string(m.systemBytes) +
               ",\"device_id\":" + std::to_string(m.deviceId) + ",\"name\":" + JsonString(m.name) +
               ",\"sml\":" + JsonString(sml) + ",\"well_formed\":" + (whole ? "true" : "false") +
               "}\n";
    } else {
        char head[96];
        std::snprintf(head, sizeof head, "%s %s S%uF%u%s  system bytes %u", TimeText().c_str(),
                      m.direction == "recv" ? "<-" : "->", m.stream, m.function, m.wbit ? " W" : "",
                      m.systemBytes);
        text = prefix_.empty() ? std::string() : "[" + prefix_ + "] ";
        text += head;
        if (!m.name.empty()) {
            text += "  ";
            text += m.name;
        }
        text += '\n';
        if (m.body != nullptr && m.bodyLength > 0) {
            std::string sml;
            BodyToSml(m.body, m.bodyLength, SmlLayout::Indented, sml);
            // Under the head line, two spaces in.
            size_t line = 0;
            while (line < sml.size()) {
                const size_t end = sml.find('\n', line);
                text += "  ";
                text.append(sml, line, end == std::string::npos ? std::string::npos : end - line);
                text += '\n';
                if (end == std::string::npos)
                    break;
                line = end + 1;
            }
        }
    }
    Emit(text);
}

void Printer::Event(std::string_view event, std::string_view detail, std::string_view fields) {
    std::string text;
    if (json_) {
        text = Head(event);
        if (!detail.empty())
            text += ",\"detail\":" + JsonString(detail);
        text.append(fields);
        text += "}\n";
    } else {
        text = prefix_.empty() ? std::string() : "[" + prefix_ + "] ";
        text += TimeText() + " " + std::string(detail.empty() ? event : detail) + "\n";
    }
    Emit(text);
}

void Printer::Error(std::string_view text) {
    std::string line = "tolva: ";
    if (!prefix_.empty())
        line += "[" + prefix_ + "] ";
    line.append(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    if (transcript_) {
        std::fwrite(line.data(), 1, line.size(), transcript_);
        std::fflush(transcript_);
    }
}

}  // namespace TolvaCli
