// Uploads: single signed PUTs and multipart uploads into a collection's
// object storage, resumable through the upload checkpoint file.
#include <QElapsedTimer>
#include <QFileInfo>
#include <QNetworkReply>
#include <QPointer>
#include <QCoroNetworkReply>

#include <algorithm>
#include <cerrno>
#include <map>
#include <sys/stat.h>

#include "kavro_common/coro.h"
#include "kavro_media/file_names.h"
#include "kavro_media/media_http.h"
#include "kavro_media/media_route.h"
#include "kavro_uploader/backend.h"
#include "kavro_uploader/streaming_put.h"
#include "kavro_uploader/upload_checkpoints.h"
#include "kavro_uploader/workspace_models.h"

namespace kavro {
namespace {

// Sends a local file to object storage through addresses handed out by the backend, and picks up
// an interrupted upload where it can. uploadFile gathers the file's facts, its checkpoint key and
// the saved checkpoints in one UploadRun, then chooses a single PUT or a multipart upload by size.
// Both paths first ask about a recorded upload, reserve a new one if none is usable, and record
// its id before sending bytes. After the completion call succeeds the checkpoint is dropped; most
// failures leave it for the next try. The other methods are small backend calls around project
// batches and scans.
constexpr std::int64_t kMaxUploadBytes = 1992294400;  // 1,900 MiB
// uploadFile compares with >=, so a file of exactly 16,777,216 bytes already goes the multipart
// way.
constexpr std::int64_t kMultipartThreshold = 16 * 1024 * 1024;
constexpr std::size_t kPartUrlGroup = 5;

constexpr const char* kTooLargeMessage = "Maximum 1,900 MiB per file (about 2 GB).";
constexpr const char* kSignInFirstMessage = "Sign in first.";
constexpr const char* kMissingPartUrlMessage = "A secure upload part URL was not returned.";
constexpr const char* kPausedMessage = "Upload paused after repeated connection errors. ";

struct LocalFile {
    QString path;  // absolute
    std::int64_t size = 0;
    std::int64_t modifiedMs = 0;
};

// Takes the facts that identify a file for resuming: absolute path, size and modification time.
// stat follows symbolic links, so size and time are those of the target. Folders, pipes and
// devices are refused, because their size does not describe bytes that could be sent.
LocalFile statFile(const QString& file) {
    LocalFile local;
    local.path = QFileInfo(file).absoluteFilePath();
    struct stat st {};
    if (::stat(QFile::encodeName(local.path).constData(), &st) != 0)
        throw FileSystemError("Cannot read the file", local.path.toStdString());
    if (!S_ISREG(st.st_mode)) throw FileSystemError("Not a regular file", local.path.toStdString());
    local.size = st.st_size;
    // Whole milliseconds, rounded down (also before 1970).
    const std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    // Integer division cuts toward zero, which would round times before 1970 up. For -1,500,000 ns
    // the second branch computes -((1,500,000 + 999,999) / 1,000,000) = -2, where plain division
    // would give -1.
    local.modifiedMs = ns >= 0 ? ns / 1000000 : -((-ns + 999999) / 1000000);
    return local;
}

// The backend's own error replies reach us as state errors; transport
// failures never do, so a DNS or certificate failure whose text mentions
// "not found" or "expired" keeps the checkpoint.
bool inactiveUploadError(const std::exception_ptr& error) {
    // Rethrowing is how an exception_ptr is matched by type. A false result makes the callers pass
    // the error on and keep the checkpoint; a true one makes them drop it and reserve a new
    // upload.
    try {
        std::rethrow_exception(error);
    } catch (const StateError& e) {
        QString text = QString::fromStdString(e.what()).toLower();
        // The decision rests on the wording of the message, compared in lower case, so a changed
        // phrase in the backend's replies changes whether an upload is resumed or started anew.
        return text.contains(QLatin1String("not found")) || text.contains(QLatin1String("expired")) ||
               text.contains(QLatin1String("no longer active"));
    } catch (...) {
        return false;
    }
}

// Clamps to 0..1 and passes at most one report per interval to the UI;
// 1.0 and the first report always pass.
class ProgressReporter {
public:
    ProgressReporter(CreatorBackend::UploadProgress sink, std::chrono::milliseconds interval)
        : sink_(std::move(sink)), interval_(interval) {}

