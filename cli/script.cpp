#include "cli/script.h"

#include <tolva/platform/automation.h>
#include <tolva/platform/time.h>
#include <tolva/secs2/item_format.h>
#include <tolva/smlparser.h>
#include <tolva/tolvax/tolvax.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

namespace TolvaCli {

namespace {

std::string NewNick() {
    static std::atomic<unsigned> counter{0};
    return "tolva-cli@" + std::to_string(counter.fetch_add(1));
}

std::string_view FormatLayerError(long code) {
    switch (code) {
        case TolvaX::StrNumSetValIllegal:
            return "a stream number above 127";
        case TolvaX::FuncNumSetValIllegal:
            return "a function number above 255";
        case TolvaX::InternalError:
            return "out of memory";
        default:
            return "cannot be loaded";
    }
}

// The parser's records, released with the parser's functions.
struct Parsed {
    MsgScript** messages = nullptr;
    int messageCount = 0;
    ScriptEntry** entries = nullptr;
    int entryCount = 0;
    ~Parsed() {
        if (messages)
            SMLParser_FreeMsgList(messages, messageCount);
        if (entries)
            SMLParser_FreeScriptList(entries, entryCount);
    }
};

// A temporary file that removes itself.
class TempFile {
  public:
    explicit TempFile(const std::string& text) {
        std::error_code ec;
        const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
        std::random_device random;
        for (int attempt = 0; attempt < 16 && path_.empty(); ++attempt) {
            char name[40];
            std::snprintf(name, sizeof name, "tolva-%08x%08x.sml", random(), random());
            const std::string path = (dir / name).string();
            if (std::FILE* file = std::fopen(path.c_str(), "wxe")) {
                const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
                if (std::fclose(file) == 0 && written)
                    path_ = path;
                else
                    std::remove(path.c_str());
            }
        }
    }
    ~TempFile() {
        if (!path_.empty())
            std::remove(path_.c_str());
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

std::string NodeName(const char* field) {
    return std::string(field, strnlen(field, SML_NAME_SIZE));
}

}  // namespace

std::string TimeText() {
    const Tolva::Platform::LocalTime t = Tolva::Platform::GetLocalTime();
    char text[32];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u.%03u", t.hour, t.minute, t.second,
                  t.millisecond);
    return text;
}

std::string Script::LocateError(const std::string& path, const std::string& parserText) {
    std::string text = parserText;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    const size_t at = text.find("Line #");
    if (at == std::string::npos)
        return path + ": " + (text.empty() ? std::string("syntax error") : text);
    const size_t colon = text.find(':', at);
    const std::string line = text.substr(at + 6, colon == std::string::npos ? 0 : colon - at - 6);
    std::string rest = colon == std::string::npos ? text : text.substr(colon + 1);
    while (!rest.empty() && rest.front() == ' ')
        rest.erase(rest.begin());
    return path + ":" + line + ": " + rest;
}

std::unique_ptr<Script> Script::Load(const std::string& path, std::string& error) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        error = path + ": no such file";
        return nullptr;
    }
    if (std::filesystem::is_directory(path, ec)) {
        error = path + ": is a directory";
        return nullptr;
    }
    std::unique_ptr<Script> script(new Script());
    script->path_ = path;
    script->nick_ = NewNick();
    if (!script->ReadStatements(error))
        return nullptr;
    TolvaX::CTolvaX& x = TolvaX::CTolvaX::Instance();
    long code = x.NewMsgFmtClt(script->nick(), path.c_str());
    if (code == 0) {
        script->formats_ = true;
        code = x.NewTagClt(script->nick(), path.c_str());
        script->tags_ = code == 0;
    }
    if (code != 0) {
        const std::string parserText = x.GetLastLoadError();
        error = code == TolvaX::ParsingError && !parserText.empty()
                    ? LocateError(path, parserText)
                    : path + ": " + std::string(FormatLayerError(code)) + " (code " +
                          std::to_string(code) + ")";
        return nullptr;
    }
    return script;
}

std::unique_ptr<Script> Script::FromText(const std::string& text, const std::string& shownAs,
                                         std::string& error) {
    std::string file = text;
    while (!file.empty() && (file.back() == ' ' || file.back() == '\n' || file.back() == '\t'))
        file.pop_back();
    if (file.empty() || file.back() != '.')
        file += " .";
    file += '\n';
    TempFile temp(file);
    if (temp.path().empty()) {
        error = "cannot write a temporary file for the message";
        return nullptr;
    }
    std::unique_ptr<Script> script = Load(temp.path(), error);
    if (!script) {
        // The temporary name means nothing to the user.
        const size_t at = error.find(temp.path());
        if (at != std::string::npos)
            error.replace(at, temp.path().size(), shownAs);
        return nullptr;
    }
    script->path_ = shownAs;
    if (script->messages_.size() != 1) {
        error = shownAs + ": one message expected";
        return nullptr;
    }
    return script;
}

