// MegaPublicFolderService: the API commands, folder links and the shared
// state. Images live in mega_images.cpp, downloads in mega_download.cpp.
#include "kavro_media/mega_service.h"

#include <algorithm>
#include <chrono>

#include <QRandomGenerator>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoroFuture>
#include <QUrlQuery>

#include "kavro_common/bounded_json.h"
#include "kavro_common/errors.h"
#include "kavro_common/memory_release.h"
#include "kavro_media/mega_listing.h"
#include "kavro_media/mega_nodes.h"

namespace kavro {
namespace {

constexpr qint64 kListingLimit = 64 * 1024 * 1024;

// Commands are built outside coroutines (GCC 12 and braced JSON), with their
// members in the order the API documents them.
OrderedJson listingCommand() {
    OrderedJson c;
    c["a"] = "f";
    c["c"] = 1;
    c["ca"] = 1;
    c["r"] = 1;
    return c;
}

QString requestId() {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return QString::number(micros) + QString::number(QRandomGenerator::global()->bounded(1000));
}

}  // namespace

std::string mega::apiErrorMessage(std::int64_t code) {
    switch (code) {
    case -24:
    case -17:
        return "The transfer limit has been reached. Try again later.";
    case -18:
        return "The photo service is temporarily unavailable. Please retry.";
    case -14:
        return "The folder key could not decrypt this collection.";
    case -9:
        return "This folder is no longer available.";
    default:
        return "Unable to connect to the photo service.";
    }
}

OrderedJson mega::downloadCommand(const QString& fileHandle) {
    OrderedJson c;
    c["a"] = "g";
    c["g"] = 1;
    c["ssl"] = 2;
    c["n"] = fileHandle.toStdString();
    return c;
}

// ---- Memory cache -------------------------------------------------------------------

void MegaImageLoad::finish(std::optional<QByteArray> result) {
    bytes = std::move(result);
    finished = true;
    emit done();
}

std::shared_ptr<MegaImageLoad> MegaImageRequestCache::find(const QString& id) {
    const auto it = index_.find(id);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.end(), order_, *it);
    return (*it)->second;
}

void MegaImageRequestCache::insert(const QString& id, std::shared_ptr<MegaImageLoad> load) {
    if (const auto it = index_.find(id); it != index_.end()) {
        order_.erase(*it);
        index_.erase(it);
    }
    while (!order_.empty() && static_cast<int>(order_.size()) >= limit_) {
        index_.remove(order_.front().first);
        order_.pop_front();
    }
    order_.emplace_back(id, std::move(load));
    index_.insert(id, std::prev(order_.end()));
}

void MegaImageRequestCache::forget(const QString& id, const MegaImageLoad* load) {
    const auto it = index_.find(id);
    if (it == index_.end() || (*it)->second.get() != load) return;
    order_.erase(*it);
    index_.erase(it);
}

void MegaImageRequestCache::clear() {
    order_.clear();
    index_.clear();
}

// ---- Service ------------------------------------------------------------------------

MegaPublicFolderService::MegaPublicFolderService(std::shared_ptr<MegaHttpClient> apiClient, MegaServiceOptions options)
    : apiClient_(std::move(apiClient)), options_(std::move(options)) {
    if (!options_.clientFactory)
        options_.clientFactory = [] { return std::shared_ptr<MegaHttpClient>(std::make_shared<OwnedMegaHttpClient>()); };
}

MegaPublicFolderService::~MegaPublicFolderService() = default;

std::shared_ptr<MegaHttpClient> MegaPublicFolderService::newClient() { return options_.clientFactory(); }

QCoro::Task<QByteArray> MegaPublicFolderService::postCommand(OrderedJson command, QString folderHandle,
                                                              std::shared_ptr<MegaHttpClient> client,
                                                              qint64 maximumBytes, QByteArray into) {
    const auto self = shared_from_this();
    if (!client) client = apiClient_;
    QUrl address(options_.config.megaApiUrl);
    QUrlQuery query(address);
    query.addQueryItem(QStringLiteral("id"), requestId());
    query.addQueryItem(QStringLiteral("n"), QString::fromLatin1(QUrl::toPercentEncoding(folderHandle)));
    address.setQuery(query);
    QByteArray body = "[" + QByteArray::fromStdString(command.dump()) + "]";
    const MegaReply reply = co_await megaPost(*client, address, std::move(body), QByteArrayLiteral("application/json"),
                                              maximumBytes, options_.apiTimeout, options_.config, std::move(into));
    if (reply.status != 200) throw MegaException("Unable to connect to the photo service.");
    co_return reply.body;
}

