#pragma once
// The RAW check: LibRaw's dcraw_emu must develop a camera RAW file into a
// TIFF image inside the protected helper.
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <QCoroTask>
#include <functional>

#include "kavro_uploader/media_process.h"

namespace kavro {

// The 28 camera RAW extensions, lower case with the dot.
const QStringList& rawExtensions();
// `extension` is lower-cased before the test (".CR2" counts).
bool isRawExtension(const QString& extension);

// True for "II*\0" or "MM\0*" at the start of at least 8 bytes.
bool startsWithTiffHeader(QByteArrayView bytes);

// The decoder run of the check: program, arguments, inputs, outputs.
using LibRawRunner = std::function<QCoro::Task<MediaProcessResult>(QString, QStringList, QStringList, QStringList)>;
// True when LibRaw reported damaged or cut-off image data on standard error.
bool libRawReportedDamage(const QString& errorText);
// runMediaProcess, except that a development that made no TIFF, or one that
// LibRaw reported as damaged, counts as a failed run (exit 1) rather than as
// a helper failure or a success.
QCoro::Task<MediaProcessResult> runLibRawThroughHelper(QString program, QStringList arguments, QStringList inputFiles,
                                                      QStringList outputFiles);

// True when dcraw_emu develops `file` (half size, simplest interpolation)
// into a TIFF in a "kavro-raw-check-" scratch folder, which is gone on every
// path. Decoder-run errors are raised after the folder is gone.
QCoro::Task<bool> checkLibRawFile(QString file, QString dcrawEmu, LibRawRunner run = runLibRawThroughHelper);

}  // namespace kavro
