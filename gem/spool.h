// Messages held for the host while communication is down, in a file that
// survives a restart: a header line, then per message its length (4 bytes,
// most significant first, of what follows), stream, function, W bit and body.
// A record cut short at the end (a crash while writing) is dropped on open.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

namespace Tolva::Gem {

struct SpoolRecord {
    uint8_t stream = 0;
    uint8_t function = 0;
    bool wbit = false;
    std::vector<uint8_t> body;
};

// Not locked: the equipment holds its lock around every call.
class Spool {
  public:
    Spool() = default;
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    bool Open(const std::string& path, size_t maxMessages, std::string& error);
    bool IsOpen() const { return file_ != nullptr; }

    enum class Added { Stored, Overwrote, Full };
    // Appends the record; when full the oldest gives way (overwrite) or the
    // record is refused. error tells about a file that could not be written.
    Added Add(SpoolRecord record, bool overwrite, const std::string& now, std::string& error);
    size_t Size() const { return records_.size(); }
    const SpoolRecord& Front() const { return records_.front(); }
    void PopFront();
    void Clear();

    bool Active() const { return active_; }
    void Activate(const std::string& now);
    void Deactivate();
    uint32_t Total() const { return total_; }
    const std::string& StartTime() const { return startTime_; }
    const std::string& FullTime() const { return fullTime_; }

  private:
    bool Rewrite();
    bool Append(const SpoolRecord& r);

    std::string path_;
    std::FILE* file_ = nullptr;  // open for appending
    size_t max_ = 0;
    std::deque<SpoolRecord> records_;
    bool active_ = false;
    uint32_t total_ = 0;
    std::string startTime_, fullTime_;
};

}  // namespace Tolva::Gem
