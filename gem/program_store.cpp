#include <tolva/gem/equipment.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace Tolva::Gem {

namespace fs = std::filesystem;

ProgramStore::~ProgramStore() = default;

bool IsSafeProgramId(const std::string& ppid) {
    if (ppid.empty() || ppid.size() > 255 || ppid == "." || ppid == ".." || ppid[0] == '.')
        return false;
    for (unsigned char c : ppid) {
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\')
            return false;
    }
    return true;
}

namespace {

class Folder final : public ProgramStore {
  public:
    explicit Folder(std::string folder) : folder_(std::move(folder)) {
        std::error_code ec;
        fs::create_directories(folder_, ec);
    }

    std::vector<std::string> List() override {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            std::error_code sec;
            // Links are not followed: a program is a file of this folder.
            if (IsSafeProgramId(name) && fs::is_regular_file(it->symlink_status(sec)))
                out.push_back(name);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    bool Exists(const std::string& ppid) override {
        std::error_code ec;
        return IsSafeProgramId(ppid) && fs::is_regular_file(fs::symlink_status(Path(ppid), ec));
    }

    std::optional<std::vector<uint8_t>> Read(const std::string& ppid) override {
        if (!Exists(ppid))
            return std::nullopt;
        std::ifstream in(Path(ppid), std::ios::binary);
        if (!in)
            return std::nullopt;
        std::vector<uint8_t> body((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
        return body;
    }

    uint8_t Write(const std::string& ppid, const std::vector<uint8_t>& body) override {
        if (!IsSafeProgramId(ppid))
            return 1;
        std::error_code ec;
        const fs::file_status st = fs::symlink_status(Path(ppid), ec);
        if (fs::exists(st) && !fs::is_regular_file(st))
            return 1;
        const fs::path temp = fs::path(folder_) / (".tmp-" + ppid);
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            if (!out)
                return 1;
            out.write(reinterpret_cast<const char*>(body.data()),
                      static_cast<std::streamsize>(body.size()));
            if (!out)
                return 1;
        }
        fs::rename(temp, Path(ppid), ec);
        if (ec) {
            fs::remove(temp, ec);
            return 1;
        }
        return 0;
    }

    uint8_t Delete(const std::string& ppid) override {
        if (!Exists(ppid))
            return 4;
        std::error_code ec;
        return fs::remove(Path(ppid), ec) ? 0 : 1;
    }

  private:
    fs::path Path(const std::string& ppid) const { return fs::path(folder_) / ppid; }
    std::string folder_;
};

}  // namespace

std::unique_ptr<ProgramStore> FolderStore(const std::string& folder) {
    return std::make_unique<Folder>(folder);
}

}  // namespace Tolva::Gem
