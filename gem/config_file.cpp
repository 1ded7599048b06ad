#include <tolva/gem/config_file.h>

#include <toml.hpp>

#include <fstream>
#include <sstream>

namespace Tolva::Config {

namespace {

using Node = toml::value;

const Node& AsNode(const void* p) {
    return *static_cast<const Node*>(p);
}

std::string Line(const Document* doc, const Node& node) {
    const auto loc = node.location();
    return doc->name() + ":" + std::to_string(loc.line());
}

const char* KindName(const Node& n) {
    switch (n.type()) {
        case toml::value_t::integer:
            return "an integer";
        case toml::value_t::floating:
            return "a number";
        case toml::value_t::string:
            return "a string";
        case toml::value_t::boolean:
            return "true or false";
        case toml::value_t::array:
            return "an array";
        case toml::value_t::table:
            return "a table";
        default:
            return "a date or time";
    }
}

bool ToScalar(const Node& n, Scalar& out, int depth = 0) {
    switch (n.type()) {
        case toml::value_t::integer:
            out.kind = Scalar::Kind::Integer;
            out.integer = n.as_integer();
            return true;
        case toml::value_t::floating:
            out.kind = Scalar::Kind::Float;
            out.number = n.as_floating();
            return true;
        case toml::value_t::string:
            out.kind = Scalar::Kind::String;
            out.text = n.as_string().str;
            return true;
        case toml::value_t::boolean:
            out.kind = Scalar::Kind::Bool;
            out.flag = n.as_boolean();
            return true;
        case toml::value_t::array:
            if (depth > 8)
                return false;
            out.kind = Scalar::Kind::Array;
            for (const Node& item : n.as_array()) {
                Scalar s;
                if (!ToScalar(item, s, depth + 1))
                    return false;
                out.items.push_back(std::move(s));
            }
            return true;
        default:
            return false;
    }
}

}  // namespace

struct Document::Impl {
    Node root;
};

Document::Document() : impl_(std::make_unique<Impl>()) {}
Document::~Document() = default;

std::unique_ptr<Document> Document::Parse(const std::string& text, const std::string& name,
                                          std::string& error) {
    std::unique_ptr<Document> doc(new Document());
    doc->name_ = name;
    try {
        std::istringstream in(text);
        doc->impl_->root = toml::parse(in, name);
    } catch (const toml::syntax_error& e) {
        error = e.what();
        return nullptr;
    } catch (const std::exception& e) {
        error = name + ": " + e.what();
        return nullptr;
    }
    return doc;
}

std::unique_ptr<Document> Document::Load(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot be read";
        return nullptr;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return Parse(text.str(), path, error);
}

Table Document::Root() {
    return Table(this, &impl_->root, "");
}

const void* Table::Find(const std::string& key) {
    used_.insert(key);
    const Node& n = AsNode(node_);
    if (!n.is_table())
        return nullptr;
    const auto& t = n.as_table();
    auto it = t.find(key);
    return it == t.end() ? nullptr : &it->second;
}

bool Table::Has(const std::string& key) const {
    const Node& n = AsNode(node_);
    return n.is_table() && n.as_table().count(key) != 0;
}

std::string Table::Where(const std::string& key) const {
    const Node& n = AsNode(node_);
    if (!key.empty() && n.is_table()) {
        auto it = n.as_table().find(key);
        if (it != n.as_table().end())
            return Line(doc_, it->second);
    }
    return Line(doc_, n);
}

void Table::Error(const std::string& key, const std::string& message) {
    const std::string name = path_.empty() ? key : key.empty() ? path_ : path_ + "." + key;
    doc_->AddError(Where(key) + ": " + (name.empty() ? "" : name + ": ") + message);
}

namespace {
template <typename T, typename Get>
std::optional<T> Typed(Table& table, const void* found, const std::string& key, bool required,
                       toml::value_t type, const char* want, Get get) {
    if (found == nullptr) {
        if (required)
            table.Error(key, "missing");
        return std::nullopt;
    }
    const Node& n = AsNode(found);
    if (n.type() != type) {
        table.Error(key, std::string("must be ") + want + ", not " + KindName(n));
        return std::nullopt;
    }
    return get(n);
}
}  // namespace

std::optional<std::string> Table::String(const std::string& key, bool required) {
    return Typed<std::string>(*this, Find(key), key, required, toml::value_t::string, "a string",
                              [](const Node& n) { return n.as_string().str; });
}

std::optional<int64_t> Table::Integer(const std::string& key, int64_t minimum, int64_t maximum,
                                      bool required) {
    auto v = Typed<int64_t>(*this, Find(key), key, required, toml::value_t::integer, "an integer",
                            [](const Node& n) { return n.as_integer(); });
    if (v && (*v < minimum || *v > maximum)) {
        Error(key, "must be from " + std::to_string(minimum) + " to " + std::to_string(maximum));
        return std::nullopt;
    }
    return v;
}

std::optional<double> Table::Float(const std::string& key, bool required) {
    const void* found = Find(key);
    if (found && AsNode(found).is_integer())
        return static_cast<double>(AsNode(found).as_integer());
    return Typed<double>(*this, found, key, required, toml::value_t::floating, "a number",
                         [](const Node& n) { return n.as_floating(); });
}

std::optional<bool> Table::Bool(const std::string& key, bool required) {
    return Typed<bool>(*this, Find(key), key, required, toml::value_t::boolean, "true or false",
                       [](const Node& n) { return n.as_boolean(); });
}

std::optional<Scalar> Table::Any(const std::string& key, bool required) {
    const void* found = Find(key);
    if (found == nullptr) {
        if (required)
            Error(key, "missing");
        return std::nullopt;
    }
    Scalar s;
    if (!ToScalar(AsNode(found), s)) {
        Error(key, "must be a number, a string, true/false or an array of them");
        return std::nullopt;
    }
    return s;
}

std::vector<Table> Table::Tables(const std::string& key) {
    std::vector<Table> out;
    const void* found = Find(key);
    if (found == nullptr)
        return out;
    const Node& n = AsNode(found);
    if (!n.is_array()) {
        Error(key, "must be an array of tables ([[" + key + "]])");
        return out;
    }
    size_t i = 0;
    for (const Node& item : n.as_array()) {
        const std::string path =
            (path_.empty() ? key : path_ + "." + key) + "[" + std::to_string(i++) + "]";
        if (!item.is_table()) {
            doc_->AddError(Line(doc_, item) + ": " + path + ": must be a table");
            continue;
        }
        out.push_back(Table(doc_, &item, path));
    }
    return out;
}

std::optional<Table> Table::Sub(const std::string& key, bool required) {
    const void* found = Find(key);
    if (found == nullptr) {
        if (required)
            Error(key, "missing");
        return std::nullopt;
    }
    if (!AsNode(found).is_table()) {
        Error(key, "must be a table");
        return std::nullopt;
    }
    return Table(doc_, found, path_.empty() ? key : path_ + "." + key);
}

std::vector<std::string> Table::Keys() const {
    std::vector<std::string> keys;
    const Node& n = AsNode(node_);
    if (n.is_table()) {
        for (const auto& [k, v] : n.as_table())
            keys.push_back(k);
    }
    return keys;
}

void Table::RejectUnknown() {
    for (const std::string& key : Keys()) {
        if (!used_.count(key))
            Error(key, "unknown key");
    }
}

}  // namespace Tolva::Config