bool Script::ReadStatements(std::string& error) {
    char errorText[1025] = {};
    Parsed parsed;
    const int result =
        SMLParser_AllocMsgScriptList(path_.c_str(), errorText, sizeof errorText, &parsed.messages,
                                     &parsed.messageCount, &parsed.entries, &parsed.entryCount);
    if (result == SML_PARSE_CANNOT_OPEN) {
        error = path_ + ": cannot be read";
        return false;
    }
    if (result != SML_PARSE_OK) {
        error = LocateError(path_, errorText);
        return false;
    }
    for (int i = 0; i < parsed.messageCount; ++i) {
        const MsgScript& m = *parsed.messages[i];
        MessageDef def;
        def.name = NodeName(m.name);
        def.stream = m.stream;
        def.function = m.function;
        def.wbit = m.wbit != 0;
        def.direction = m.direction;
        for (uint32_t r = 0; r < m.ifRuleCount; ++r) {
            const MsgIfRule& rule = m.ifRules[r];
            Rule out;
            out.reply = NodeName(rule.replyName);
            if (const SecsDataNode* c = rule.condition) {
                out.conditional = true;
                out.tag = NodeName(c->tagName);
                out.type = c->type;
                out.count = c->count;
                const SECSII::ItemFormat* format = SECSII::FindDataType(c->type);
                if (format && format->kind != SECSII::ValueKind::List && c->data && c->count > 0) {
                    const size_t size = format->elementSize;
                    out.value.assign(c->data, c->data + size * static_cast<size_t>(c->count));
                    // The parser keeps elements most significant byte first.
                    if constexpr (std::endian::native == std::endian::little) {
                        for (size_t e = 0; e + size <= out.value.size(); e += size)
                            std::reverse(out.value.begin() + static_cast<long>(e),
                                         out.value.begin() + static_cast<long>(e + size));
                    }
                }
            }
            def.rules.push_back(std::move(out));
        }
        messages_.push_back(std::move(def));
    }
    for (int i = 0; i < parsed.entryCount; ++i) {
        const ScriptEntry& e = *parsed.entries[i];
        const std::string name = NodeName(e.name);
        if (e.period == 0) {
            // ENABLE: the parser keeps "S9F1" to "S9F9" only.
            enabled_.push_back(static_cast<uint32_t>(std::atoi(name.c_str() + 3)));
        } else {
            every_.push_back({name, e.period});
        }
    }
    for (const MessageDef& m : messages_) {
        for (const Rule& r : m.rules) {
            if (!Find(r.reply)) {
                error = path_ + ": IF " + m.name + " names " + r.reply +
                        ", which the file does not define";
                return false;
            }
        }
    }
    for (const Every& e : every_) {
        if (!Find(e.name)) {
            error = path_ + ": EVERY " + std::to_string(e.seconds) + " SEND " + e.name +
                    " names a message the file does not define";
            return false;
        }
    }
    return true;
}

Script::~Script() {
    TolvaX::CTolvaX& x = TolvaX::CTolvaX::Instance();
    if (formats_)
        x.DeleteFmtClt(nick());
    if (tags_)
        x.DeleteTagClt(nick());
}

bool Script::Enabled(uint32_t function) const {
    return std::find(enabled_.begin(), enabled_.end(), function) != enabled_.end();
}

const MessageDef* Script::Find(const std::string& name) const {
    // The last definition of a name, as the format layer maps it.
    for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
        if (it->name == name)
            return &*it;
    }
    return nullptr;
}

long Script::Encode(const std::string& name, std::vector<uint8_t>& body) const {
    long stream = 0, function = 0, wbit = 0;
    VARIANT v;
    TolvaPlatform_VariantInit(&v);
    const long code = TolvaX::CTolvaX::Instance().EncodeMessage(nick(), name.c_str(), nick(),
                                                                &stream, &function, &wbit, &v);
    body.clear();
    if (code == 0 && v.vt == (VT_ARRAY | VT_UI1) && v.parray != nullptr) {
        void* data = nullptr;
        if (TolvaPlatform_SafeArrayAccessData(v.parray, &data) == S_OK) {
            const auto* bytes = static_cast<const uint8_t*>(data);
            body.assign(bytes, bytes + v.parray->rgsabound[0].cElements);
            TolvaPlatform_SafeArrayUnaccessData(v.parray);
        }
    }
    TolvaPlatform_VariantClear(&v);
    return code;
}

}  // namespace TolvaCli
