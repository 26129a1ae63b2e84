// Test helper: takes the per-user temporary media folder through the app's
// code, prints its path and waits until its standard input closes, then ends
// normally (or is killed before that, as a crash would end it). With
// "--start" it first clears what earlier runs left, as the app's start does.
// With "--places" it also makes one of each place a run keeps in its own
// folder (a linked-preview folder, a decoder's workspace, a conversion file),
// each holding a file, and prints their paths on the following lines; they
// are left as a run still under way when the app quits leaves them.
#include <QCoreApplication>
#include <QFile>
#include <cstdio>

#include "kavro_uploader/media_process.h"

namespace {

void print(const QString& path) { std::printf("%s\n", QFile::encodeName(path).constData()); }

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.contains(QStringLiteral("--start"))) kavro::removeStaleMediaTempFolders();
    print(kavro::mediaTempFolder());
    if (arguments.contains(QStringLiteral("--places"))) {
        const QString previews = kavro::newLinkedPreviewFolder();
        kavro::writeNewFile(previews + QStringLiteral("/photo.jpg"), "preview");
        // Never destroyed: its run had not ended when the process did.
        const auto* workspace = new kavro::ScratchFolder(QStringLiteral("kavro-media-"));
        kavro::writeNewFile(workspace->file(QStringLiteral("input.jpg")), "copy");
        const QString conversion = kavro::newMediaTempPath(QStringLiteral("kavro-conversion"), QStringLiteral(".jpg"));
        kavro::writeNewFile(conversion, "conversion");
        for (const QString& place : {previews, workspace->path(), conversion}) print(place);
    }
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) {
    }
    return 0;
}
