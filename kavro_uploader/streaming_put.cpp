#include "kavro_uploader/streaming_put.h"

#include <QFile>
#include <QNetworkReply>
#include <QPromise>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kavro_auth/http_client.h"
#include "kavro_common/coro.h"
#include "kavro_common/errors.h"
#include "kavro_common/unique_fd.h"
#include "kavro_media/media_http.h"
#include "kavro_media/transfer_loop.h"
#include "kavro_media/transfer_target.h"

namespace kavro {
namespace {

using Error = QNetworkReply::NetworkError;

constexpr int kProgressMs = 50;  // how often the UI thread looks at the progress
// libcurl reads the file in chunks of this size.
constexpr long kUploadBufferBytes = 512 * 1024;

[[noreturn]] void transportFailure(Error code) { throw TransportError(transportErrorMessage(code), code); }

}  // namespace

struct PutJob;

// The parts the loop started on its own and the one made ready to follow.
struct PartSequence::State {
    std::mutex mutex;
    // Parts the loop started after the one before them, each until `put` of
    // its range takes it over (it may have ended by then). More than one
    // when the caller's thread is slow: a started part can end and start
    // its own follower before `put` asks for it, and it must still be found.
    std::vector<std::shared_ptr<PutJob>> started;
    std::shared_ptr<PutJob> next;

    // Takes the started part for this range, if any. Caller holds `mutex`.
    std::shared_ptr<PutJob> takeStarted(const QString& path, qint64 start, qint64 end);
};

// One PUT of a file range on the loop of large transfers.
struct PutJob : LoopTransfer {
    PutJob(const TransferTarget& target, const std::vector<std::string>& headers, int fd, QString path,
           qint64 start, qint64 end)
        : LoopTransfer(target, headers), file(fd), path(std::move(path)), start(start), end(end), position(start) {
        CURL* e = easy();
        curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(end - start));
        curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &PutJob::readCallback);
        curl_easy_setopt(e, CURLOPT_READDATA, this);
        // Lets libcurl send the range again on a fresh connection when a
        // kept-alive one turns out closed.
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &PutJob::seekCallback);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &PutJob::dropCallback);
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &PutJob::progressCallback);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
        expectUpload(end - start);
        done.start();
    }

    bool follows(const PutJob& before) const { return path == before.path && start == before.end; }
    bool covers(const QString& p, qint64 s, qint64 e) const { return path == p && start == s && end == e; }

    static std::size_t readCallback(char* buffer, std::size_t, std::size_t size, void* self) {
        return static_cast<PutJob*>(self)->onRead(buffer, size);
    }
    static int seekCallback(void* self, curl_off_t offset, int origin) {
        auto* job = static_cast<PutJob*>(self);
        if (origin != SEEK_SET || offset < 0 || offset > job->end - job->start) return CURL_SEEKFUNC_FAIL;
        job->position = job->start + offset;
        return CURL_SEEKFUNC_OK;
    }
    static std::size_t dropCallback(char*, std::size_t, std::size_t size, void*) { return size; }
    static int progressCallback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
        auto* job = static_cast<PutJob*>(self);
        job->sent.store(std::max<qint64>(job->sent.load(), static_cast<qint64>(uploaded)));
        return 0;
    }

    // Loop thread.
    std::size_t onRead(char* buffer, std::size_t size) {
        const std::size_t want = static_cast<std::size_t>(std::min<qint64>(static_cast<qint64>(size), end - position));
        if (want == 0) return 0;
        ssize_t n;
        do {
            n = ::pread(file.get(), buffer, want, position);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            fileShort = true;
            return CURL_READFUNC_ABORT;
        }
        position += n;
        return static_cast<std::size_t>(n);
    }

    std::size_t onHeader(std::string_view line) override {
        if (!headLineWithinLimit(line.size())) return 0;
        if (line.starts_with("HTTP/")) {
            replyStatus = statusCodeOf(line);
            return line.size();
        }
        if ((line == "\r\n" || line == "\n") && replyStatus >= 200 && !finalHead) {
            finalHead = true;
            headArrived();
            // A refusal ends the part's attempt and its connection with it:
            // a store may keep that connection open and silent.
            if (replyStatus >= 300) keepConnection(false);
            curl_off_t uploaded = 0;
            curl_easy_getinfo(easy(), CURLINFO_SIZE_UPLOAD_T, &uploaded);
            if (uploaded < end - start && replyStatus < 300) {
                // An acceptance of bytes the store never saw: the attempt has
                // failed, and its connection is closed rather than kept.
                refuse(QNetworkReply::ProtocolFailure);
                return 0;
            }
        }
        return line.size();
    }

    void ended(std::optional<Error> why) override {
        long code = 0;
        curl_easy_getinfo(easy(), CURLINFO_RESPONSE_CODE, &code);
        long connects = 0;
        curl_easy_getinfo(easy(), CURLINFO_NUM_CONNECTS, &connects);
        streamingPutConnections += connects;
        curl_off_t uploaded = 0;
        curl_easy_getinfo(easy(), CURLINFO_SIZE_UPLOAD_T, &uploaded);
        failure = why;
        if (!why && code > 0) status = static_cast<int>(code);
        bool accepted = status && *status >= 200 && *status < 300;
        if (accepted && uploaded != end - start) {
            // Answered before the store saw the whole range: not uploaded.
            status.reset();
            failure = QNetworkReply::ProtocolFailure;
            accepted = false;
        }
        std::shared_ptr<PutJob> follower;
        if (state && accepted && !cancelled.load()) {
            std::lock_guard lock(state->mutex);
            if (state->next && !state->next->cancelled.load() && state->next->follows(*this)) {
                follower = std::move(state->next);
                state->started.push_back(follower);
            }
        }
        // The follower goes before the caller hears of this part, so it finds
        // the connection this part left idle.
        if (follower) startTransferOnLoop(follower);
        done.finish();
    }

    // Set up on the caller's thread.
    UniqueFd file;  // its own copy: the loop may outlive the caller's frame
    const QString path;
    const qint64 start;
    const qint64 end;
    std::shared_ptr<PartSequence::State> state;
    // Between the threads.
    std::atomic<qint64> sent{0};
    std::atomic<bool> cancelled{false};
    QPromise<void> done;
    // Loop thread, then read once `done` has finished.
    qint64 position;
    int replyStatus = 0;
    bool finalHead = false;
    bool fileShort = false;
    std::optional<int> status;
    std::optional<Error> failure;
};

