// The browser's folder rules: which folder holds which file, which folders
// and files a view shows, in which order.
#include <gtest/gtest.h>

#include "kavro_uploader/ui/browser/client_folders.h"
#include "kavro_uploader/ui/browser/save_filename_dialog.h"

using namespace kavro;
using namespace kavro::ui;

namespace {

// Small listings are built in memory and the ids, labels and sizes that come back are compared, so
// no screen or server takes part. A listing answers with indices into its own files and with
// pointers to folder rows, which the helpers turn into string lists that compare and print well.
// The expected lists are exact, so they fix the order as well as the contents. The last test needs
// no listing and calls the save dialog's static name check with a typed name and the original
// extension.
DesktopDownloadFile file(const QString& id, const QString& name, const QString& category, qint64 size = 10) {
    DesktopDownloadFile f;
    f.id = id;
    f.name = name;
    f.category = category;
    f.size = size;
    return f;
}

// An index means something only in the listing that returned it, so pass the same listing that
// answered the query.
QStringList ids(const BrowserListing& listing, const std::vector<int>& indices) {
    QStringList out;
    for (int i : indices) out << listing.file(i).id;
    return out;
}

QStringList labels(const std::vector<const _ClientFolder*>& folders) {
    QStringList out;
    for (const auto* f : folders) out << f->label;
    return out;
}

TEST(BrowserFolders, MembershipByCategory) {
    struct Case {
        const char* category;
        QStringList folders;  // every folder that holds it, in table order
    };
    // A file in a sub-folder also belongs to its parent, hence two ids for signature and raw
    // files. An empty or unknown category falls to "other", so a file with a new category still
    // has a folder to show in.
    const Case cases[] = {
        {"signature_insta", {"signature", "instagram"}},
        {"signature_fb", {"signature", "facebook"}},
        {"signature_full", {"signature", "full"}},
        {"raw_photos", {"raw", "photos"}},
        {"raw_videos", {"raw", "videos"}},
        {"preview", {"other"}},
        {"conversion_preview", {"other"}},
        {"", {"other"}},
        {"something_new", {"other"}},
    };
    for (const Case& c : cases) {
        const DesktopDownloadFile f = file("a", "a.jpg", QString::fromLatin1(c.category));
        QStringList holding;
        // Every row of the table is tried, not just the expected ones, so a folder that wrongly
        // claims a file fails the test too. Changing the table's order changes these lists.
        for (const _ClientFolder& row : clientFolders())
            if (_inFolder(f, row.id)) holding << row.id;
        EXPECT_EQ(holding, c.folders) << c.category;
        // Without a folder id the question is about the top of the collection, which holds a file
        // of any category.
        EXPECT_TRUE(_inFolder(f, std::nullopt)) << c.category;
    }
}

TEST(BrowserFolders, OnlyFoldersWithFilesShowAndSearchOrPrivacyHidesThem) {
    const BrowserListing raw({file("1", "a.cr2", "raw_photos"), file("2", "b.cr2", "raw_photos")});
    EXPECT_EQ(labels(raw._visibleFolders(std::nullopt, {}, false)), QStringList{"RAW files"});
    EXPECT_EQ(labels(raw._visibleFolders(QStringLiteral("raw"), {}, false)), QStringList{"Photos"});
    // Photos has no sub-folders, so a folder with files in it can still have no folder to show.
    EXPECT_TRUE(raw._visibleFolders(QStringLiteral("photos"), {}, false).empty());
    EXPECT_TRUE(raw._visibleFolders(std::nullopt, QStringLiteral(" a "), false).empty());
    EXPECT_TRUE(raw._visibleFolders(std::nullopt, {}, true).empty());
    // A search of blanks is no search.
    EXPECT_EQ(labels(raw._visibleFolders(std::nullopt, QStringLiteral("   "), false)), QStringList{"RAW files"});

    // "x" is no known category, so the third file brings up "Other files". Inside signature only
    // Instagram appears, since no file belongs to the other two sub-folders.
    const BrowserListing every({file("1", "a", "signature_insta"), file("2", "b", "raw_videos"), file("3", "c", "x")});
    EXPECT_EQ(labels(every._visibleFolders(std::nullopt, {}, false)),
              (QStringList{"Signature Edits", "RAW files", "Other files"}));
    EXPECT_EQ(labels(every._visibleFolders(QStringLiteral("signature"), {}, false)), QStringList{"Instagram"});
}

TEST(BrowserFolders, VisibleFilesSearchSortAndReverse) {
    // File "b" is added before "a" under the same lower-cased name, so a sort that merely kept the
    // order of arrival would fail. The sizes are distinct, so a wrong set of files shows in the
    // sum.
    const BrowserListing listing({file("b", "IMG_0002.jpg", "signature_full", 5),
                                  file("a", "img_0002.JPG", "signature_full", 7),
                                  file("c", "Beach.jpg", "signature_insta", 11),
                                  file("d", "IMG_0001.jpg", "raw_photos", 13)});
    // Equal lower-cased names fall back to the ids; Z–A reverses ties too.
    EXPECT_EQ(ids(listing, listing._visibleFiles(std::nullopt, {}, true)), (QStringList{"c", "d", "a", "b"}));
    // This is the ascending order c, d, a, b read backwards. Reversing only the name comparison
    // would leave a before b.
    EXPECT_EQ(ids(listing, listing._visibleFiles(std::nullopt, {}, false)), (QStringList{"b", "a", "d", "c"}));
    EXPECT_EQ(ids(listing, listing._visibleFiles(std::nullopt, QStringLiteral("  IMG_00 "), true)),
              (QStringList{"d", "a", "b"}));
    // Both conditions must hold: "d" matches the search but lies in raw, and "c" lies in signature
    // but has no "img" in its name.
    EXPECT_EQ(ids(listing, listing._visibleFiles(QStringLiteral("signature"), QStringLiteral("img"), true)),
              (QStringList{"a", "b"}));
    // 5 + 7 + 11 = 23: the parent folder counts its sub-folders' files and leaves out the 13 bytes
    // in raw.
    EXPECT_EQ(listing.totalSize(listing._folderFiles(QStringLiteral("signature"))), 23);
    EXPECT_TRUE(listing._visibleFiles(std::nullopt, QStringLiteral("zzz"), true).empty());
}

TEST(SaveAsName, ValidationAndExtension) {
    struct Case {
        const char* typed;
        const char* original;
        const char* message;  // nullptr: passes
    };
    // The extension is compared without regard to case, and a file that had none accepts names
    // such as ".profile". "con.jpg" shows that a reserved name stays reserved with an extension
    // after it.
    const Case cases[] = {
        {"photo.jpg", ".jpg", nullptr},
        {"photo.JPG", ".jpg", nullptr},
        {"photo.png", ".jpg", "Keep the original .jpg file extension."},
        {"photo", ".jpg", "Keep the original .jpg file extension."},
        {"readme", "", nullptr},
        {".profile", "", nullptr},
        {"", ".jpg", "Choose a non-empty filename."},
        {"..", ".jpg", "Choose a non-empty filename."},
        {"a/b.jpg", ".jpg",
         "Rename this file: filenames cannot contain folder separators, control characters or < > : \" | ? *."},
        {"con.jpg", ".jpg", "Rename this file: this name is reserved by Windows."},
    };
    for (const Case& c : cases) {
        const auto message = _SaveFilenameDialog::validate(QString::fromUtf8(c.typed), QString::fromUtf8(c.original));
        if (c.message) EXPECT_EQ(message, QString::fromUtf8(c.message)) << c.typed;
        else EXPECT_EQ(message, std::nullopt) << c.typed;
    }
    // 256 letters and ".jpg" make 260 bytes, since each of these characters takes one byte in
    // UTF-8.
    EXPECT_EQ(_SaveFilenameDialog::validate(QString(256, QLatin1Char('a')) + QStringLiteral(".jpg"), ".jpg"),
              QStringLiteral("Shorten this filename: its encoded name exceeds the 255-byte limit."));
}

}  // namespace
