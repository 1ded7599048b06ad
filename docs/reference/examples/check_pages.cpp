// Keeps the reference pages and their examples the same text. A page quotes
// an example as
//   <!-- example: examples/name.c -->
//   ```c
//   ...the whole file...
//   ```
// check_pages <reference directory> fails when a quoted block differs from
// its file, names a missing file, or when an example is quoted nowhere;
// with --update it rewrites the blocks from the files instead.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A marker must open its line exactly, with nothing before it; the example's path runs from here
// to the first " -->".
const std::string kMarker = "<!-- example: ";

// Reads the whole file byte for byte, so line endings stay as they are; false only when it cannot
// be opened.
bool Read(const fs::path& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream out;
    out << in.rdbuf();
    *text = out.str();
    return true;
}

// Splits on '\n' and drops it; a last line without a newline still counts, and a final newline
// adds no empty line.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Checks (or rewrites) one page; returns the number of faults.
int CheckPage(const fs::path& page, const fs::path& root, bool update,
              std::set<std::string>* quoted) {
    std::string text;
    if (!Read(page, &text)) {
        std::fprintf(stderr, "%s: cannot read\n", page.c_str());
        return 1;
    }
    const std::vector<std::string> lines = Lines(text);
    std::string rewritten;
    int faults = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        // Every kept line gets a newline back, so an update also ends a page with a newline it
        // lacked.
        rewritten += lines[i] + "\n";
        if (lines[i].rfind(kMarker, 0) != 0)
            continue;
        const size_t end = lines[i].find(" -->");
        const std::string name = lines[i].substr(kMarker.size(), end - kMarker.size());
        const std::string where = page.filename().string() + ":" + std::to_string(i + 1);
        // A marker whose fence is missing stays as it is, and the lines after it are copied on by
        // later turns.
        if (end == std::string::npos || i + 1 >= lines.size() ||
            lines[i + 1].rfind("```", 0) != 0) {
            std::fprintf(stderr, "%s: a marker needs a fenced block on the next line\n",
                         where.c_str());
            ++faults;
            continue;
        }
        // Only a line that is exactly ``` closes the block; a fence with a language tag does not.
        size_t close = i + 2;
        while (close < lines.size() && lines[close] != "```")
            ++close;
        if (close == lines.size()) {
            std::fprintf(stderr, "%s: the block is not closed\n", where.c_str());
            ++faults;
            continue;
        }
        std::string block;
        // The block keeps the newline after each line, so an example file that does not end in a
        // newline never matches.
        for (size_t k = i + 2; k < close; ++k)
            block += lines[k] + "\n";
        std::string file;
        // The name is relative to the reference directory, as in examples/name.c.
        if (!Read(root / name, &file)) {
            std::fprintf(stderr, "%s: %s does not exist\n", where.c_str(), name.c_str());
            ++faults;
        } else if (file != block && !update) {
            std::fprintf(stderr, "%s: the block differs from %s (check_pages --update)\n",
                         where.c_str(), name.c_str());
            ++faults;
        }
        // Recorded by file name alone, even when the file is missing or differs, so the later
        // unquoted check does not report it a second time.
        quoted->insert(fs::path(name).filename().string());
        // The file's text replaces the block, but an unreadable or empty file leaves the old
        // block; the closing fence is always written as ```.
        rewritten += lines[i + 1] + "\n" + (file.empty() ? block : file) + "```\n";
        // With the loop's ++i this resumes just past the closing fence.
        i = close;
    }
    if (update && rewritten != text) {
        std::ofstream(page, std::ios::binary) << rewritten;
        std::printf("updated %s\n", page.filename().c_str());
    }
    return faults;
}

}  // namespace

int main(int argc, char** argv) {
    bool update = false;
    std::vector<fs::path> roots;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--update")
            update = true;
        else
            roots.emplace_back(argv[i]);
    }
    // Exactly one directory; anything else but --update counts as one.
    if (roots.size() != 1) {
        std::fprintf(stderr, "usage: check_pages [--update] <reference directory>\n");
        return 2;
    }
    const fs::path root = roots[0];
    std::set<std::string> quoted;
    int faults = 0;
    // Only .md pages directly in the directory are read, not those in subdirectories.
    for (const auto& entry : fs::directory_iterator(root)) {
        if (entry.path().extension() == ".md")
            faults += CheckPage(entry.path(), root, update, &quoted);
    }
    for (const auto& entry : fs::directory_iterator(root / "examples")) {
        const std::string name = entry.path().filename().string();
        const std::string ext = entry.path().extension().string();
        // Headers and other files are not examples, and this tool sits among the examples without
        // being quoted.
        if ((ext == ".c" || ext == ".cpp") && name != "check_pages.cpp" && !quoted.count(name)) {
            std::fprintf(stderr, "examples/%s is quoted on no page\n", name.c_str());
            ++faults;
        }
    }
    if (faults == 0)
        std::printf("%zu examples quoted as they are\n", quoted.size());
    return faults == 0 ? 0 : 1;
}