namespace {

bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Consumes one token at `at`; false when there is none.
bool token(std::string_view text, std::size_t& at) {
    const std::size_t begin = at;
    while (at < text.size() && isTokenChar(text[at])) ++at;
    return at > begin;
}

void skipSpace(std::string_view text, std::size_t& at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
}

bool quotedString(std::string_view text, std::size_t& at) {
    if (at >= text.size() || text[at] != '"') return false;
    for (++at; at < text.size(); ++at) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c == '"') {
            ++at;
            return true;
        }
        if (c == '\\') {
            if (++at >= text.size()) return false;
            const unsigned char escaped = static_cast<unsigned char>(text[at]);
            if (escaped != '\t' && (escaped < 0x20 || escaped > 0x7E)) return false;
            continue;
        }
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return false;
}


// A PUT made ready on the caller's thread: the file opened and checked, the
// headers written, the peer worked out. Not yet started.
std::shared_ptr<PutJob> preparePut(const QNetworkRequest& request, const QString& path, qint64 start, qint64 end) {
    UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw FileSystemError("The file could not be opened.", path.toStdString());
    if (st.st_size < end) throw FileSystemError("The file changed while it was being uploaded.", path.toStdString());
    ::posix_fadvise(fd.get(), start, end - start, POSIX_FADV_SEQUENTIAL);

    TransferTarget target;
    try {
        target = transferTargetOf(request);
    } catch (const MediaNetworkError& e) {
        transportFailure(e.code());
    }
    std::vector<std::string> headers;
    const QByteArray contentType = request.header(QNetworkRequest::ContentTypeHeader).toString().toUtf8();
    if (!contentType.isEmpty()) {
        // A value that could end its line never goes.
        if (!isMediaType(std::string_view(contentType.constData(), static_cast<std::size_t>(contentType.size()))))
            throw ArgumentError("The upload content type is not a media type.");
        headers.push_back("Content-Type: " + contentType.toStdString());
    }
    // The store answers once the body is in; waiting for "100 Continue" first
    // would cost a round trip per part.
    headers.emplace_back("Expect:");
    headers.emplace_back("Accept:");
    return std::make_shared<PutJob>(target, headers, fd.release(), path, start, end);
}

