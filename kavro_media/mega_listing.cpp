#include "kavro_media/mega_listing.h"

#include <openssl/evp.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "kavro_common/bounded_json.h"
#include "kavro_common/errors.h"
#include "kavro_common/memory_release.h"
#include "kavro_common/parallel_work.h"
#include "kavro_media/mega_crypto.h"
#include "kavro_media/mega_nodes.h"
#include "kavro_media/mega_service.h"

namespace kavro::mega {
namespace {

namespace dom = simdjson::dom;

constexpr const char* kUnexpected = "The photo service returned an unexpected response.";

// ---- Fields of an entry, by the lenient rules -------------------------------------

// Absent or null is missing; a number beyond the 64-bit range has no value.
struct Field {
    enum Kind : std::uint8_t { Missing, Text, Number, Other };
    Kind kind = Missing;
    std::string_view text;
    std::optional<std::int64_t> number;
};

Field fieldOf(dom::element value) {
    Field field;
    switch (value.type()) {
    case dom::element_type::NULL_VALUE:
        break;
    case dom::element_type::STRING:
        field.kind = Field::Text;
        field.text = value.get_string().value_unsafe();
        break;
    case dom::element_type::INT64:
        field.kind = Field::Number;
        field.number = value.get_int64().value_unsafe();
        break;
    case dom::element_type::UINT64: {
        field.kind = Field::Number;
        const std::uint64_t u = value.get_uint64().value_unsafe();
        if (u <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) field.number = std::int64_t(u);
        break;
    }
    case dom::element_type::DOUBLE: {
        field.kind = Field::Number;
        const double d = value.get_double().value_unsafe();
        if (std::isfinite(d) && d < 9.2e18 && d > -9.2e18) field.number = std::int64_t(std::trunc(d));
        break;
    }
    default:
        field.kind = Field::Other;
        break;
    }
    return field;
}

// The fields an entry is read by; a key given twice counts with its last
// value, as the JSON library the rest of the app reads with takes it.
struct Entry {
    Field h, p, t, s, ts, a, k, fa;
};

// The field of `entry` that `key` names; null for a key not read.
Field* slotOf(Entry& entry, std::string_view key) {
    if (key == "h") return &entry.h;
    if (key == "p") return &entry.p;
    if (key == "t") return &entry.t;
    if (key == "s") return &entry.s;
    if (key == "ts") return &entry.ts;
    if (key == "a") return &entry.a;
    if (key == "k") return &entry.k;
    if (key == "fa") return &entry.fa;
    return nullptr;
}

Entry entryOf(dom::object object) {
    Entry entry;
    for (const dom::key_value_pair field : object)
        if (Field* slot = slotOf(entry, field.key)) *slot = fieldOf(field.value);
    return entry;
}

// ---- The listing as the API writes it ------------------------------------------------

// Reads a reply whose values are texts without escapes, integers of up to 18
// digits, literals, and objects and arrays nested a few levels, where it
// lies: each entry is kept as where it starts and read again when decrypted.
// The parser's tape and texts, about three times a large reply, are memory a
// first load has to fault in; this reads none. Anything else (an escape, a
// real, a longer integer, deeper nesting, a fault) is false, and the parser
// reads the reply.
class FlatReader {
public:
    explicit FlatReader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

    // The reply's listing (its last "f"); where each object entry starts.
    bool listing(std::vector<const char*>& entries) {
        if (!take('[') || !peek('{')) return false;
        ++at_;
        bool listed = false;
        if (!take('}')) {
            for (;;) {
                std::string_view key;
                if (!peek('"') || !text(key) || !take(':')) return false;
                if (key == "f") {
                    if (!take('[')) return false;
                    listed = true;
                    entries.clear();
                    if (!take(']')) {
                        do {
                            if (peek('{')) entries.push_back(at_);
                            if (!value(nullptr, 4)) return false;
                        } while (take(','));
                        if (!take(']')) return false;
                    }
                } else if (!value(nullptr, 3)) {
                    return false;
                }
                if (take(',')) continue;
                if (take('}')) break;
                return false;
            }
        }
        while (take(','))
            if (!value(nullptr, 2)) return false;
        if (!take(']')) return false;
        blank();
        return listed && at_ == end_;
    }

