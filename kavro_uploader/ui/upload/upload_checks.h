#pragma once
// The checks of one upload preparation (each file's header admission, then
// its protected probe) run on a few workers at once. Every outcome keeps its
// file's place in the list, so what the preparation makes of them (rows,
// skipped count, rename lines, check errors) reads as if the files had been
// checked one after another.
#include <QString>
#include <QCoroTask>
#include <exception>
#include <functional>
#include <vector>

#include "kavro_uploader/media_validation.h"

namespace kavro::ui {

// How many files a preparation checks at once: one per core, and no more
// decoders than the machine's memory holds when each reaches the protected
// helper's footprint cap; always at least one.
int mediaCheckWorkers(int cores, qint64 physicalMemoryBytes);
// The same for this machine.
int mediaCheckWorkers();

struct MediaCheck {
    QString file;
    UploadCategory category = UploadCategory::rawPhotos;
};

struct MediaCheckOutcome {
    MediaValidationResult result;
    std::exception_ptr error;  // the check raised an error instead of judging the file
};

using MediaCheckRun = std::function<QCoro::Task<MediaValidationResult>(QString file, UploadCategory category)>;

// Runs `check` on every entry, at most `workers` at once, and returns the
// outcomes in the order of `checks` once every started check has ended.
// When `stopped` answers true no further check starts; the outcomes of the
// checks that never started are left empty, so callers must not use them.
QCoro::Task<std::vector<MediaCheckOutcome>> runMediaChecks(std::vector<MediaCheck> checks, int workers,
                                                           MediaCheckRun check, std::function<bool()> stopped);

}  // namespace kavro::ui
