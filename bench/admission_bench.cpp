// Admission of 2,000 mixed files, one after another as the upload pipeline
// runs it, against `file --mime-type` reading the same files in one process.
// Prints both times and their ratio.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

#include "kavro_uploader/media_validation.h"
#include "testsupport/run_task.h"

namespace {

using kavro::UploadCategory;

// One kind of upload. The name ends up as the tail of each generated file's name, so its extension
// reaches the validator; the category goes with the path.
struct Sample {
    QString name;
    QByteArray bytes;
    UploadCategory category;
};

// The directory macro must expand to a string literal, as it is joined to the next one at compile
// time. A missing fixture aborts the run, so it cannot turn into an empty sample.
QByteArray readFixture(const QString& name) {
    QFile f(QStringLiteral(KAVRO_TESTDATA_DIR "/admission/") + name);
    if (!f.open(QIODevice::ReadOnly)) qFatal("missing fixture %s", qPrintable(name));
    return f.readAll();
}

// Eight fixtures and three contents built here. The last two entries carry a .jpg name over ELF
// and HTML bytes, so name and content disagree.
std::vector<Sample> samples() {
    // The length is spelled out because the literal holds zero bytes; without it the array would
    // end after "II*".
    QByteArray cr2("II*\0\x10\0\0\0CR\x02\0", 12);
    cr2.append(QByteArray(4096, '\x11'));
    // The literal is split because a hex escape takes in every hex digit that follows, and the E
    // of ELF is one.
    QByteArray elf("\x7f" "ELF\x02\x01\x01", 7);
    elf.append(QByteArray(4096, '\0'));
    QByteArray html("\xEF\xBB\xBF<!DOCTYPE html><html>");
    html.append(QByteArray(2048, ' '));
    return {
        {QStringLiteral("clip.mp4"), readFixture(QStringLiteral("video_isom.mp4")), UploadCategory::rawVideos},
        {QStringLiteral("clip.mov"), readFixture(QStringLiteral("video.mov")), UploadCategory::rawVideos},
        {QStringLiteral("clip.mkv"), readFixture(QStringLiteral("video.mkv")), UploadCategory::rawVideos},
        {QStringLiteral("clip.mts"), readFixture(QStringLiteral("video_188.mts")), UploadCategory::rawVideos},
        {QStringLiteral("photo.jpg"), readFixture(QStringLiteral("photo.jpg")), UploadCategory::instagram},
        {QStringLiteral("photo.png"), readFixture(QStringLiteral("photo.png")), UploadCategory::fullQuality},
        {QStringLiteral("photo.webp"), readFixture(QStringLiteral("photo.webp")), UploadCategory::rawPhotos},
        {QStringLiteral("photo.tiff"), readFixture(QStringLiteral("photo.tiff")), UploadCategory::rawPhotos},
        {QStringLiteral("shot.cr2"), cr2, UploadCategory::rawPhotos},
        {QStringLiteral("tool.jpg"), elf, UploadCategory::instagram},
        {QStringLiteral("page.jpg"), html, UploadCategory::instagram},
    };
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    constexpr int kFiles = 2000;
    QTemporaryDir dir;
    const auto kinds = samples();
    std::vector<std::pair<QString, UploadCategory>> files;
    QByteArray list;
    for (int i = 0; i < kFiles; ++i) {
        // Eleven kinds in turn: file 11 is an mp4 again, named "11-clip.mp4". Of 2,000 files the
        // first nine kinds get 182 each and the last two 181.
        const Sample& s = kinds[size_t(i) % kinds.size()];
        const QString path = dir.filePath(QStringLiteral("%1-%2").arg(i).arg(s.name));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(s.bytes) != s.bytes.size()) qFatal("cannot write %s", qPrintable(path));
        files.emplace_back(path, s.category);
        list += QFile::encodeName(path) + '\n';
    }
    const QString listFile = dir.filePath(QStringLiteral("list.txt"));
    QFile lf(listFile);
    if (!lf.open(QIODevice::WriteOnly)) qFatal("cannot write the list");
    lf.write(list);
    // The child process opens the list by name, so buffered bytes must be on file before it
    // starts.
    lf.close();

    // The list is taken by value so that it lives in the coroutine across its suspensions; the
    // counter is only pointed to and must outlive the task. Each file is awaited before the next
    // begins.
    auto admitAll = [](std::vector<std::pair<QString, UploadCategory>> files, int* accepted) -> QCoro::Task<void> {
        for (const auto& [path, category] : files)
            if ((co_await kavro::validateMediaHeader(path, category)).accepted) ++*accepted;
    };
    int accepted = 0;
    kavro::test::runTask(admitAll(files, &accepted));  // warm the page cache and the thread pool
    // The warm-up run counted into the same variable, which would otherwise report double.
    accepted = 0;
    QElapsedTimer timer;
    timer.start();
    kavro::test::runTask(admitAll(files, &accepted));
    const double ours = double(timer.nsecsElapsed()) / 1e6;

    QProcess file;
    // An untimed run first, to match the warm-up above. The timed one includes starting the
    // process.
    file.start(QStringLiteral("file"), {QStringLiteral("--mime-type"), QStringLiteral("-f"), listFile});
    file.waitForFinished(-1);
    timer.restart();
    file.start(QStringLiteral("file"), {QStringLiteral("--mime-type"), QStringLiteral("-f"), listFile});
    if (!file.waitForFinished(-1) || file.exitCode() != 0) qFatal("file(1) failed");
    const double peer = double(timer.nsecsElapsed()) / 1e6;

    std::printf("admission of %d files: %.1f ms (%d accepted)\n", kFiles, ours, accepted);
    std::printf("file --mime-type over the same files: %.1f ms\n", peer);
    // Above 1 means admission was faster: 50 ms against 25 ms prints 2.00x.
    std::printf("ratio file/admission: %.2fx\n", peer / ours);
    return 0;
}
