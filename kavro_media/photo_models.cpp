#include "kavro_media/photo_models.h"

#include <QSet>

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <mutex>

namespace kavro {

QString RawPhoto::extension() const {
    const auto dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0) return {};
    return name.mid(dot + 1).toUpper();
}

namespace {
constexpr std::array<QLatin1String, 9> kVideoExtensions{
    QLatin1String("MP4"), QLatin1String("MOV"), QLatin1String("M4V"),  QLatin1String("AVI"), QLatin1String("MKV"),
    QLatin1String("WEBM"), QLatin1String("MTS"), QLatin1String("M2TS"), QLatin1String("3GP"),
};
constexpr std::array<QLatin1String, 2> kJpegExtensions{QLatin1String("JPG"), QLatin1String("JPEG")};
}  // namespace

bool isVideoExtension(const QString& e) {
    return std::any_of(kVideoExtensions.begin(), kVideoExtensions.end(), [&e](QLatin1String v) { return e == v; });
}

namespace {

// Whether the name's extension, upper-cased, is one of `upperAscii`. An ASCII
// extension is compared as it is read, without a copy (a load asks this of
// every file of 100,000 collections); another one is upper-cased first, as
// a letter beyond ASCII may upper-case to ASCII letters.
template <std::size_t N>
bool extensionIsOneOf(const QString& name, const std::array<QLatin1String, N>& upperAscii) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0) return false;
    const QStringView suffix = QStringView(name).mid(dot + 1);
    const bool ascii = std::all_of(suffix.begin(), suffix.end(), [](QChar c) { return c.unicode() < 0x80; });
    if (!ascii) {
        const QString upper = suffix.toString().toUpper();
        return std::any_of(upperAscii.begin(), upperAscii.end(), [&upper](QLatin1String e) { return upper == e; });
    }
    return std::any_of(upperAscii.begin(), upperAscii.end(), [suffix](QLatin1String e) {
        return suffix.compare(e, Qt::CaseInsensitive) == 0;
    });
}

}  // namespace

bool RawPhoto::isVideo() const { return extensionIsOneOf(name, kVideoExtensions); }

bool RawPhoto::isJpeg() const { return extensionIsOneOf(name, kJpegExtensions); }

QString RawPhoto::toString() const {
    return QStringLiteral("RawPhoto(id: %1, name: %2, size: %3)").arg(id, name).arg(size);
}

// ---- PhotoList ----------------------------------------------------------------------

struct PhotoList::State {
    std::shared_ptr<const Source> source;  // none: `items` was given
    std::size_t first = 0;
    std::size_t last = 0;
    bool given = false;  // `items` was given with the part
    std::once_flag made;
    std::vector<RawPhoto> items;
};

PhotoList::PhotoList(std::vector<RawPhoto> photos) : state_(std::make_shared<State>()) {
    state_->items = std::move(photos);
}

PhotoList::PhotoList(std::shared_ptr<const Source> source, std::size_t first, std::size_t last)
    : state_(std::make_shared<State>()) {
    state_->source = std::move(source);
    state_->first = first;
    state_->last = last;
}

PhotoList::PhotoList(std::shared_ptr<const Source> source, std::size_t first, std::size_t last,
                     std::vector<RawPhoto> made)
    : state_(std::make_shared<State>()) {
    state_->source = std::move(source);
    state_->first = first;
    state_->last = last;
    state_->given = true;
    state_->items = std::move(made);
}

const std::vector<RawPhoto>& PhotoList::items() const {
    static const std::vector<RawPhoto> none;
    if (!state_) return none;
    // Trees are built on a worker and read on the UI thread: made once, under a lock.
    if (state_->source && !state_->given)
        std::call_once(state_->made, [state = state_.get()] {
            state->items = state->source->photos(state->first, state->last);
        });
    return state_->items;
}

bool PhotoList::within(const PhotoList& other) const {
    if (!state_ || !other.state_ || !state_->source || state_->source != other.state_->source) return false;
    return other.state_->first <= state_->first && state_->last <= other.state_->last;
}

