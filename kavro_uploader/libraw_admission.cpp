#include "kavro_uploader/libraw_admission.h"

#include <QFile>

namespace kavro {

const QStringList& rawExtensions() {
    static const QStringList extensions{
        QStringLiteral(".cr2"), QStringLiteral(".cr3"), QStringLiteral(".crw"), QStringLiteral(".crn"),
        QStringLiteral(".nef"), QStringLiteral(".nefx"), QStringLiteral(".nrw"), QStringLiteral(".arw"),
        QStringLiteral(".axr"), QStringLiteral(".srf"), QStringLiteral(".sr2"), QStringLiteral(".raf"),
        QStringLiteral(".orf"), QStringLiteral(".rw2"), QStringLiteral(".rwl"), QStringLiteral(".pef"),
        QStringLiteral(".dng"), QStringLiteral(".raw"), QStringLiteral(".x3f"), QStringLiteral(".3fr"),
        QStringLiteral(".fff"), QStringLiteral(".iiq"), QStringLiteral(".mos"), QStringLiteral(".mrw"),
        QStringLiteral(".erf"), QStringLiteral(".kdc"), QStringLiteral(".dcr"), QStringLiteral(".srw")};
    return extensions;
}

bool isRawExtension(const QString& extension) { return rawExtensions().contains(extension.toLower()); }

bool startsWithTiffHeader(QByteArrayView bytes) {
    if (bytes.size() < 8) return false;
    const auto b = [&](int i) { return static_cast<unsigned char>(bytes[i]); };
    return (b(0) == 73 && b(1) == 73 && b(2) == 42 && b(3) == 0) || (b(0) == 77 && b(1) == 77 && b(2) == 0 && b(3) == 42);
}

bool libRawReportedDamage(const QString& errorText) {
    // LibRaw's own reports of damaged image data, which dcraw_emu prints and
    // then develops whatever it read (black, white or noise) with status 0.
    return errorText.contains(QLatin1String(": data corrupted at "))
           || errorText.contains(QLatin1String(": Unexpected end of file"));
}

QCoro::Task<MediaProcessResult> runLibRawThroughHelper(QString program, QStringList arguments, QStringList inputFiles,
                                                      QStringList outputFiles) {
    // dcraw_emu exits 0 even when LibRaw cannot open or unpack the file, and
    // the helper then reports the missing TIFF as a failure to run: that is a
    // failed development, not a broken installation.
    MediaProcessResult result = co_await runMediaExtraction(program, arguments, inputFiles, outputFiles);
    if (result.exitCode == 0 && libRawReportedDamage(result.stderrText)) result.exitCode = 1;
    co_return result;
}

namespace {
// Half size, simplest interpolation, TIFF to the named file.
QStringList checkArguments(const QString& target, const QString& file) {
    return {QStringLiteral("-h"), QStringLiteral("-q"), QStringLiteral("0"), QStringLiteral("-T"),
            QStringLiteral("-Z"), target, file};
}
}  // namespace

QCoro::Task<bool> checkLibRawFile(QString file, QString dcrawEmu, LibRawRunner run) {
    ScratchFolder scratch(QString::fromLatin1("kavro-raw-check-"));
    const QString target = scratch.file(QString::fromLatin1("check.tiff"));
    const MediaProcessResult result = co_await run(dcrawEmu, checkArguments(target, file), QStringList(file),
                                                   QStringList(target));
    if (result.exitCode != 0) co_return false;
    QFile tiff(target);
    if (!tiff.open(QIODevice::ReadOnly) || tiff.size() < 8) co_return false;
    co_return startsWithTiffHeader(tiff.read(8));
}

}  // namespace kavro