    // The fields of an entry that `listing` took, from where it starts.
    Entry entry() {
        Entry entry;
        take('{');
        if (take('}')) return entry;
        do {
            std::string_view key;
            blank();
            text(key);
            take(':');
            value(slotOf(entry, key), 4);
        } while (take(','));
        return entry;
    }

private:
    static constexpr int kDeepest = 8;

    void blank() {
        while (at_ < end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    }
    bool peek(char c) {
        blank();
        return at_ < end_ && *at_ == c;
    }
    bool take(char c) {
        if (!peek(c)) return false;
        ++at_;
        return true;
    }

    // A text at the opening quote.
    bool text(std::string_view& out) {
        const char* start = ++at_;
        for (; at_ < end_; ++at_) {
            const auto c = static_cast<unsigned char>(*at_);
            if (c == '"') {
                out = std::string_view(start, std::size_t(at_ - start));
                ++at_;
                return true;
            }
            if (c == '\\' || c < 0x20) return false;
        }
        return false;
    }

    bool number(Field& out) {
        const bool negative = *at_ == '-';
        if (negative) ++at_;
        const char* digits = at_;
        // Unsigned: a longer run of digits wraps harmlessly before it is refused.
        std::uint64_t value = 0;
        while (at_ < end_ && *at_ >= '0' && *at_ <= '9') value = value * 10 + std::uint64_t(*at_++ - '0');
        const std::ptrdiff_t count = at_ - digits;
        if (count == 0 || count > 18 || (*digits == '0' && count > 1)) return false;
        if (at_ < end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E')) return false;
        out.kind = Field::Number;
        out.number = negative ? -std::int64_t(value) : std::int64_t(value);
        return true;
    }

    bool word(std::string_view literal) {
        if (std::size_t(end_ - at_) < literal.size() || std::string_view(at_, literal.size()) != literal) return false;
        at_ += literal.size();
        return true;
    }

    // One value; its field into `out` when given. `depth`: the levels it is in.
    bool value(Field* out, int depth) {
        Field field;
        blank();
        if (at_ == end_) return false;
        switch (*at_) {
        case '"':
            field.kind = Field::Text;
            if (!text(field.text)) return false;
            break;
        case '{':
        case '[': {
            if (depth >= kDeepest) return false;
            const char close = *at_ == '{' ? '}' : ']';
            const bool object = close == '}';
            ++at_;
            field.kind = Field::Other;
            if (take(close)) break;
            do {
                std::string_view key;
                if (object && (!peek('"') || !text(key) || !take(':'))) return false;
                if (!value(nullptr, depth + 1)) return false;
            } while (take(','));
            if (!take(close)) return false;
            break;
        }
        case 't':
        case 'f':
            field.kind = Field::Other;
            if (!word("true") && !word("false")) return false;
            break;
        case 'n':
            if (!word("null")) return false;
            break;
        default:
            if (*at_ != '-' && (*at_ < '0' || *at_ > '9')) return false;
            if (!number(field)) return false;
            break;
        }
        if (out) *out = field;
        return true;
    }

    const char* at_;
    const char* end_;
};

// Calls `each` on the "/"-separated entries of a key field in turn, until one
// answers true; whether one did.
template <typename Each>
bool anyKeyEntry(std::string_view keys, Each each) {
    for (;;) {
        const std::size_t slash = keys.find('/');
        if (each(keys.substr(0, slash))) return true;
        if (slash == std::string_view::npos) return false;
        keys.remove_prefix(slash + 1);
    }
}

// ---- Attributes -----------------------------------------------------------------------

// The attributes as MEGA writes them, an object of texts without escapes
// ({"c":"…","n":"…"}), read without a parser; their "n" (the last one given)
// into `name`. False for anything else (nested values, escapes, numbers,
// blanks, invalid UTF-8), which the parser then reads.
bool flatNameOf(std::string_view json, Field& name) {
    if (json.size() < 2 || json.front() != '{' || json.back() != '}' ||
        json.find('\\') != std::string_view::npos || !simdjson::validate_utf8(json.data(), json.size()))
        return false;
    const auto text = [&json](std::size_t& at, std::string_view& out) {
        if (at >= json.size() || json[at] != '"') return false;
        const std::size_t close = json.find('"', at + 1);
        if (close == std::string_view::npos) return false;
        out = json.substr(at + 1, close - at - 1);
        for (const char c : out)
            if (static_cast<unsigned char>(c) < 0x20) return false;
        at = close + 1;
        return true;
    };
    Field found;
    std::size_t at = 1;
    if (json.size() == 2) {
        name = found;
        return true;
    }
    for (;;) {
        std::string_view key, value;
        if (!text(at, key) || at >= json.size() || json[at++] != ':' || !text(at, value) || at >= json.size())
            return false;
        if (key == "n") {
            found.kind = Field::Text;
            found.text = value;
        }
        const char next = json[at++];
        if (next == '}') break;
        if (next != ',') return false;
    }
    if (at != json.size()) return false;
    name = found;
    return true;
}

// ---- Decrypting entries ---------------------------------------------------------------

struct CipherDeleter {
    void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using Cipher = std::unique_ptr<EVP_CIPHER, CipherDeleter>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// What one thread decrypts entries with: the node keys are all wrapped with
// the folder key, so that cipher is set up once; the attributes' cipher is
// set up again per node key, the cipher itself fetched once.
class NodeCipher {
public:
    // `folderKeys`: folders keep their keys too (the tree needs only files').
    NodeCipher(const QByteArray& folderKey, bool folderKeys)
        : folderKeys_(folderKeys),
          ecbCipher_(EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr)),
          cbcCipher_(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr)),
          ecb_(EVP_CIPHER_CTX_new()),
          cbc_(EVP_CIPHER_CTX_new()) {
        if (!ecbCipher_ || !cbcCipher_ || !ecb_ || !cbc_ || folderKey.size() != 16 ||
            EVP_DecryptInit_ex2(ecb_.get(), ecbCipher_.get(), reinterpret_cast<const unsigned char*>(folderKey.data()),
                                nullptr, nullptr) != 1 ||
            EVP_DecryptInit_ex2(cbc_.get(), cbcCipher_.get(), zeroIv_.data(), zeroIv_.data(), nullptr) != 1)
            throw FormatError("The cipher could not be set up.");
        // Kept through the new keys each node brings.
        EVP_CIPHER_CTX_set_padding(ecb_.get(), 0);
        EVP_CIPHER_CTX_set_padding(cbc_.get(), 0);
    }

    // The node's key and its name; false with the reason in `failure` (the
    // message of a format error).
    bool decrypt(const Entry& entry, ListingNode& node, std::string& failure) {
        if (entry.h.kind != Field::Text) {
            failure = "Missing node handle";
            return false;
        }
        if (entry.k.kind != Field::Text) {
            failure = "Missing node key";
            return false;
        }
        std::string last;
        if (anyKeyEntry(entry.k.text, [&](std::string_view keyEntry) { return tryKey(entry, keyEntry, node, last); }))
            return true;
        failure = "Unable to decrypt node: " + last;
        return false;
    }

private:
    bool tryKey(const Entry& entry, std::string_view keyEntry, ListingNode& node, std::string& failure) {
        const std::size_t colon = keyEntry.rfind(':');
        if (!decode64Into(colon == std::string_view::npos ? keyEntry : keyEntry.substr(colon + 1), wrapped_)) {
            failure = "FormatException: Invalid base64 text";
            return false;
        }
        if (wrapped_.size() % 16 != 0) {
            failure = "FormatException: Invalid encrypted key";
            return false;
        }
        key_.resize(wrapped_.size());
        if (!run(ecb_.get(), wrapped_, key_)) {
            failure = "FormatException: The cipher failed.";
            return false;
        }
        if (!attributes(entry, failure)) return false;

        // The rest of the node; a field of the wrong type fails it.
        const auto text = [&failure](const Field& field, const char* name) {
            if (field.kind == Field::Number || field.kind == Field::Other) {
                failure = std::string("The field ") + name + " is not a text.";
                return false;
            }
            return true;
        };
        const auto number = [&failure](const Field& field, const char* name) {
            if (field.kind == Field::Text || field.kind == Field::Other) {
                failure = std::string("The field ") + name + " is not a number.";
                return false;
            }
            return true;
        };
        if (!text(entry.p, "p") || !number(entry.t, "t") || !number(entry.s, "s") || !number(entry.ts, "ts") ||
            !text(name_, "n") || !text(entry.fa, "fa"))
            return false;
        node.handle = entry.h.text;
        // A present text always has data, an empty one too.
        static constexpr char kEmpty[] = "";
        const auto present = [](std::string_view t) { return t.data() ? t : std::string_view(kEmpty, 0); };
        if (entry.p.kind == Field::Text) node.parent = present(entry.p.text);
        node.type = entry.t.number.value_or(0);
        node.size = entry.s.number.value_or(0);
        node.hasTs = entry.ts.number.has_value();
        node.ts = entry.ts.number.value_or(0);
        node.name = name_.kind == Field::Text ? QString::fromUtf8(name_.text.data(), qsizetype(name_.text.size()))
                                              : QStringLiteral("Untitled");
        if (folderKeys_ || node.isFile()) node.key = QByteArray(key_.data(), qsizetype(key_.size()));
        if (entry.fa.kind == Field::Text) node.fileAttributes = present(entry.fa.text);
        return true;
    }

    // Decrypts the attributes under the node key in `key_`; their "n" lands
    // in `name_` (a view into the attributes' parser).
    bool attributes(const Entry& entry, std::string& failure) {
        if (entry.a.kind == Field::Number || entry.a.kind == Field::Other) {
            failure = "The field a is not a text.";
            return false;
        }
        if (entry.a.kind == Field::Missing) {
            failure = "FormatException: Missing attributes";
            return false;
        }
        if (!decode64Into(entry.a.text, encrypted_)) {
            failure = "FormatException: Invalid base64 text";
            return false;
        }
        std::array<unsigned char, 16> aesKey{};
        if (key_.size() == 16) {
            std::memcpy(aesKey.data(), key_.data(), 16);
        } else if (key_.size() >= 32) {
            for (int i = 0; i < 16; ++i) aesKey[i] = static_cast<unsigned char>(key_[i] ^ key_[i + 16]);
        } else {
            failure = "FormatException: Invalid file key";
            return false;
        }
        if (encrypted_.empty() || encrypted_.size() % 16 != 0) {
            failure = "FormatException: Invalid attributes";
            return false;
        }
        if (EVP_DecryptInit_ex2(cbc_.get(), nullptr, aesKey.data(), zeroIv_.data(), nullptr) != 1) {
            failure = "FormatException: The cipher failed.";
            return false;
        }
        // Room behind the text for the parser, which reads ahead.
        plain_.resize(encrypted_.size() + simdjson::SIMDJSON_PADDING);
        if (!run(cbc_.get(), encrypted_, plain_)) {
            failure = "FormatException: The cipher failed.";
            return false;
        }
        std::size_t length = std::find(plain_.begin(), plain_.begin() + std::ptrdiff_t(encrypted_.size()), '\0') -
                             plain_.begin();
        if (length < 4 || std::memcmp(plain_.data(), "MEGA", 4) != 0) {
            failure = "FormatException: Invalid attributes";
            return false;
        }
        const std::string_view json(plain_.data() + 4, length - 4);
        if (flatNameOf(json, name_)) return true;
        try {
            checkJsonDepth(json);
        } catch (const FormatError& e) {
            failure = e.what();
            return false;
        }
        dom::element parsed;
        if (parser_.parse(json.data(), json.size(), false).get(parsed)) return lenientAttributes(json, failure);
        dom::object object;
        if (parsed.get_object().get(object)) {
            failure = "FormatException: Invalid attributes";
            return false;
        }
        name_ = {};
        for (const dom::key_value_pair field : object)
            if (field.key == "n") name_ = fieldOf(field.value);
        return true;
    }

    // Attributes the parser refuses, read as the listing's own fallback
    // reads it: JavaScript clients write any number below 1e21 in plain
    // digits, and an integer beyond 64 bits (or a number beyond a double's
    // range) elsewhere in the attributes must not cost the node its name.
    bool lenientAttributes(std::string_view json, std::string& failure) {
        const Json attributes = parseMegaJson(json);
        if (!attributes.is_object()) {
            failure = "FormatException: Invalid attributes";
            return false;
        }
        name_ = {};
        const auto n = attributes.find("n");
        if (n == attributes.end() || n->is_null()) return true;
        if (n->is_string()) {
            lenientName_ = n->get_ref<const std::string&>();
            name_.kind = Field::Text;
            name_.text = lenientName_;
        } else {
            name_.kind = n->is_number() ? Field::Number : Field::Other;
        }
        return true;
    }

    // Whole blocks of `in` through `context` into `out` (at least as long).
    static bool run(EVP_CIPHER_CTX* context, const std::string& in, std::string& out) {
        int written = 0;
        return in.empty() || EVP_DecryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &written,
                                               bytes(in), int(in.size())) == 1;
    }