// ---- PhotoCollection ----------------------------------------------------------------

PhotoCollection::PhotoCollection(const PhotoCollection& other) {
    std::vector<std::pair<const PhotoCollection*, PhotoCollection*>> pending{{&other, this}};
    while (!pending.empty()) {
        const auto [from, to] = pending.back();
        pending.pop_back();
        to->name = from->name;
        to->photos = from->photos;
        to->hasCategoryFolder = from->hasCategoryFolder;
        to->date = from->date;
        to->handle = from->handle;
        // Sized once, so the addresses queued below stay valid.
        to->children.resize(from->children.size());
        to->categories.resize(from->categories.size());
        for (std::size_t i = 0; i < from->children.size(); ++i)
            pending.emplace_back(&from->children[i], &to->children[i]);
        for (std::size_t i = 0; i < from->categories.size(); ++i)
            pending.emplace_back(&from->categories[i], &to->categories[i]);
    }
}

PhotoCollection& PhotoCollection::operator=(const PhotoCollection& other) {
    if (this != &other) {
        PhotoCollection copy(other);
        *this = std::move(copy);
    }
    return *this;
}

PhotoCollection::~PhotoCollection() {
    if (children.empty() && categories.empty()) return;
    // Each collection taken from the stack is destroyed without children.
    std::vector<PhotoCollection> pending;
    const auto release = [&pending](PhotoCollection& c) {
        for (PhotoCollection& x : c.children) pending.push_back(std::move(x));
        for (PhotoCollection& x : c.categories) pending.push_back(std::move(x));
        c.children.clear();
        c.categories.clear();
    };
    release(*this);
    while (!pending.empty()) {
        PhotoCollection last = std::move(pending.back());
        pending.pop_back();
        release(last);
    }
}

std::vector<RawPhoto> PhotoCollection::downloadablePhotos() const {
    // Most collections of a wide folder are one list of one file: made with
    // nothing besides the result (a load makes 100,000 of them at once, and
    // what it keeps should lie together).
    if (children.empty() && categories.empty() && photos.size() <= 1) return photos.items();
    // The lists to take, in order. `cover`: the nearest list already taken
    // above; a list within it adds nothing and is not read (a folder's list
    // holds its sub-folders' files).
    std::vector<const PhotoList*> lists;
    struct Visit {
        const PhotoCollection* collection;
        const PhotoList* cover;
    };
    std::vector<Visit> pending{{this, nullptr}};
    while (!pending.empty()) {
        const Visit visit = pending.back();
        pending.pop_back();
        const PhotoCollection& c = *visit.collection;
        const PhotoList* cover = visit.cover;
        if (!cover || !c.photos.within(*cover)) {
            lists.push_back(&c.photos);
            cover = &c.photos;
        }
        // Children before categories, each in order: pushed in reverse.
        for (auto it = c.categories.rbegin(); it != c.categories.rend(); ++it) pending.push_back({&*it, cover});
        for (auto it = c.children.rbegin(); it != c.children.rend(); ++it) pending.push_back({&*it, cover});
    }
    if (lists.size() == 1 && lists.front()->size() <= 1) return lists.front()->items();
    QSet<QString> seen;
    std::vector<RawPhoto> out;
    std::size_t most = 0;
    for (const PhotoList* list : lists) most += list->size();
    out.reserve(most);
    for (const PhotoList* list : lists) {
        for (const RawPhoto& p : *list) {
            if (seen.contains(p.id)) continue;
            seen.insert(p.id);
            out.push_back(p);
        }
    }
    return out;
}

namespace {
bool isRawFolderName(const QString& name) {
    const auto n = name.trimmed().toLower();
    return n == QLatin1String("raw") || n == QLatin1String("raw files") || n == QLatin1String("raw photos") ||
           n == QLatin1String("raw videos") || n == QLatin1String("originals");
}
}  // namespace