QCoro::Task<Json> MegaPublicFolderService::_apiRequest(OrderedJson command, QString folderHandle,
                                                       std::shared_ptr<MegaHttpClient> client, qint64 maximumBytes) {
    const auto self = shared_from_this();
    const QByteArray body = co_await postCommand(std::move(command), std::move(folderHandle), std::move(client),
                                                 maximumBytes);
    co_return mega::apiResult(body);
}

Json mega::apiResult(const QByteArray& body) {
    Json decoded;
    try {
        decoded = parseMegaJson(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
    } catch (const FormatError&) {
        decoded = Json();
    }
    if (!decoded.is_array() || decoded.empty())
        throw MegaException("The photo service returned an unexpected response.");
    Json first = std::move(decoded.front());
    // An error code beyond any integer (-1e30) is still an error, one without a known meaning.
    if (first.is_number() && first.get<double>() < 0)
        throw MegaException(apiErrorMessage(truncatedIntegerOrNone(first).value_or(-1)));
    return first;
}

std::size_t mega::readableAfter(const QByteArray& body) {
    // capacity() cannot tell: it is 0 for raw data and counts the room a
    // removal freed at the front. The free space at the end is what Qt itself
    // appends into; reading the pointer neither detaches nor writes.
    return std::size_t(std::max<qsizetype>(const_cast<QByteArray&>(body).data_ptr().freeSpaceAtEnd(), 0));
}

PhotoCollection mega::collectionTreeOfReply(const QByteArray& body, const FolderLink& link) {
    // Read where it lies when the reply's own allocation has room behind it
    // for the parser.
    const ParsedListing parsed(std::string_view(body.constData(), std::size_t(body.size())), readableAfter(body));
    return collectionTree(parsed, link);
}

namespace {

// The tree or the failure, carried back from the worker.
// Held by a pointer: the awaited result is a copy, which must not copy a tree
// of 100,000 folders on the UI thread.
struct ListingOutcome {
    std::shared_ptr<PhotoCollection> tree;
    std::exception_ptr error;
};

// The room of the last listing's reply, kept to read the next one into.
KeptForNextLoad<QByteArray>& keptReplyRoom() {
    static auto* kept = new KeptForNextLoad<QByteArray>;  // see KeptForNextLoad
    return *kept;
}

ListingOutcome readListing(QByteArray body, const mega::FolderLink& link) {
    // What an earlier load handed over is gone before this one builds.
    waitForReleases();
    ListingOutcome outcome;
    try {
        outcome.tree = std::make_shared<PhotoCollection>(mega::collectionTreeOfReply(body, link));
    } catch (...) {
        outcome.error = std::current_exception();
    }
    keptReplyRoom().keep(std::move(body));
    return outcome;
}

}  // namespace

QCoro::Task<PhotoCollection> MegaPublicFolderService::openSharedFolder(QString link) {
    const auto self = shared_from_this();
    const mega::FolderLink parsed = mega::parseFolderLink(link, options_.config);
    // Named before it is awaited: GCC 12 destroys temporaries of a co_await
    // expression twice.
    std::optional<QByteArray> room = keptReplyRoom().take();
    QByteArray into = room ? std::move(*room) : QByteArray();
    auto posting = postCommand(listingCommand(), parsed.handle, nullptr, kListingLimit, std::move(into));
    QByteArray body = co_await std::move(posting);
    // A listing of up to 64 MiB takes a while to parse and decrypt: a worker does it.
    // Moved into the call (QtConcurrent hands stored arguments on as copies,
    // which would keep the reply shared and its room from being reused).
    QFuture<ListingOutcome> reading =
        QtConcurrent::run([body = std::move(body), parsed]() mutable { return readListing(std::move(body), parsed); });
    ListingOutcome outcome = co_await reading;
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return std::move(*outcome.tree);
}

void MegaPublicFolderService::setCacheScope(std::optional<QString> uid) {
    const QString scope = uid && !uid->isEmpty() ? *uid : QStringLiteral("signed-out");
    if (scope == cacheScope_) return;
    cacheScope_ = scope;
    retryInterruptedImageRequests();
}

void MegaPublicFolderService::retryInterruptedImageRequests() {
    ++imageGeneration_;
    thumbnailRequests_.clear();
    previewRequests_.clear();
    const auto clients = std::exchange(imageClients_, {});
    for (const auto& client : clients) client->close();
}

void MegaPublicFolderService::cancelDownload(const QString& photoId) {
    const auto clients = activeDownloads_.values(photoId);
    activeDownloads_.remove(photoId);
    for (const auto& client : clients) client->close();
}

QString megaSafeName(const QString& text) {
    QString out = text;
    for (QChar& c : out) {
        const char16_t u = c.unicode();
        const bool keep = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '.' ||
                          u == '_' || u == '-';
        if (!keep) c = QLatin1Char('_');
    }
    return out;
}

}  // namespace kavro
