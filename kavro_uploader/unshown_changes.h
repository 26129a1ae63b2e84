#pragma once
// What the service has made for this account that no shown workspace load
// has listed yet: a collection, a private collection, a saved copy or a
// contact whose reload then failed, or whose reply broke off after the
// service had answered. The backend's operations that make one of these ask
// here first, so that making it again, from whichever screen or dialog, uses
// the one made instead of making a second. The workspace screen tells it of
// every load it puts on screen: what was made before that load began is then
// either listed by it or gone (deleted meanwhile), and waits no longer.
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "kavro_common/lenient_json.h"

namespace kavro {

class UnshownChanges {
public:
    enum class Kind { collection, privateCollection, savedCopy, contact };

    struct Made {
        Kind kind = Kind::collection;
        // The name of a (private) collection; the id of the shared
        // collection a copy was saved from; a contact's `contactKey`.
        QString key;
        // The new collection's id, or the copy's name; none when the reply
        // broke off before it arrived.
        std::optional<QString> answer;
        // The id of what was made, when known (a copy's own id).
        std::optional<QString> id;
        // What the service was asked (a collection's details).
        Json request;
        std::uint64_t madeAt = 0;
    };

    // A contact is the same one when its name and its e-mail (in any letter
    // case, as the service compares it) are.
    static QString contactKey(const QString& displayName, const QString& email) {
        return displayName.trimmed() + QLatin1Char('\n') + email.trimmed().toLower();
    }

    // The one of this kind and key that waits to be shown, or none.
    const Made* find(Kind kind, const QString& key) const;
    // Records what the service made, in place of one of the same kind and key.
    void add(Made made);
    // The collection with this id was deleted: nothing waits for it.
    void forgetId(const QString& id);

    // Before a workspace load is sent: the mark that its showing hands to `shown`.
    std::uint64_t loadBegins() { return ++clock_; }
    // The load begun at `mark` is on screen.
    void shown(std::uint64_t mark);

private:
    std::vector<Made> made_;
    std::uint64_t clock_ = 0;
};

}  // namespace kavro
