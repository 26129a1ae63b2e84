/*
 * Pins the rules for file names and the exact sentence given when one is broken. Tables send names
 * to filenameProblem, as text or as native bytes, and compare the answer with a whole message, or
 * with nullopt for an acceptable name. originalFileName raises that message as an exception,
 * savePathProblem applies the rules to the end of a path, and visibleFilenameForError makes a name
 * fit for display. As a name can break several rules, the expected text also fixes which one is
 * reported.
 */
#include "kavro_media/file_names.h"

#include <gtest/gtest.h>

#include "kavro_common/errors.h"

namespace kavro {
namespace {

// Written out in full, so a change of wording in the checker fails these tests until both agree.
const QString kEmpty = QStringLiteral("Choose a non-empty filename.");
const QString kUnicode = QStringLiteral("Rename this file: its name contains invalid Unicode.");
const QString kUnsafe = QStringLiteral(
    "Rename this file: filenames cannot contain folder separators, control characters or < > : \" | ? *.");
const QString kFormatting =
    QStringLiteral("Rename this file: its name contains hidden direction or formatting characters.");
const QString kEdges =
    QStringLiteral("Rename this file: filenames cannot start or end with whitespace, or end with a dot.");
const QString kReserved = QStringLiteral("Rename this file: this name is reserved by Windows.");
// The byte limit is part of the sentence, so the two limits tested here need a text apiece.
const QString kOver180 = QStringLiteral("Shorten this filename: its encoded name exceeds the 180-byte limit.");
const QString kOver255 = QStringLiteral("Shorten this filename: its encoded name exceeds the 255-byte limit.");

QString repeat(const QString& unit, int n) { return unit.repeated(n); }
// Builds the string from a single UTF-16 unit, which allows a lone surrogate; valid UTF-8 could
// not produce one.
QString u(char16_t c) { return QString(QChar(c)); }

// `limit` counts bytes of UTF-8, not characters; nullopt in `problem` marks an acceptable name.
struct NameCase {
    const char* label;
    QString name;
    int limit;
    std::optional<QString> problem;
};

TEST(FilenameProblem, RulesAndBoundaries) {
    // 60 of these make exactly 180 bytes and pass; 61 make 183, over 180 yet within 255; 86 make
    // 258 and fail there too.
    const QString euro = QString::fromUtf8("\u20ac");  // three bytes in UTF-8
    // The reserved names show how far a match reaches: letter case does not matter, and the part
    // before the first dot counts without its trailing spaces, so `con .jpg` and `Com1.tar.gz` are
    // refused while `console`, `com0`, `com10` and `photo.con` pass. Superscript digits count as
    // digits there. U+FFFD is refused as invalid Unicode because a failed decode leaves it behind.
    // `...` is not treated as empty but as ending with a dot.
    const NameCase cases[] = {
        {"plain", QStringLiteral("IMG_0001.CR3"), 180, std::nullopt},
        {"empty", QString(), 180, kEmpty},
        {"dot", QStringLiteral("."), 180, kEmpty},
        {"dot dot", QStringLiteral(".."), 180, kEmpty},
        {"three dots end with a dot", QStringLiteral("..."), 180, kEdges},
        {"hidden file", QStringLiteral(".profile.jpg"), 180, std::nullopt},
        {"lone high surrogate", QStringLiteral("a") + u(0xD800) + QStringLiteral(".jpg"), 180, kUnicode},
        {"lone low surrogate", u(0xDC00) + QStringLiteral("a.jpg"), 180, kUnicode},
        {"undecodable byte mark", QStringLiteral("a") + u(0xFFFD) + QStringLiteral(".jpg"), 180, kUnicode},
        {"paired surrogates (emoji)", QString::fromUtf8("\U0001F600.jpg"), 180, std::nullopt},
        {"colon", QStringLiteral("a:b.jpg"), 180, kUnsafe},
        {"slash", QStringLiteral("a/b.jpg"), 180, kUnsafe},
        {"backslash", QStringLiteral("a\\b.jpg"), 180, kUnsafe},
        {"quote", QStringLiteral("a\"b.jpg"), 180, kUnsafe},
        {"star", QStringLiteral("a*.jpg"), 180, kUnsafe},
        {"tab", QStringLiteral("a\tb.jpg"), 180, kUnsafe},
        {"delete", u(0x7F) + QStringLiteral("a.jpg"), 180, kUnsafe},
        {"C1 control", QStringLiteral("a") + u(0x9F) + QStringLiteral(".jpg"), 180, kUnsafe},
        {"line separator", QStringLiteral("a") + u(0x2028) + QStringLiteral(".jpg"), 180, kUnsafe},
        {"unsafe before formatting", u(0x202E) + QStringLiteral("a:b.jpg"), 180, kUnsafe},
        {"zero width space", QStringLiteral("a") + u(0x200B) + QStringLiteral(".jpg"), 180, kFormatting},
        {"right-to-left override", QStringLiteral("photo") + u(0x202E) + QStringLiteral("gpj.exe"), 180, kFormatting},
        {"isolate", QStringLiteral("a") + u(0x2066) + QStringLiteral(".jpg"), 180, kFormatting},
        {"byte order mark", u(0xFEFF) + QStringLiteral("a.jpg"), 180, kFormatting},
        {"leading space", QStringLiteral(" a.jpg"), 180, kEdges},
        {"trailing space", QStringLiteral("a.jpg "), 180, kEdges},
        {"trailing dot", QStringLiteral("a.jpg."), 180, kEdges},
        {"trailing no-break space", QStringLiteral("a.jpg") + u(0xA0), 180, kEdges},
        {"leading ideographic space", u(0x3000) + QStringLiteral("a.jpg"), 180, kEdges},
        {"inner space is fine", QStringLiteral("my photo.jpg"), 180, std::nullopt},
        {"CON", QStringLiteral("CON"), 180, kReserved},
        {"con with extension", QStringLiteral("con.jpg"), 180, kReserved},
        {"con space before dot", QStringLiteral("con .jpg"), 180, kReserved},
        {"Com1.tar.gz", QStringLiteral("Com1.tar.gz"), 180, kReserved},
        {"lpt superscript three", QStringLiteral("lpt") + u(0x00B3) + QStringLiteral(".png"), 180, kReserved},
        {"COM superscript one", QStringLiteral("COM") + u(0x00B9), 180, kReserved},
        {"conout$", QStringLiteral("CONOUT$.txt"), 180, kReserved},
        {"console", QStringLiteral("console.jpg"), 180, std::nullopt},
        {"com0", QStringLiteral("com0.jpg"), 180, std::nullopt},
        {"com10", QStringLiteral("com10.jpg"), 180, std::nullopt},
        {"reserved word later in name", QStringLiteral("photo.con"), 180, std::nullopt},
        {"180 ASCII bytes", repeat(QStringLiteral("a"), 176) + QStringLiteral(".jpg"), 180, std::nullopt},
        {"181 ASCII bytes", repeat(QStringLiteral("a"), 177) + QStringLiteral(".jpg"), 180, kOver180},
        {"60 three-byte characters", repeat(euro, 60), 180, std::nullopt},
        {"61 three-byte characters", repeat(euro, 61), 180, kOver180},
        {"61 three-byte characters save path", repeat(euro, 61), 255, std::nullopt},
        {"255 bytes save path", repeat(QStringLiteral("b"), 255), 255, std::nullopt},
        {"256 bytes save path", repeat(QStringLiteral("b"), 256), 255, kOver255},
        {"86 three-byte characters save path", repeat(euro, 86), 255, kOver255},
    };
    for (const auto& c : cases) {
        // Comparing the text, not just success, fixes the order of the rules: a name with both an
        // override character and a colon must report the colon.
        EXPECT_EQ(filenameProblem(c.name, c.limit), c.problem) << c.label;
    }
}

TEST(FilenameProblem, NativeBytesMustBeUtf8) {
    // E2 82 is a three-byte sequence cut short, ED A0 80 encodes the surrogate U+D800, and C0 AF
    // is an overlong `/` that must be reported as invalid Unicode, not as a separator. When adding
    // literals, keep hex digits from directly following a hex escape, or they become part of it.
    const struct {
        const char* label;
        QByteArray bytes;
        std::optional<QString> problem;
    } cases[] = {
        {"valid UTF-8", QByteArray("caf\xc3\xa9.jpg"), std::nullopt},
        {"Latin-1 byte", QByteArray("caf\xe9.jpg"), kUnicode},
        {"truncated sequence", QByteArray("a\xe2\x82.jpg"), kUnicode},
        {"encoded surrogate", QByteArray("a\xed\xa0\x80.jpg"), kUnicode},
        {"overlong slash", QByteArray("a\xc0\xaf.jpg"), kUnicode},
        {"empty", QByteArray(), kEmpty},
        {"rules still apply", QByteArray("a:b.jpg"), kUnsafe},
    };
    for (const auto& c : cases) EXPECT_EQ(filenameProblem(c.bytes), c.problem) << c.label;
}

TEST(FilenameProblem, OriginalFileNameRaisesTheProblemText) {
    EXPECT_EQ(originalFileName(QStringLiteral("ok.jpg")), QStringLiteral("ok.jpg"));
    // Caught by hand because the text matters as well as the type; an exception of another type
    // escapes and fails the test.
    try {
        originalFileName(QStringLiteral("nul.jpg"));
        FAIL() << "reserved name accepted";
    } catch (const FormatError& e) {
        EXPECT_EQ(QString::fromStdString(e.message()), kReserved);
    }
}

TEST(FilenameProblem, SavePathChecksTheLastComponent) {
    EXPECT_EQ(savePathProblem(QStringLiteral("/home/u/Pictures/a.jpg")), std::nullopt);
    // The whole path is 17 + 255 = 272 bytes and passes, so the limit applies to the last
    // component alone.
    EXPECT_EQ(savePathProblem(QStringLiteral("/home/u/Pictures/") + repeat(QStringLiteral("x"), 255)), std::nullopt);
    EXPECT_EQ(savePathProblem(QStringLiteral("/home/u/") + repeat(QStringLiteral("x"), 256)), kOver255);
    EXPECT_EQ(savePathProblem(QStringLiteral("/home/u/aux.jpg")), kReserved);
    EXPECT_EQ(savePathProblem(QStringLiteral("/home/u/Pictures/")), std::nullopt);
    // The bare root counts as an unsafe name, not an empty one, although a slash after a folder
    // name is accepted just above.
    EXPECT_EQ(savePathProblem(QStringLiteral("/")), kUnsafe);
    EXPECT_EQ(savePathProblem(QString()), kEmpty);
}

TEST(VisibleFilenameForError, LongAndHostileNames) {
    const QString emoji = QString::fromUtf8("\U0001F600");
    // The cut counts code points of the unescaped name, and escapes do not use up the allowance:
    // 90 line feeds give 80 escapes, 480 characters, and then the ellipsis. An emoji counts once
    // although it takes two UTF-16 units. A surrogate without its partner is escaped, while a pair
    // is shown as it is.
    const struct {
        const char* label;
        QString name;
        QString shown;
    } cases[] = {
        {"plain", QStringLiteral("a.jpg"), QStringLiteral("a.jpg")},
        {"80 code points whole", repeat(QStringLiteral("a"), 80), repeat(QStringLiteral("a"), 80)},
        {"81 code points cut", repeat(QStringLiteral("a"), 81), repeat(QStringLiteral("a"), 80) + u(0x2026)},
        {"emoji count once", repeat(emoji, 81), repeat(emoji, 80) + u(0x2026)},
        {"line feed", QStringLiteral("a\nb"), QStringLiteral("a\\u000ab")},
        {"tab", QStringLiteral("\t"), QStringLiteral("\\u0009")},
        {"override and separator", QStringLiteral("x") + u(0x202E) + QStringLiteral("/y"),
         QStringLiteral("x\\u202e\\u002fy")},
        {"byte order mark", u(0xFEFF), QStringLiteral("\\ufeff")},
        {"lone surrogate", QStringLiteral("a") + u(0xD83D), QStringLiteral("a\\ud83d")},
        {"escaped long name cut by code points", repeat(QStringLiteral("\n"), 90),
         repeat(QStringLiteral("\\u000a"), 80) + u(0x2026)},
    };
    for (const auto& c : cases) EXPECT_EQ(visibleFilenameForError(c.name), c.shown) << c.label;
}

}  // namespace
}  // namespace kavro