std::vector<PhotoCollection> collectionsInFolder(PhotoCollection&& collection, bool folderOfCollections) {
    std::vector<PhotoCollection> out;
    if (folderOfCollections && !collection.children.empty()) {
        const std::optional<QString> loose =
            collection.handle ? std::optional<QString>(*collection.handle + QStringLiteral("-loose")) : std::nullopt;
        out.reserve(collection.children.size());
        for (auto& child : collection.children)
            if (!loose || child.handle != loose) out.push_back(std::move(child));
        return out;
    }
    if (!collection.hasCategoryFolder && !collection.children.empty()) {
        const bool onlyRawFolders = std::all_of(collection.children.begin(), collection.children.end(),
                                                [](const PhotoCollection& c) { return isRawFolderName(c.name); });
        // A shoot whose sub-folders only hold its originals stays one collection.
        if (!onlyRawFolders) return std::move(collection.children);
    }
    out.push_back(std::move(collection));
    return out;
}

std::vector<PhotoCollection> collectionsInFolder(const PhotoCollection& collection, bool folderOfCollections) {
    return collectionsInFolder(PhotoCollection(collection), folderOfCollections);
}

namespace {
std::optional<QDateTime> parseIsoDate(const QString& raw) {
    QString text = raw.trimmed();
    if (text.isEmpty()) return std::nullopt;
    // Accept a blank between date and time as ISO-8601 readers commonly do.
    if (text.size() > 10 && text.at(10) == QLatin1Char(' ')) text[10] = QLatin1Char('T');
    QDateTime dt = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!dt.isValid()) dt = QDateTime::fromString(text, Qt::ISODate);
    if (!dt.isValid()) {
        const QDate d = QDate::fromString(text, Qt::ISODate);
        if (d.isValid()) dt = d.startOfDay();
    }
    if (!dt.isValid()) return std::nullopt;
    return dt.toLocalTime();
}
}  // namespace

std::optional<QDateTime> collectionDate(const Json& value) {
    if (value.is_number()) {
        // Milliseconds, truncated; outside the range of calendar dates is none.
        if (!(value.get<double>() > 0)) return std::nullopt;
        const std::optional<std::int64_t> ms = truncatedIntegerOrNone(value);
        if (!ms || *ms > 8'640'000'000'000'000) return std::nullopt;
        return QDateTime::fromMSecsSinceEpoch(*ms);
    }
    if (value.is_string()) return parseIsoDate(QString::fromStdString(value.get<std::string>()));
    return std::nullopt;
}

LocalDates::LocalDates() {
    // What localtime_r below reads; it does not look at the zone file again.
    ::tzset();
}

std::optional<QDateTime> LocalDates::fromSeconds(std::int64_t seconds) const {
    constexpr std::int64_t kDateRange = 8'640'000'000'000;
    if (seconds > kDateRange || seconds < -kDateRange) return std::nullopt;
    return fromMilliseconds(seconds * 1000);
}

std::optional<QDateTime> LocalDates::fromMilliseconds(std::int64_t milliseconds) const {
    constexpr std::int64_t kDateRange = 8'640'000'000'000'000;
    if (milliseconds > kDateRange || milliseconds < -kDateRange) return std::nullopt;
    // The second that holds the instant, rounded down also before the epoch.
    const std::int64_t second = milliseconds / 1000 - (milliseconds % 1000 < 0 ? 1 : 0);
    const std::time_t at = static_cast<std::time_t>(second);
    std::tm local{};
    if (!::localtime_r(&at, &local)) return QDateTime::fromMSecsSinceEpoch(milliseconds);
    return QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::OffsetFromUTC, static_cast<int>(local.tm_gmtoff));
}

int compareCollectionDates(const std::optional<QDateTime>& a, const std::optional<QDateTime>& b) {
    const qint64 am = collectionDateKey(a);
    const qint64 bm = collectionDateKey(b);
    return bm < am ? -1 : (bm > am ? 1 : 0);
}

}  // namespace kavro