    void report(double fraction) {
        if (!sink_) return;
        fraction = std::clamp(fraction, 0.0, 1.0);
        // The clock is invalid until the first delivery and restarts only when a report goes
        // through. With an interval of 100 ms, reports at 0, 40 and 120 ms deliver the first and
        // the third; the one at 40 ms is discarded, not delayed.
        if (fraction < 1.0 && clock_.isValid() && clock_.elapsed() < interval_.count()) return;
        clock_.start();
        sink_(fraction);
    }
    void bytes(std::int64_t done, std::int64_t total) {
        // An empty file has no fraction, and this test avoids dividing zero by zero. Its progress
        // comes from the explicit report(1.0) calls instead.
        if (total > 0) report(static_cast<double>(done) / static_cast<double>(total));
    }

private:
    CreatorBackend::UploadProgress sink_;
    std::chrono::milliseconds interval_;
    QElapsedTimer clock_;
};

struct UploadTarget {
    QString fileId;
    QString url;
    QString contentType;
};

// The transferred flag tells a later run where to go on: false means the bytes may not have
// arrived and the backend must be asked, true means that only the completion call is left.
OrderedJson singleEntry(const QString& fileId, bool transferred, const QString& projectId, std::string_view wire) {
    OrderedJson e = OrderedJson::object();
    e["fileId"] = fileId.toStdString();
    e["transport"] = "single";
    e["transferred"] = transferred;
    e["projectId"] = projectId.toStdString();
    e["category"] = std::string(wire);
    return e;
}

// This entry has no "transport" member, so uploadSingle does not take it for one of its own. On
// resuming, uploadMultipart reads just the file id from it and gets the part layout from the
// backend.
OrderedJson multipartEntry(const QString& fileId, const LocalFile& local, const QString& projectId,
                           std::string_view wire) {
    OrderedJson e = OrderedJson::object();
    e["fileId"] = fileId.toStdString();
    e["size"] = local.size;
    e["modified"] = local.modifiedMs;
    e["projectId"] = projectId.toStdString();
    e["category"] = std::string(wire);
    return e;
}

// The part layout of a multipart upload: it must cover the file exactly, or
// completing it would store a short or padded object.
struct PartLayout {
    std::int64_t partSize = 0;
    std::int64_t partCount = 0;
    std::map<std::int64_t, std::int64_t> done;  // part number → size
    // When this is set, readLayout returns early and leaves partSize and partCount at 0, so they
    // must not be used for arithmetic.
    bool processing = false;
};

PartLayout readLayout(const LenientRecord& reply, std::int64_t length) {
    PartLayout layout;
    layout.processing = reply.boolean("processing");
    if (layout.processing) return layout;
    layout.partSize = reply.integer("partSize");
    layout.partCount = reply.integer("partCount");
    // The part count must equal the length divided by the part size, rounded up. For 20 MiB in
    // parts of 8 MiB that is 3, and a reply of 2 or 4 is refused. The test for a positive partSize
    // has to stay first, as it guards the division.
    const bool consistent = layout.partSize > 0 && layout.partCount > 0 &&
                            layout.partCount == (length + layout.partSize - 1) / layout.partSize;
    if (!consistent) throw StateError("The upload service returned an invalid part layout for this file.");
    for (const LenientRecord& part : reply.records("parts"))
        layout.done[part.integer("partNumber")] = part.integer("size");
    return layout;
}

// The reply's "contentType" when it is a text that is a media type. It is
// written into the request's header: anything else (a value that would add
// a header line, a number) falls back to the local content type.
std::optional<QString> replyContentType(const Json& reply) {
    // find gives end() also when the reply is not an object, so one test covers both cases. The
    // type test must come before get_ref, which throws on a value that is not a string.
    const auto it = reply.find("contentType");
    if (it == reply.end() || !it->is_string() || !isMediaType(it->get_ref<const std::string&>())) return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

Json fileIdRequest(const QString& fileId) { return Json{{"fileId", fileId.toStdString()}}; }
Json projectRequest(const QString& projectId) { return Json{{"projectId", projectId.toStdString()}}; }
Json partUrlsRequest(const QString& fileId, const std::vector<std::int64_t>& parts) {
    return Json{{"fileId", fileId.toStdString()}, {"partNumbers", parts}};
}

// Keeps string literals out of co_await expressions, which GCC 12 cannot
// copy into the coroutine frame.
QCoro::Task<Json> callFunction(CreatorBackend& backend, const char* name, Json request) {
    return backend._call(std::string(name), std::move(request));
}
QCoro::Task<Json> transferCall(CreatorBackend& backend, const char* name, Json request) {
    return backend._transferCall(std::string(name), std::move(request));
}

}  // namespace

bool CreatorBackend::_isInactiveMultipartError(const std::exception_ptr& error) { return inactiveUploadError(error); }

QString CreatorBackend::_contentType(const QString& fileName) {
    // The table is built once, on the first call, and shared by later ones. The raw camera formats
    // all map to the same type.
    static const QHash<QString, QString> types = [] {
        QHash<QString, QString> t{
            {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},      {"png", "image/png"},
            {"webp", "image/webp"},       {"heic", "image/heic"},      {"heif", "image/heic"},
            {"tif", "image/tiff"},        {"tiff", "image/tiff"},      {"mp4", "video/mp4"},
            {"mov", "video/quicktime"},   {"m4v", "video/x-m4v"},      {"avi", "video/x-msvideo"},
            {"mkv", "video/x-matroska"},  {"webm", "video/webm"},      {"mts", "video/mp2t"},
            {"m2ts", "video/mp2t"},       {"3gp", "video/3gpp"},
        };
        for (const char* raw : {"cr2", "cr3", "crw", "crn", "nef", "nefx", "nrw", "arw", "axr", "srf",
                                "sr2", "raf", "orf", "rw2", "rwl", "pef", "dng", "raw", "x3f", "3fr",
                                "fff", "iiq", "mos", "mrw", "erf", "kdc", "dcr", "srw"})
            t.insert(QString::fromLatin1(raw), QStringLiteral("image/x-raw"));
        return t;
    }();
    // Folder names are removed first, so a dot in a folder does not count. The text after the last
    // dot decides, in any case: "clip.final.MOV" gives video/quicktime, while "README" and
    // "photo." fall back to application/octet-stream.
    const QString name = QFileInfo(fileName).fileName();
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0) return QStringLiteral("application/octet-stream");
    return types.value(name.mid(dot + 1).toLower(), QStringLiteral("application/octet-stream"));
}

QString CreatorBackend::_uploadCheckpointFile() const { return UploadCheckpointFile::locate().path(); }

OrderedJson CreatorBackend::_readUploadCheckpoints() const {
    return UploadCheckpointFile(_uploadCheckpointFile()).read();
}

void CreatorBackend::_writeUploadCheckpoints(const OrderedJson& checkpoints) const {
    UploadCheckpointFile(_uploadCheckpointFile()).write(checkpoints);
}

std::string CreatorBackend::_uploadCheckpointKey(UploadCategory category, const QString& file,
                                                 const QString& projectId) const {
    // The file is examined before the sign-in state, so a missing file is reported as such even
    // when nobody is signed in. Account, project, category, path, size and time all go into the
    // key.
    const LocalFile local = statFile(file);
    const std::optional<QString> uid = auth ? auth->currentUid() : std::nullopt;
    if (!uid) throw StateError(kSignInFirstMessage);
    return uploadCheckpointKey(uid->toStdString(), projectId.toStdString(), wireName(category), local.path,
                               local.size, local.modifiedMs);
}

// The returned id ties the files of one batch together: the caller hands it to uploadFile and
// finally to completeProjectUpload. A reply without an id gives nullopt, which those two accept by
// leaving the field out.
QCoro::Task<std::optional<QString>> CreatorBackend::beginProjectUpload(QString projectId) {
    Json request = projectRequest(projectId);
    request["scanBatch"] = true;
    const Json reply = co_await callFunction(*this, "beginCreatorProjectUpload", std::move(request));
    const auto batchId = LenientRecord(reply).optionalText("batchId");
    if (!batchId) co_return std::nullopt;
    co_return QString::fromStdString(*batchId);
}

QCoro::Task<void> CreatorBackend::completeProjectUpload(QString projectId, std::optional<QString> batchId,
                                                        bool successful) {
    Json request = projectRequest(projectId);
    // The outcome is sent in both cases, so a failed batch is also closed by this call, with
    // false.
    request["successful"] = successful;
    if (batchId) request["batchId"] = batchId->toStdString();
    co_await callFunction(*this, "completeCreatorProjectUpload", std::move(request));
}

QCoro::Task<std::vector<Json>> CreatorBackend::uploadScanStatus(QString projectId) {
    const Json reply = co_await callFunction(*this, "getUploadScanStatus", projectRequest(projectId));
    std::vector<Json> entries;
    // The entries are handed on as raw JSON; reading their fields is left to the caller.
    for (const LenientRecord& item : LenientRecord(reply).records("files")) entries.push_back(item.json());
    co_return entries;
}

QCoro::Task<void> CreatorBackend::dismissFailedUpload(QString projectId, QString fileId) {
    Json request = projectRequest(projectId);
    request["fileId"] = fileId.toStdString();
    co_await callFunction(*this, "dismissFailedUpload", std::move(request));
}

namespace {

// Everything one upload needs, kept in one place so the steps stay short.
struct UploadRun {
    CreatorBackend* backend;
    // Shares ownership of the backend for as long as the run exists, so that the raw pointer above
    // stays valid while a coroutine is suspended. It is null if no shared_ptr owns the backend.
    std::shared_ptr<CreatorBackend> keepAlive;
    std::optional<QString> batchId;
    UploadCategory category;
    QString projectId;
    QString fileName;
    QString contentType;
    LocalFile local;
    std::string key;
    // Read once at the start by uploadFile and then changed in memory; store and drop write the
    // complete map back, including the entries of other files.
    OrderedJson checkpoints;
    ProgressReporter progress;
    std::function<void(const QString&)> onReserved;
    std::function<void()> onValidating;
    std::optional<QString> parentFileId;