// Waits for a started PUT while the UI thread reports progress and passes on
// a cancellation.
QCoro::Task<int> exchange(HttpClient* client, std::shared_ptr<PutJob> job, std::function<void(qint64 sent)> onSent) {
    struct CancelOnExit {
        std::shared_ptr<PutJob> job;
        ~CancelOnExit() {
            if (job->done.future().isFinished()) return;
            job->cancelled = true;
            stopTransfer(job, QNetworkReply::OperationCanceledError);
        }
    } cancelOnExit{job};
    const QPointer<HttpClient> alive(client);
    const auto cancel = [job] {
        if (!job->cancelled.exchange(true)) stopTransfer(job, QNetworkReply::OperationCanceledError);
    };
    // Stopping the client's transfers ends the part at once, not at the next tick.
    QObject closing;
    if (client) QObject::connect(client, &HttpClient::transfersStopped, &closing, cancel);
    qint64 reported = 0;
    const std::function<void()> tick = [alive, cancel, &reported, &onSent, job] {
        if (!alive || alive->areTransfersStopped()) cancel();
        const qint64 sent = job->sent.load();
        if (sent <= reported) return;  // never backwards
        reported = sent;
        if (onSent) onSent(sent);
    };
    // Named before it is awaited: GCC 12 destroys temporaries of a co_await
    // expression twice.
    auto waiting = waitWithTicks(job->done.future(), std::chrono::milliseconds(kProgressMs), tick);
    co_await std::move(waiting);
    tick();
    if (job->fileShort) throw FileSystemError("The file changed while it was being uploaded.");
    if (!alive || alive->areTransfersStopped() || job->cancelled.load() ||
        job->failure == QNetworkReply::OperationCanceledError)
        transportFailure(QNetworkReply::OperationCanceledError);
    if (!job->status) transportFailure(job->failure.value_or(QNetworkReply::RemoteHostClosedError));
    co_return *job->status;
}

}  // namespace

bool isMediaType(std::string_view text) {
    std::size_t at = 0;
    if (!token(text, at) || at >= text.size() || text[at] != '/') return false;
    ++at;
    if (!token(text, at)) return false;
    for (;;) {
        skipSpace(text, at);
        if (at == text.size()) return true;
        if (text[at] != ';') return false;
        ++at;
        skipSpace(text, at);
        if (at == text.size()) return true;
        if (text[at] == ';') continue;  // an empty parameter
        if (!token(text, at) || at >= text.size() || text[at] != '=') return false;
        ++at;
        if (!token(text, at) && !quotedString(text, at)) return false;
    }
}

std::atomic<qint64> streamingPutConnections{0};

QCoro::Task<int> streamingPut(HttpClient* client, QNetworkRequest request, QString path, qint64 start, qint64 end,
                              std::function<void(qint64 sent)> onSent) {
    if (!client || client->areTransfersStopped()) transportFailure(QNetworkReply::OperationCanceledError);
    const std::shared_ptr<PutJob> job = preparePut(request, path, start, end);
    startTransfer(job);
    auto sending = exchange(client, job, std::move(onSent));
    co_return co_await std::move(sending);
}

PartSequence::PartSequence(HttpClient* client) : client_(client), state_(std::make_shared<State>()) {}

std::shared_ptr<PutJob> PartSequence::State::takeStarted(const QString& path, qint64 start, qint64 end) {
    const auto it = std::find_if(started.begin(), started.end(),
                                 [&](const std::shared_ptr<PutJob>& job) { return job->covers(path, start, end); });
    if (it == started.end()) return nullptr;
    std::shared_ptr<PutJob> job = std::move(*it);
    started.erase(it);
    return job;
}

PartSequence::~PartSequence() {
    std::lock_guard lock(state_->mutex);
    if (state_->next) state_->next->cancelled = true;
    for (const std::shared_ptr<PutJob>& job : state_->started) {
        if (job->done.future().isFinished()) continue;
        job->cancelled = true;
        stopTransfer(job, QNetworkReply::OperationCanceledError);
    }
    state_->next.reset();
    state_->started.clear();
}

void PartSequence::prepareNext(const QNetworkRequest& request, const QString& path, qint64 start, qint64 end) {
    std::shared_ptr<PutJob> job;
    try {
        job = preparePut(request, path, start, end);
    } catch (const std::exception&) {
        return;  // `put` of this range reports it
    }
    job->state = state_;
    std::lock_guard lock(state_->mutex);
    if (state_->next) state_->next->cancelled = true;
    state_->next = std::move(job);
}

QCoro::Task<int> PartSequence::put(QNetworkRequest request, QString path, qint64 start, qint64 end,
                                   std::function<void(qint64 sent)> onSent) {
    HttpClient* client = client_.data();
    if (!client || client->areTransfersStopped()) transportFailure(QNetworkReply::OperationCanceledError);
    std::shared_ptr<PutJob> job;
    {
        std::lock_guard lock(state_->mutex);
        job = state_->takeStarted(path, start, end);  // the loop started it after the part before
        if (!job && state_->next && state_->next->covers(path, start, end)) {
            state_->next.reset();  // never started: sent below as any part
        }
    }
    if (!job) {
        job = preparePut(request, path, start, end);
        job->state = state_;
        startTransfer(job);
    }
    auto sending = exchange(client, std::move(job), std::move(onSent));
    co_return co_await std::move(sending);
}

}  // namespace kavro
