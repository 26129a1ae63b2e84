// Test helper: takes the per-user temporary media folder through the app's
// code, prints its path and waits until its standard input closes, then ends
// normally (or is killed before that, as a crash would end it). With
// "--start" it first clears what earlier runs left, as the app's start does;
// with "--preview" it also makes a linked-preview folder and prints its path
// on a second line.
#include <QCoreApplication>
#include <QFile>
#include <cstdio>

#include "kavro_uploader/media_process.h"

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    if (QCoreApplication::arguments().contains(QStringLiteral("--start"))) kavro::removeStaleMediaTempFolders();
    const QByteArray path = QFile::encodeName(kavro::mediaTempFolder());
    std::printf("%s\n", path.constData());
    if (QCoreApplication::arguments().contains(QStringLiteral("--preview")))
        std::printf("%s\n", QFile::encodeName(kavro::newLinkedPreviewFolder()).constData());
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) {
    }
    return 0;
}
