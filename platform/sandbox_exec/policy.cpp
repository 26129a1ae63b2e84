/*
 * Turns the text of a sandbox profile into a Policy in two passes. Reader first parses the whole
 * text into a tree of Node values, knowing nothing of what the words mean. ParsePolicy then
 * matches each top-level form against the few it accepts and sorts the paths into the execute,
 * read and write lists. Whatever either pass does not recognise throws PolicyError, so a caller
 * gets a complete Policy or none.
 */
#include "platform/sandbox_exec/policy.h"


namespace kavro::launcher {

namespace {

// One node of the profile's s-expression: an atom, a string or a list.
struct Node {
    // Atom and String stay apart so that a quoted word cannot pass for a keyword: isAtom rejects
    // "allow" in quotes.
    enum class Type { Atom, String, List } type;
    std::string text;
    std::vector<Node> items;
};

// A recursive-descent parser with one cursor that only moves forward. It holds a view, so the
// profile text must outlive it.
class Reader {
public:
    explicit Reader(std::string_view text) : _text(text) {}

    std::vector<Node> readAll() {
        std::vector<Node> forms;
        // Space is skipped before each end test, so trailing newlines end the loop instead of
        // reaching read(), which would throw.
        for (skipSpace(); _pos < _text.size(); skipSpace()) {
            Node form = read(0);
            if (form.type != Node::Type::List) {
                throw PolicyError("profile holds a bare token");
            }
            forms.push_back(std::move(form));
        }
        return forms;
    }

private:
    // Bounds the recursion of read(), so deep nesting cannot exhaust the stack. Top-level lists
    // are at depth 0; a fifth nested one throws.
    static constexpr int kMaxDepth = 4;

    // A carriage return is not space here, so a profile with CRLF line ends is refused by
    // readAtom.
    void skipSpace() {
        while (_pos < _text.size() && (_text[_pos] == ' ' || _text[_pos] == '\n' || _text[_pos] == '\t')) {
            ++_pos;
        }
    }

    Node read(int depth) {
        skipSpace();
        if (_pos >= _text.size()) {
            throw PolicyError("profile ends early");
        }
        const char c = _text[_pos];
        if (c == '(') {
            if (depth >= kMaxDepth) {
                throw PolicyError("profile nests too deeply");
            }
            ++_pos;
            Node list{Node::Type::List, {}, {}};
            for (skipSpace(); _pos < _text.size() && _text[_pos] != ')'; skipSpace()) {
                list.items.push_back(read(depth + 1));
            }
            if (_pos >= _text.size()) {
                throw PolicyError("profile has an unclosed list");
            }
            ++_pos;
            return list;
        }
        if (c == '"') {
            return readString();
        }
        return readAtom();
    }

    Node readString() {
        ++_pos;
        std::string value;
        while (_pos < _text.size() && _text[_pos] != '"') {
            char c = _text[_pos++];
            // The escaped character is consumed here, so an escaped quote does not end the string:
            // a\"b yields a"b.
            if (c == '\\') {
                if (_pos >= _text.size() || (_text[_pos] != '"' && _text[_pos] != '\\')) {
                    throw PolicyError("profile string has an unknown escape");
                }
                c = _text[_pos++];
            } else if (c == '\0' || c == '\n' || c == '\r') {
                // A NUL would cut the path short once it is passed to open() as a C string, and
                // the rule would then cover another path.
                throw PolicyError("profile string holds a control character");
            }
            value += c;
        }
        if (_pos >= _text.size()) {
            throw PolicyError("profile string is not closed");
        }
        ++_pos;
        return {Node::Type::String, std::move(value), {}};
    }

    Node readAtom() {
        const std::size_t start = _pos;
        while (_pos < _text.size()) {
            const char c = _text[_pos];
            const bool atomChar = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '*';
            if (!atomChar) {
                break;
            }
            ++_pos;
        }
        // Without this check an unexpected character inside a list would give empty atoms forever,
        // as the cursor would not move.
        if (_pos == start) {
            throw PolicyError("profile holds an unexpected character");
        }
        return {Node::Type::Atom, std::string(_text.substr(start, _pos - start)), {}};
    }

    std::string_view _text;
    std::size_t _pos = 0;
};

bool isAtom(const Node& node, std::string_view text) {
    return node.type == Node::Type::Atom && node.text == text;
}

// Needs no type test: atoms and strings have no items, so the size test rejects them.
bool isForm(const Node& node, std::string_view head, std::string_view argument) {
    return node.items.size() == 2 && isAtom(node.items[0], head) && isAtom(node.items[1], argument);
}

PathRule pathFilter(const Node& node) {
    if (node.type != Node::Type::List || node.items.size() != 2 || node.items[1].type != Node::Type::String) {
        throw PolicyError("profile holds an unknown filter");
    }
    PathRule rule{PathRule::Kind::Literal, node.items[1].text};
    if (isAtom(node.items[0], "subpath")) {
        rule.kind = PathRule::Kind::Subpath;
    } else if (!isAtom(node.items[0], "literal")) {
        throw PolicyError("profile holds an unknown filter");
    }
    // The emptiness test must come first, since front() on an empty string is undefined.
    if (rule.path.empty() || rule.path.front() != '/') {
        throw PolicyError("profile path is not absolute");
    }
    return rule;
}

}  // namespace

Policy ParsePolicy(std::string_view text) {
    const std::vector<Node> forms = Reader(text).readAll();
    // These two forms alone are a valid profile and give an empty Policy, which allows no file.
    if (forms.size() < 2 || !isForm(forms[0], "version", "1") || !isForm(forms[1], "deny", "default")) {
        throw PolicyError("profile does not start with (version 1) (deny default)");
    }
    Policy policy;
    for (std::size_t i = 2; i < forms.size(); ++i) {
        const Node& form = forms[i];
        if (form.items.size() < 2 || !isAtom(form.items[0], "allow")) {
            throw PolicyError("profile holds a rule other than allow");
        }
        const Node& operation = form.items[1];
        // Accepted only without filters. With one, it falls through to the loop and is refused as
        // an unknown operation.
        if (form.items.size() == 2 && isAtom(operation, "file-read-metadata")) {
            continue;  // Landlock never restricts reading metadata
        }
        // An operation without a filter, such as (allow file-read*), is refused rather than taken
        // to mean every path.
        if (form.items.size() < 3) {
            throw PolicyError("profile holds an unknown rule");
        }
        // One rule may carry several filters: (allow file-read* (literal "/a") (subpath "/b"))
        // adds two entries to the read list.
        for (std::size_t k = 2; k < form.items.size(); ++k) {
            PathRule rule = pathFilter(form.items[k]);
            if (isAtom(operation, "process-exec")) {
                // The execute list keeps bare paths without a kind, so a subpath could not be told
                // from a single program later.
                if (rule.kind != PathRule::Kind::Literal) {
                    throw PolicyError("profile allows executing a whole folder");
                }
                policy.execute.push_back(std::move(rule.path));
            } else if (isAtom(operation, "file-read*")) {
                policy.read.push_back(std::move(rule));
            } else if (isAtom(operation, "file-write*")) {
                policy.write.push_back(std::move(rule));
            } else {
                throw PolicyError("profile holds an unknown operation");
            }
        }
    }
    return policy;
}

}  // namespace kavro::launcher
