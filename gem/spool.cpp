#include "gem/spool.h"

#include <filesystem>

namespace Tolva::Gem {

namespace {
constexpr char kMagic[] = "TOLVA-SPOOL 1\n";
constexpr size_t kMagicSize = sizeof kMagic - 1;
}  // namespace

Spool::~Spool() {
    if (file_)
        std::fclose(file_);
}

bool Spool::Open(const std::string& path, size_t maxMessages, std::string& error) {
    path_ = path;
    max_ = maxMessages;
    records_.clear();
    bool dirty = false;
    if (std::FILE* in = std::fopen(path.c_str(), "rb")) {
        std::vector<uint8_t> bytes;
        uint8_t chunk[65536];
        size_t n = 0;
        while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0)
            bytes.insert(bytes.end(), chunk, chunk + n);
        std::fclose(in);
        size_t pos = kMagicSize;
        if (bytes.size() < kMagicSize ||
            std::string(bytes.begin(), bytes.begin() + kMagicSize) != kMagic) {
            error = path + " is no spool file";
            return false;
        }
        while (bytes.size() - pos >= 4) {
            const size_t len = static_cast<size_t>(bytes[pos]) << 24 | bytes[pos + 1] << 16 |
                               bytes[pos + 2] << 8 | bytes[pos + 3];
            if (len < 3 || bytes.size() - pos - 4 < len)
                break;
            const uint8_t* r = bytes.data() + pos + 4;
            records_.push_back({r[0], r[1], r[2] != 0, std::vector<uint8_t>(r + 3, r + len)});
            pos += 4 + len;
        }
        dirty = pos != bytes.size();
        active_ = !records_.empty();
        total_ = static_cast<uint32_t>(records_.size());
    } else {
        dirty = true;
    }
    if (dirty && !Rewrite()) {
        error = "cannot write " + path;
        return false;
    }
    file_ = std::fopen(path.c_str(), "ab");
    if (!file_) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

bool Spool::Append(const SpoolRecord& r) {
    const size_t len = 3 + r.body.size();
    const uint8_t head[7] = {static_cast<uint8_t>(len >> 24),
                             static_cast<uint8_t>(len >> 16),
                             static_cast<uint8_t>(len >> 8),
                             static_cast<uint8_t>(len),
                             r.stream,
                             r.function,
                             static_cast<uint8_t>(r.wbit ? 1 : 0)};
    return std::fwrite(head, 1, sizeof head, file_) == sizeof head &&
           std::fwrite(r.body.data(), 1, r.body.size(), file_) == r.body.size() &&
           std::fflush(file_) == 0;
}

bool Spool::Rewrite() {
    const std::string temp = path_ + ".tmp";
    std::FILE* out = std::fopen(temp.c_str(), "wb");
    if (!out)
        return false;
    std::FILE* saved = file_;
    file_ = out;
    bool ok = std::fwrite(kMagic, 1, kMagicSize, out) == kMagicSize;
    for (const SpoolRecord& r : records_)
        ok = ok && Append(r);
    ok = std::fclose(out) == 0 && ok;
    file_ = saved;
    std::error_code ec;
    if (ok)
        std::filesystem::rename(temp, path_, ec);
    if (!ok || ec) {
        std::filesystem::remove(temp, ec);
        return false;
    }
    // The old descriptor names the replaced file now.
    if (file_) {
        std::fclose(file_);
        file_ = std::fopen(path_.c_str(), "ab");
    }
    return true;
}

Spool::Added Spool::Add(SpoolRecord record, bool overwrite, const std::string& now,
                        std::string& error) {
    Added result = Added::Stored;
    if (records_.size() >= max_) {
        if (fullTime_.empty())
            fullTime_ = now;
        if (!overwrite)
            return Added::Full;
        records_.pop_front();
        records_.push_back(std::move(record));
        ++total_;
        if (!Rewrite())
            error = "cannot write " + path_;
        return Added::Overwrote;
    }
    records_.push_back(std::move(record));
    ++total_;
    if (!file_ || !Append(records_.back()))
        error = "cannot write " + path_;
    return result;
}

void Spool::PopFront() {
    if (records_.empty())
        return;
    records_.pop_front();
    Rewrite();
}

void Spool::Clear() {
    records_.clear();
    Rewrite();
}

void Spool::Activate(const std::string& now) {
    active_ = true;
    total_ = 0;
    startTime_ = now;
    fullTime_.clear();
}

void Spool::Deactivate() {
    active_ = false;
    startTime_.clear();
    fullTime_.clear();
}

}  // namespace Tolva::Gem
