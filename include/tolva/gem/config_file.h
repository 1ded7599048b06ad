// Reading TOML files (models, bridge settings): typed look-ups that collect
// every problem with the file and line it concerns, and refuse keys nobody
// asked for, so a misspelt key is an error instead of a silent default.
#pragma once

#include <tolva/export.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Tolva::Config {

class Document;

// Any value a key may hold where the reader takes more than one kind.
struct Scalar {
    enum class Kind { Integer, Float, String, Bool, Array };
    Kind kind = Kind::Integer;
    int64_t integer = 0;
    double number = 0;
    std::string text;
    bool flag = false;
    std::vector<Scalar> items;
};

// One table of a document. Look-ups that find the wrong kind record an error
// and return nothing; missing keys return nothing and are errors only when
// required.
class TOLVA_EXPORT Table {
  public:
    bool Has(const std::string& key) const;
    std::optional<std::string> String(const std::string& key, bool required = false);
    std::optional<int64_t> Integer(const std::string& key, int64_t minimum, int64_t maximum,
                                   bool required = false);
    std::optional<double> Float(const std::string& key, bool required = false);
    std::optional<bool> Bool(const std::string& key, bool required = false);
    std::optional<Scalar> Any(const std::string& key, bool required = false);
    // An array of tables ([[key]]); empty when absent.
    std::vector<Table> Tables(const std::string& key);
    std::optional<Table> Sub(const std::string& key, bool required = false);
    // Keys this table holds, in file order where the parser keeps it.
    std::vector<std::string> Keys() const;

    // "FILE:LINE" of the key (of the table when the key is absent).
    std::string Where(const std::string& key = {}) const;
    // Records an error about the key.
    void Error(const std::string& key, const std::string& message);
    // Records an error for every key that no look-up asked for.
    void RejectUnknown();

  private:
    friend class Document;
    Table(Document* doc, const void* node, std::string path)
        : doc_(doc), node_(node), path_(std::move(path)) {}
    const void* Find(const std::string& key);

    Document* doc_;
    const void* node_;  // the table's toml value, owned by the document
    std::string path_;  // "commands[2]" for messages
    std::set<std::string> used_;
};

class TOLVA_EXPORT Document {
  public:
    // Null with a message ("FILE:LINE: ...") when the file cannot be read or
    // is no TOML.
    static std::unique_ptr<Document> Load(const std::string& path, std::string& error);
    static std::unique_ptr<Document> Parse(const std::string& text, const std::string& name,
                                           std::string& error);
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    Table Root();
    const std::string& name() const { return name_; }
    // Every problem recorded so far, one a line.
    const std::vector<std::string>& errors() const { return errors_; }
    void AddError(std::string message) { errors_.push_back(std::move(message)); }

  private:
    Document();
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string name_;
    std::vector<std::string> errors_;
};

}  // namespace Tolva::Config