    const bool folderKeys_;
    const std::array<unsigned char, 16> zeroIv_{};
    Cipher ecbCipher_;
    Cipher cbcCipher_;
    CipherContext ecb_;
    CipherContext cbc_;
    dom::parser parser_;
    std::string wrapped_, key_, encrypted_, plain_;
    std::string lenientName_;  // the name of attributes read by the fallback
    Field name_;
};

// The date, and whether the node is a file of a supported kind.
void complete(ListingNode& node, const LocalDates& dates) {
    if (node.hasTs) node.date = dates.fromSeconds(node.ts);
    node.supported = node.isFile() && isSupportedFileName(node.name);
}

// The first element of the reply, or the MegaException of its error code.
dom::element resultOf(dom::element root) {
    dom::array array;
    if (root.get_array().get(array) || array.size() == 0) throw MegaException(kUnexpected);
    const dom::element first = array.at(0).value_unsafe();
    if (first.is_number()) {
        const Field code = fieldOf(first);
        const double value = first.get_double().value_unsafe();
        if (value < 0) throw MegaException(apiErrorMessage(code.number.value_or(-1)));
    }
    return first;
}

// The listing's parser with its buffers (about three times a reply's size,
// in pages touched as it reads), kept from one load for the next.
KeptForNextLoad<std::unique_ptr<dom::parser>>& keptParser() {
    static auto* kept = new KeptForNextLoad<std::unique_ptr<dom::parser>>;  // see KeptForNextLoad
    return *kept;
}

std::unique_ptr<dom::parser> takeParser() {
    std::optional<std::unique_ptr<dom::parser>> kept = keptParser().take();
    return kept ? std::move(*kept) : std::make_unique<dom::parser>();
}

// simdjson counts a level only when its container holds something, and
// refuses a document once that count reaches its limit: with the limit one
// above the app's, it takes every document the app's own count (every
// container, empty or not, at most kMaxJsonDepth) lets through.
constexpr std::size_t kParserDepth = std::size_t(kMaxJsonDepth) + 1;

// Room for a document of `size` nested no deeper than any other reply the
// app reads; a spare parser's larger room is kept.
bool prepare(dom::parser& parser, std::size_t size) {
    if (parser.capacity() >= size && parser.max_depth() == kParserDepth) return true;
    return !parser.allocate(std::max(size, parser.capacity()), kParserDepth);
}

}  // namespace

struct ParsedListing::Document {
    std::unique_ptr<dom::parser> parser;  // none when the reply was read in its flat form
    std::vector<dom::object> entries;
    // The flat form: where each entry starts in `text`.
    std::vector<const char*> flat;
    std::string_view text;
    std::string copied;  // the reply, when it cannot be read where it lies
    ~Document() {
        if (parser) keptParser().keep(std::move(parser));
    }

