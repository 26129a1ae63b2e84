/*
 * Decides whether a name may be used for a file by running a fixed series of checks and returning
 * the message of the first one that fails. The character checks share one walker that turns UTF-16
 * into code points, so a surrogate pair is tested as one character. Raw bytes are decoded first
 * and then take the same route as text, while a path is cut down to its last component. The
 * display helper reuses the same character tests to choose what to escape.
 */
#include "kavro_media/file_names.h"

#include <QStringDecoder>

#include "kavro_common/errors.h"

namespace kavro {
namespace {

const QString kEmptyName = QStringLiteral("Choose a non-empty filename.");
const QString kInvalidUnicode = QStringLiteral("Rename this file: its name contains invalid Unicode.");
const QString kUnsafeCharacters = QStringLiteral(
    "Rename this file: filenames cannot contain folder separators, control characters or < > : \" | ? *.");
const QString kUnsafeFormatting =
    QStringLiteral("Rename this file: its name contains hidden direction or formatting characters.");
const QString kEdgeWhitespace =
    QStringLiteral("Rename this file: filenames cannot start or end with whitespace, or end with a dot.");
const QString kReserved = QStringLiteral("Rename this file: this name is reserved by Windows.");

constexpr char32_t kReplacementCharacter = 0xFFFD;
constexpr char32_t kLoneSurrogate = 0xFFFFFFFF;  // marks an unpaired UTF-16 unit

// U+2028 and U+2029 are listed by value because the control ranges in the default branch do not
// cover them.
bool isUnsafeCharacter(char32_t c) {
    switch (c) {
    case U'<': case U'>': case U':': case U'"': case U'/': case U'\\': case U'|': case U'?': case U'*':
    case 0x2028: case 0x2029:
        return true;
    default:
        return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    }
}

// U+200C and U+200D lie outside these ranges, so names that use the two joiners pass.
bool isUnsafeFormatting(char32_t c) {
    return c == 0x200B || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || c == 0x2060 ||
           (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF;
}

// The white space of a Unicode regular expression's \s.
bool isWhitespace(char32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0: case 0x1680:
    case 0x202F: case 0x205F: case 0x3000: case 0x2028: case 0x2029: case 0xFEFF:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// Walks UTF-16 code units as code points; an unpaired surrogate comes back
// as its own unit value with `lone` set.
template <typename Visit>
void forEachCodePoint(const QString& text, Visit visit) {
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t u = text.at(i).unicode();
        // A high unit counts as half of a pair only if a low unit follows: D83D DE00 is visited
        // once as U+1F600, while D83D at the end of the text is visited alone with the flag set.
        if (QChar::isHighSurrogate(u) && i + 1 < n && QChar::isLowSurrogate(text.at(i + 1).unicode())) {
            if (!visit(QChar::surrogateToUcs4(u, text.at(i + 1).unicode()), false)) return;
            ++i;
        } else {
            if (!visit(char32_t(u), QChar::isSurrogate(u))) return;
        }
    }
}

bool hasInvalidUnicode(const QString& name) {
    bool found = false;
    forEachCodePoint(name, [&](char32_t c, bool lone) {
        found = lone || c == kReplacementCharacter;
        return !found;
    });
    return found;
}

template <typename Test>
bool anyCodePoint(const QString& name, Test test) {
    bool found = false;
    forEachCodePoint(name, [&](char32_t c, bool) {
        found = test(c);
        return !found;
    });
    return found;
}

char32_t firstCodePoint(const QString& name) {
    // An empty text keeps this start value, which isWhitespace does not match.
    char32_t first = kLoneSurrogate;
    forEachCodePoint(name, [&](char32_t c, bool) {
        first = c;
        return false;
    });
    return first;
}

char32_t lastCodePoint(const QString& name) {
    // Needs a non-empty name, because back() has no unit to return otherwise; filenameProblem has
    // already returned for an empty one.
    const char16_t u = name.back().unicode();
    if (QChar::isLowSurrogate(u) && name.size() >= 2 && QChar::isHighSurrogate(name.at(name.size() - 2).unicode()))
        return QChar::surrogateToUcs4(name.at(name.size() - 2).unicode(), u);
    return u;
}

// Only the text before the first dot counts: "CON .tar.gz" gives "CON ", which becomes "con" and
// is reserved, while ".con" has an empty stem and passes.
bool isReservedStem(const QString& name) {
    QString stem = name.section(QLatin1Char('.'), 0, 0);
    while (!stem.isEmpty() && (stem.back() == QLatin1Char(' ') || stem.back() == QLatin1Char('.'))) stem.chop(1);
    // Only ASCII letters matter for the comparison; the superscript digits
    // have no case.
    QString lower;
    lower.reserve(stem.size());
    // Full Unicode lowering would turn the Kelvin sign U+212A into "k" and make a different name
    // equal "clock$".
    for (QChar c : stem) lower.append(c.unicode() < 0x80 ? c.toLower() : c);
    static const QString fixed[] = {QStringLiteral("con"),   QStringLiteral("prn"),    QStringLiteral("aux"),
                                    QStringLiteral("nul"),   QStringLiteral("conin$"), QStringLiteral("conout$"),
                                    QStringLiteral("clock$")};
    for (const QString& word : fixed)
        if (lower == word) return true;
    // The size test reserves "com1" and "lpt9" but lets "com" and "com10" through; "com0" passes
    // because its digit is out of range.
    if (lower.size() == 4 && (lower.startsWith(QLatin1String("com")) || lower.startsWith(QLatin1String("lpt")))) {
        const char16_t d = lower.at(3).unicode();
        return (d >= u'1' && d <= u'9') || d == 0x00B9 || d == 0x00B2 || d == 0x00B3;
    }
    return false;
}

}  // namespace

std::optional<QString> filenameProblem(const QString& name, int maximumBytes) {
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) return kEmptyName;
    if (hasInvalidUnicode(name)) return kInvalidUnicode;
    if (anyCodePoint(name, isUnsafeCharacter)) return kUnsafeCharacters;
    if (anyCodePoint(name, isUnsafeFormatting)) return kUnsafeFormatting;
    // Control characters were rejected above, so a trailing tab is reported as an unsafe character
    // and not as edge whitespace.
    const char32_t last = lastCodePoint(name);
    if (isWhitespace(firstCodePoint(name)) || isWhitespace(last) || last == U'.') return kEdgeWhitespace;
    if (isReservedStem(name)) return kReserved;
    // The limit counts UTF-8 bytes: with 180, sixty three-byte characters fit and sixty-one (183
    // bytes) do not.
    if (name.toUtf8().size() > maximumBytes)
        return QStringLiteral("Shorten this filename: its encoded name exceeds the %1-byte limit.").arg(maximumBytes);
    return std::nullopt;
}

std::optional<QString> filenameProblem(const QByteArray& nativeName, int maximumBytes) {
    if (nativeName.isEmpty() || nativeName == "." || nativeName == "..") return kEmptyName;
    // Stateless decoding also reports a sequence cut off at the end of the input, such as a final
    // C3 byte, instead of waiting for more.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString name = decoder.decode(nativeName);
    if (decoder.hasError()) return kInvalidUnicode;
    return filenameProblem(name, maximumBytes);
}

QString originalFileName(const QString& name) {
    if (auto problem = filenameProblem(name, kUploadNameMaximumBytes)) throw FormatError(problem->toStdString());
    return name;
}

std::optional<QString> savePathProblem(const QString& path) {
    // POSIX basename: trailing separators do not count, "/" stays "/".
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/'))) trimmed.chop(1);
    // "/a/b//" has been trimmed to "/a/b" here and yields "b"; "/" is checked as it stands and
    // fails as a separator.
    const qsizetype slash = trimmed.lastIndexOf(QLatin1Char('/'));
    const QString last = (slash < 0 || trimmed == QLatin1String("/")) ? trimmed : trimmed.mid(slash + 1);
    return filenameProblem(last, kSavePathNameMaximumBytes);
}

QString visibleFilenameForError(const QString& name) {
    constexpr int kShown = 80;
    QString out;
    int count = 0;
    bool longer = false;
    forEachCodePoint(name, [&](char32_t c, bool lone) {
        // The 81st code point proves that the name is longer, so a name of exactly 80 gets no
        // ellipsis.
        if (count == kShown) {
            longer = true;
            return false;
        }
        ++count;
        // An unpaired surrogate cannot be shown or encoded; it is escaped too.
        if (lone || isUnsafeCharacter(c) || isUnsafeFormatting(c)) {
            out += QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'));
        } else {
            out += QString::fromUcs4(&c, 1);
        }
        return true;
    });
    if (longer) out += QChar(0x2026);
    return out;
}

}  // namespace kavro