    void save() { backend->_writeUploadCheckpoints(checkpoints); }
    void store(OrderedJson entry) {
        checkpoints[key] = std::move(entry);
        save();
    }
    void drop() {
        checkpoints.erase(key);
        save();
    }
    void reserved(const QString& fileId) {
        if (onReserved) onReserved(fileId);
    }
    void validating() {
        if (onValidating) onValidating();
    }
    // The server upload of this file's checkpoint, when one was recorded.
    QString checkpointFileId() const {
        // A missing entry, one that is not an object and an id that is not text all give an empty
        // string, which uploadMultipart takes as nothing to resume.
        const auto it = checkpoints.find(key);
        if (it == checkpoints.end() || !it->is_object()) return {};
        const auto id = it->find("fileId");
        return id != it->end() && id->is_string() ? QString::fromStdString(id->get<std::string>()) : QString();
    }
    // The backend already holds the whole file: nothing left to send.
    void finishedEarlier(const QString& fileId) {
        // The caller still learns the file id although no bytes are sent. onValidating is not
        // called on this way out, as no completion call follows.
        reserved(fileId);
        drop();
        progress.report(1.0);
    }
    Json reservation() const {
        Json request = {{"projectId", projectId.toStdString()}, {"fileName", fileName.toStdString()},
                        {"contentType", contentType.toStdString()}, {"size", local.size},
                        {"category", std::string(wireName(category))}};
        // The optional ids are left out when absent instead of being sent as null.
        if (parentFileId) request["parentFileId"] = parentFileId->toStdString();
        if (batchId) request["batchId"] = batchId->toStdString();
        return request;
    }
};

QCoro::Task<QString> uploadSingle(UploadRun& run);
QCoro::Task<QString> uploadMultipart(UploadRun& run);

using PartUrls = std::map<std::int64_t, QString>;

// The addresses of one group of parts. `keepAlive` holds the backend while
// an address request runs that the upload no longer waits for.
QCoro::Task<PartUrls> partUrls(std::shared_ptr<CreatorBackend> keepAlive, CreatorBackend* backend, QString fileId,
                               std::vector<std::int64_t> group) {
    const Json reply = co_await transferCall(*backend, "getR2MultipartUploadPartUrls", partUrlsRequest(fileId, group));
    PartUrls urls;
    // Keying by part number makes the order of the reply irrelevant. A number the service left out
    // is not noticed here but when that part is due.
    for (const LenientRecord& item : LenientRecord(reply).records("urls"))
        urls[item.integer("partNumber")] = QString::fromStdString(item.requiredText("url"));
    (void)keepAlive;
    co_return urls;
}

// The request for a part's address; an address that is not an approved
// storage host fails at once.
QNetworkRequest partRequest(const UploadRun& run, const QString& url) {
    QNetworkRequest request = routedMediaRequest(QUrl(url, QUrl::StrictMode), run.backend->config());
    // The type derived from the file name goes with every part; unlike the single upload, a type
    // named in the creation reply is not used.
    request.setHeader(QNetworkRequest::ContentTypeHeader, run.contentType);
    return request;
}

// Sends the bytes from start up to, but not including, end, and tries again after a failure until
// kTransferAttempts is reached. A refusal to build the request happens before the loop and is not
// repeated. Neither outcome touches the checkpoint, so a later uploadFile can continue with the
// parts that were accepted.
QCoro::Task<void> uploadPartWithRetry(UploadRun& run, PartSequence& parts, std::int64_t doneBefore,
                                      std::int64_t start, std::int64_t end, QString url) {
    const QNetworkRequest request = partRequest(run, url);
    std::exception_ptr last;
    for (int attempt = 1; attempt <= kTransferAttempts; ++attempt) {
        try {
            // The callback keeps a plain pointer, which holds because the run lives in
            // uploadFile's coroutine frame until this part has been awaited. Adding doneBefore
            // turns the part's count into one for the file: 16 MiB done plus 4 MiB sent of 40 MiB
            // reports 0.5.
            UploadRun* r = &run;
            const std::function<void(qint64)> onSent = [r, doneBefore](qint64 sent) {
                r->progress.bytes(doneBefore + sent, r->local.size);
            };
            // Named before it is awaited: GCC 12 destroys temporaries of a
            // co_await expression twice.
            auto sending = parts.put(request, run.local.path, start, end, onSent);
            const int status = co_await std::move(sending);
            if (status >= 200 && status < 300) co_return;
            throw StateError("Upload part failed with status " + std::to_string(status) + ".");
        } catch (const DesktopSessionRevokedException&) {
            // A revoked session cannot be cured by another attempt, so it leaves at once instead
            // of being kept as the last error.
            throw;
        } catch (...) {
            // C++ does not allow co_await inside a catch handler, so the error is stored and the
            // waiting is done below.
            last = std::current_exception();
        }
        bool stopped = run.backend->_transfersStopped();
        // The last attempt skips the wait, since nothing follows it. _waitToRetry returning false
        // means that transfers were stopped during the pause, which ends in the cancelled error
        // rather than the paused one.
        if (!stopped && attempt < kTransferAttempts) {
            auto waiting = run.backend->_waitToRetry(transferRetryDelay(attempt));
            stopped = !co_await std::move(waiting);
        }
        if (stopped) throw TransportError("The upload was cancelled.", QNetworkReply::OperationCanceledError);
    }
    throw StateError(kPausedMessage + transferFailureText(last));
}

// Continues from one of three states: recorded but perhaps not sent, sent but not completed, or
// unknown. A recorded upload that the backend no longer knows is dropped and the code falls
// through to a fresh reservation, so onReserved can be called twice in one run, with different
// ids.
QCoro::Task<QString> uploadSingle(UploadRun& run) {
    CreatorBackend& backend = *run.backend;
    std::optional<UploadTarget> target;
    // The contains test matters because operator[] on a JSON object that is not const would insert
    // a null entry for a missing key.
    OrderedJson entry = run.checkpoints.contains(run.key) ? run.checkpoints[run.key] : OrderedJson();
    const QString entryFileId = run.checkpointFileId();
    const bool isSingle = entry.is_object() && entry.value("transport", OrderedJson()) == "single";
    bool transferred = isSingle && entry.value("transferred", OrderedJson()) == true;

    if (isSingle && !transferred) {
        const QString fileId = entryFileId;
        std::exception_ptr failure;
        try {
            const Json status = co_await transferCall(backend, "getR2MultipartUploadStatus", fileIdRequest(fileId));
            const LenientRecord reply(status);
            if (reply.boolean("completed")) {
                run.finishedEarlier(fileId);
                co_return fileId;
            }
            // The bytes count as arrived only when part 1 has exactly the local size; a stored
            // part of 3 MiB for a 5 MiB file leads to a new PUT.
            bool partOneWhole = false;
            for (const LenientRecord& part : reply.records("parts"))
                partOneWhole = partOneWhole || (part.integer("partNumber") == 1 && part.integer("size") == run.local.size);
            if (!reply.boolean("processing") && !partOneWhole) {
                // Parentheses are needed here: they give one element with the value 1, whereas
                // braces would give two elements, asking for part 1 twice.
                const std::vector<std::int64_t> firstPart(1, 1);
                const Json urls =
                    co_await transferCall(backend, "getR2MultipartUploadPartUrls", partUrlsRequest(fileId, firstPart));
                const auto items = LenientRecord(urls).records("urls");
                if (items.empty()) throw StateError(kMissingPartUrlMessage);
                // The new address belongs to the recorded file id, so the whole file is sent again
                // without another reservation.
                target = UploadTarget{fileId, QString::fromStdString(items.front().requiredText("url")),
                                      run.contentType};
            } else {
                // Saved before the completion call, so that if that call fails the next run can go
                // straight to it.
                run.store(singleEntry(fileId, true, run.projectId, wireName(run.category)));
                transferred = true;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // Other errors, such as a lost connection, say nothing about the recorded upload, so
            // they are passed on with its entry intact.
            if (!CreatorBackend::_isInactiveMultipartError(failure)) std::rethrow_exception(failure);
            run.drop();
        }
    }

    if (!target && transferred) {
        const QString fileId = entryFileId;
        run.reserved(fileId);
        // Nothing is left to send, so the bar is filled before the wait for validation begins.
        run.progress.report(1.0);
        run.validating();
        std::exception_ptr failure;
        try {
            co_await callFunction(backend, "completeR2Upload", fileIdRequest(fileId));
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            run.drop();
            co_return fileId;
        }
        if (!CreatorBackend::_isInactiveMultipartError(failure)) std::rethrow_exception(failure);
        run.drop();
    }

    // Reached without a target when there was no usable checkpoint or when one was just dropped; a
    // resumed upload with a new address skips the reservation.
    if (!target) {
        const Json created = co_await callFunction(backend, "createR2UploadUrl", run.reservation());
        const LenientRecord reply(created);
        target = UploadTarget{QString::fromStdString(reply.requiredText("fileId")),
                              QString::fromStdString(reply.requiredText("uploadUrl")),
                              replyContentType(created).value_or(run.contentType)};
    }
    run.reserved(target->fileId);
    // Recorded before the first byte leaves, because after an interruption this id is what lets
    // the next run ask for the upload's status.
    run.store(singleEntry(target->fileId, false, run.projectId, wireName(run.category)));

    QNetworkRequest request = routedMediaRequest(QUrl(target->url, QUrl::StrictMode), backend.config());
    request.setHeader(QNetworkRequest::ContentTypeHeader, target->contentType);
    UploadRun* r = &run;
    // There is no retry loop for a single PUT. An error leaves the entry with transferred set to
    // false, and the next uploadFile asks the backend how far it came.
    const int status = co_await streamingPut(backend.httpClient(), request, run.local.path, 0, run.local.size,
                                             [r](qint64 sent) { r->progress.bytes(sent, r->local.size); });
    if (status < 200 || status >= 300)
        throw StateError("Upload failed with status " + std::to_string(status) + ".");
    // Must come before the completion call: if that call fails, the next run finds the flag set
    // and repeats only the completion, not the transfer.
    run.store(singleEntry(target->fileId, true, run.projectId, wireName(run.category)));
    run.validating();
    co_await callFunction(backend, "completeR2Upload", fileIdRequest(target->fileId));
    run.drop();
    run.progress.report(1.0);
    co_return target->fileId;
}

// Works out which parts the store lacks, sends those in order and then asks for completion. The
// checkpoint holds the file id but no part numbers, so the backend's status reply is what decides
// where a resumed upload goes on.
QCoro::Task<QString> uploadMultipart(UploadRun& run) {
    CreatorBackend& backend = *run.backend;
    QString fileId = run.checkpointFileId();
    std::optional<PartLayout> layout;
    if (!fileId.isEmpty()) {
        std::exception_ptr failure;
        try {
            const Json status = co_await transferCall(backend, "getR2MultipartUploadStatus", fileIdRequest(fileId));
            const LenientRecord reply(status);
            if (reply.boolean("completed")) {
                run.finishedEarlier(fileId);
                co_return fileId;
            }
            layout = readLayout(reply, run.local.size);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (!CreatorBackend::_isInactiveMultipartError(failure)) std::rethrow_exception(failure);
            run.drop();
            fileId.clear();
        }
    }
    if (fileId.isEmpty()) {
        const Json created = co_await callFunction(backend, "createR2MultipartUpload", run.reservation());
        const LenientRecord reply(created);
        fileId = QString::fromStdString(reply.requiredText("fileId"));
        run.store(multipartEntry(fileId, run.local, run.projectId, wireName(run.category)));
        layout = readLayout(reply, run.local.size);
        // A new upload has no stored parts, so the whole range counts as missing.
        layout->done.clear();
        layout->processing = false;
    }
    run.reserved(fileId);

    if (!layout->processing) {
        std::int64_t done = 0;
        for (const auto& [number, size] : layout->done) done += size;
        run.progress.bytes(done, run.local.size);
        // With five parts of which 1 and 3 are stored, this collects 2, 4 and 5. If all parts are
        // stored the list stays empty, no address is requested and only the completion call
        // remains.
        std::vector<std::int64_t> missing;
        for (std::int64_t n = 1; n <= layout->partCount; ++n)
            if (!layout->done.count(n)) missing.push_back(n);
        std::vector<std::vector<std::int64_t>> groups;
        // Twelve missing parts become groups of 5, 5 and 2; std::min keeps the last group within
        // the list.
        for (std::size_t first = 0; first < missing.size(); first += kPartUrlGroup)
            groups.emplace_back(missing.begin() + static_cast<std::ptrdiff_t>(first),
                                missing.begin() + static_cast<std::ptrdiff_t>(std::min(first + kPartUrlGroup, missing.size())));
        // Each part's successor is made ready while it is sent, so that the
        // sender starts it the moment the store accepts the part (parts still
        // go strictly one after another). The next group's addresses are asked
        // for as a group begins, so they are there for its last part's successor.
        PartSequence parts(backend.httpClient());
        // Part numbers start at 1 and the end is exclusive. For 20 MiB in parts of 8 MiB, part 3
        // runs from 16 to 20 MiB, cut off from 24 by the file size.
        auto partRange = [&](std::int64_t n) {
            const std::int64_t start = std::max<std::int64_t>(0, (n - 1) * layout->partSize);
            return std::make_pair(start, std::max(start, std::min(n * layout->partSize, run.local.size)));
        };
        auto prepare = [&](std::int64_t n, const PartUrls& from) {
            const auto url = from.find(n);
            if (url == from.end()) return;  // reported when it is that part's turn
            try {
                const auto [start, end] = partRange(n);
                parts.prepareNext(partRequest(run, url->second), run.local.path, start, end);
            } catch (const std::exception&) {
                // An address that is refused is reported on that part's turn.
            }
        };
        std::optional<QCoro::Task<PartUrls>> nextUrls;
        PartUrls urls;
        PartUrls upcoming;
        // With parts 1 to 7 missing, the first round awaits the addresses of 1 to 5 and at once
        // starts the request for 6 and 7. Parts 2 to 5 are each prepared before their predecessor
        // is sent. Before part 5 goes out, the pending request is awaited and part 6 prepared; the
        // second round then takes over those addresses.
        for (std::size_t g = 0; g < groups.size(); ++g) {
            if (g == 0) {
                auto first = partUrls(run.keepAlive, &backend, fileId, groups[0]);
                urls = co_await std::move(first);
            } else {
                urls = std::move(upcoming);
            }
            if (g + 1 < groups.size()) nextUrls.emplace(partUrls(run.keepAlive, &backend, fileId, groups[g + 1]));
            const std::vector<std::int64_t>& group = groups[g];
            for (std::size_t i = 0; i < group.size(); ++i) {
                const std::int64_t n = group[i];
                if (i + 1 < group.size()) {
                    prepare(group[i + 1], urls);
                } else if (nextUrls) {
                    // A failed address request surfaces here, before the last part of the current
                    // group is sent.
                    upcoming = co_await std::move(*nextUrls);
                    // Emptied so that the last group, for which no further request is started,
                    // does not await a finished task again.
                    nextUrls.reset();
                    prepare(groups[g + 1][0], upcoming);
                }
                // Preparing was only a head start and may have been skipped, so a missing address
                // for the current part is turned into an error here.
                const auto url = urls.find(n);
                if (url == urls.end()) throw StateError(kMissingPartUrlMessage);
                const auto [start, end] = partRange(n);
                co_await uploadPartWithRetry(run, parts, done, start, end, url->second);
                // Counted only after the part was accepted, so a failed attempt does not inflate
                // the total that the next part starts from.
                done += end - start;
                run.progress.bytes(done, run.local.size);
            }
        }
    }
    if (layout->processing) run.progress.report(1.0);
    run.validating();
    // If completion fails, the entry is still there, and the next run asks for the status again
    // and skips the parts the backend lists as stored.
    co_await callFunction(backend, "completeR2MultipartUpload", fileIdRequest(fileId));
    run.drop();
    run.progress.report(1.0);
    co_return fileId;
}

}  // namespace

QCoro::Task<QString> CreatorBackend::uploadFile(std::optional<QString> batchId, UploadCategory category, QString file,
                                                UploadProgress progress, UploaderProject project,
                                                std::function<void(const QString& fileId)> onReserved,
                                                std::function<void()> onValidating,
                                                std::optional<QString> parentFileId) {
    // The run outlives a gate that drops this instance mid-upload.
    UploadRun run{this,
                  weak_from_this().lock(),
                  std::move(batchId),
                  category,
                  project.id,
                  originalFileName(QFileInfo(file).fileName()),
                  {},
                  statFile(file),
                  {},
                  {},
                  ProgressReporter(std::move(progress), uploadProgressInterval),
                  std::move(onReserved),
                  std::move(onValidating),
                  std::move(parentFileId)};
    // Set after the run is built, because it depends on the file name already stored there.
    run.contentType = _contentType(run.fileName);
    // Checked before the first backend call, so a file that is too large does not cause a
    // reservation; exactly 1,992,294,400 bytes is accepted.
    if (run.local.size > kMaxUploadBytes) throw StateError(kTooLargeMessage);
    run.key = _uploadCheckpointKey(category, run.local.path, project.id);
    run.checkpoints = _readUploadCheckpoints();
    // The helpers take the run by reference, so they must be awaited here. Handing their task out
    // instead would destroy the run while they still use it.
    if (run.local.size >= kMultipartThreshold) co_return co_await uploadMultipart(run);
    co_return co_await uploadSingle(run);
}

}  // namespace kavro