    std::size_t size() const { return parser ? entries.size() : flat.size(); }
    Entry entryAt(std::size_t index) const {
        if (parser) return entryOf(entries[index]);
        const char* at = flat[index];
        return FlatReader(std::string_view(at, std::size_t(text.data() + text.size() - at))).entry();
    }
};

ParsedListing::ParsedListing(std::string_view reply, std::size_t readableAfter)
    : document_(std::make_unique<Document>()) {
    const bool copy = readableAfter < simdjson::SIMDJSON_PADDING;
    Document& document = *document_;
    document.text = reply;
    if (copy) {
        document.copied.assign(reply);
        document.text = document.copied;
    }
    if (simdjson::validate_utf8(document.text.data(), document.text.size()) &&
        FlatReader(document.text).listing(document.flat))
        return;
    document.flat.clear();
    document.flat.shrink_to_fit();
    document.copied = std::string();
    // Nested as deep as any other reply may be, its empty containers counted
    // too (which the parser does not count).
    try {
        checkJsonDepth(reply);
    } catch (const FormatError&) {
        throw MegaException(kUnexpected);
    }
    document.parser = takeParser();
    dom::parser& parser = *document.parser;
    if (!prepare(parser, reply.size())) throw MegaException(kUnexpected);
    dom::element root;
    if (parser.parse(reply.data(), reply.size(), copy).get(root)) {
        // What simdjson refuses and the lenient reading takes (an integer
        // beyond 64 bits, a number beyond a double's range) is read through
        // that.
        Json lenient;
        try {
            lenient = parseMegaJson(reply);
        } catch (const FormatError&) {
            throw MegaException(kUnexpected);
        }
        if (lenient.is_discarded()) throw MegaException(kUnexpected);
        const std::string text = lenient.dump();
        if (!prepare(parser, text.size()) || parser.parse(text).get(root))
            throw MegaException(kUnexpected);
    }
    dom::object result;
    if (resultOf(root).get_object().get(result)) throw MegaException("This folder is no longer available.");
    // A member given twice counts with its last value, as everywhere else.
    std::optional<dom::element> listed;
    for (const dom::key_value_pair field : result)
        if (field.key == "f") listed = field.value;
    dom::array f;
    if (!listed || listed->get_array().get(f)) throw MegaException("This folder is no longer available.");
    document_->entries.reserve(f.size());
    for (const dom::element item : f) {
        dom::object object;
        if (!item.get_object().get(object)) document_->entries.push_back(object);
    }
}

ParsedListing::~ParsedListing() = default;

std::size_t ParsedListing::size() const { return document_->size(); }

std::optional<std::string_view> ParsedListing::rootHandle() const {
    for (std::size_t i = 0; i < document_->size(); ++i) {
        const Entry entry = document_->entryAt(i);
        if (entry.h.kind != Field::Text || entry.k.kind != Field::Text) continue;
        const bool ownsItsKey = anyKeyEntry(entry.k.text, [&entry](std::string_view keyEntry) {
            const std::size_t colon = keyEntry.find(':');
            return colon != std::string_view::npos && colon > 0 && keyEntry.substr(0, colon) == entry.h.text;
        });
        if (ownsItsKey) return entry.h.text;
    }
    return std::nullopt;
}

std::optional<ListingNode> ParsedListing::decryptOne(std::size_t index, const QByteArray& folderKey,
                                                     std::string& failure) const {
    NodeCipher cipher(folderKey, true);
    ListingNode node;
    if (index >= document_->size()) throw std::out_of_range("no such entry");
    if (!cipher.decrypt(document_->entryAt(index), node, failure)) return std::nullopt;
    return node;
}

std::vector<ListingNode> ParsedListing::decrypt(const QByteArray& folderKey) const {
    const Document& document = *document_;
    std::vector<ListingNode> nodes;
    resizeOverCores(nodes, document.size());
    const LocalDates dates;
    forEachStretch(nodes.size(), [&](std::size_t first, std::size_t last) {
        NodeCipher cipher(folderKey, false);
        std::string failure;
        for (std::size_t i = first; i < last; ++i) {
            if (!cipher.decrypt(document.entryAt(i), nodes[i], failure)) continue;
            complete(nodes[i], dates);
            nodes[i].decrypted = true;
        }
    });
    return nodes;
}

RawPhoto photoOf(const ListingNode& node, const QString& folderHandle) {
    const auto text = [](std::string_view t) { return QString::fromUtf8(t.data(), qsizetype(t.size())); };
    return RawPhoto{text(node.handle),
                    node.name,
                    node.size,
                    node.date,
                    folderHandle,
                    node.key,
                    node.fileAttributes.data() ? std::optional<QString>(text(node.fileAttributes)) : std::nullopt};
}

int compareLowerNames(const QString& a, const QString& lowerA, const QString& b, const QString& lowerB) {
    const auto unit = [](const QString& name, const QString& lower, qsizetype i) -> char16_t {
        if (!lower.isNull()) return lower[i].unicode();
        const char16_t c = name[i].unicode();
        return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
    };
    const qsizetype aSize = lowerA.isNull() ? a.size() : lowerA.size();
    const qsizetype bSize = lowerB.isNull() ? b.size() : lowerB.size();
    for (qsizetype i = 0; i < std::min(aSize, bSize); ++i) {
        const char16_t x = unit(a, lowerA, i), y = unit(b, lowerB, i);
        if (x != y) return x < y ? -1 : 1;
    }
    return aSize < bSize ? -1 : (aSize > bSize ? 1 : 0);
}

namespace {

// Whether `token` is a JSON number beyond a double's range (anything that is
// no JSON number is left for the reader to refuse).
bool beyondDoubleRange(std::string_view token) {
    std::string_view rest = token;
    const auto digits = [&rest] {
        std::size_t count = 0;
        while (count < rest.size() && rest[count] >= '0' && rest[count] <= '9') ++count;
        const std::string_view taken = rest.substr(0, count);
        rest.remove_prefix(count);
        return taken;
    };
    const auto take = [&rest](std::string_view any) {
        if (rest.empty() || any.find(rest.front()) == std::string_view::npos) return '\0';
        const char taken = rest.front();
        rest.remove_prefix(1);
        return taken;
    };
    take("-");
    const std::string_view whole = digits();
    if (whole.empty() || (whole.size() > 1 && whole.front() == '0')) return false;
    std::string_view fraction;
    if (take(".") && (fraction = digits()).empty()) return false;
    std::int64_t exponent = 0;
    if (take("eE")) {
        const bool negative = take("+-") == '-';
        const std::string_view written = digits();
        if (written.empty()) return false;
        for (const char c : written) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
        if (negative) exponent = -exponent;
    }
    if (!rest.empty()) return false;
    // The place of its first significant digit, once the exponent is applied
    // (0: the units). A double reaches 1.8e308: from place 309 on a number is
    // beyond it, below 308 within it, and at 308 its value decides.
    std::int64_t place = 0;
    if (const std::size_t lead = whole.find_first_not_of('0'); lead != std::string_view::npos) {
        place = std::int64_t(whole.size() - lead) - 1;
    } else if (const std::size_t first = fraction.find_first_not_of('0'); first != std::string_view::npos) {
        place = -std::int64_t(first) - 1;
    } else {
        return false;  // zero
    }
    place += exponent;
    if (place != 308) return place > 308;
    double value = 0;
    return std::from_chars(token.data(), token.data() + token.size(), value).ec == std::errc::result_out_of_range;
}

// `text` with every number beyond a double's range written as one at its
// edge, sign kept; the text itself when it holds none.
std::string withNumbersInDoubleRange(std::string_view text) {
    std::string out;
    std::size_t copied = 0;
    bool inString = false;
    bool escaped = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) continue;
        std::size_t end = at + 1;
        while (end < text.size() && std::string_view("0123456789.eE+-").find(text[end]) != std::string_view::npos)
            ++end;
        if (beyondDoubleRange(text.substr(at, end - at))) {
            out.append(text.substr(copied, at - copied));
            out.append(c == '-' ? "-1e308" : "1e308");
            copied = end;
        }
        at = end - 1;
    }
    if (copied == 0) return std::string(text);
    out.append(text.substr(copied));
    return out;
}

}  // namespace

Json parseMegaJson(std::string_view text) {
    // nlohmann takes a NUL byte for the end of its input and would read a
    // document that goes on after one; no JSON text holds one.
    if (text.find('\0') != std::string_view::npos) return Json::value_t::discarded;
    return parseBoundedJson(withNumbersInDoubleRange(text));
}

std::string listingReplyOf(const std::vector<Json>& entries) {
    Json f = Json::array();
    for (const Json& entry : entries) f.push_back(entry);
    Json reply = Json::array();
    reply.push_back(Json{{"f", std::move(f)}});
    return reply.dump();
}

}  // namespace kavro::mega
