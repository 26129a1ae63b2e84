/*
 * Keeps at most one record per kind and key, and drops records once a load that began after them
 * is shown.
 */
#include "kavro_uploader/unshown_changes.h"

#include <algorithm>

namespace kavro {

const UnshownChanges::Made* UnshownChanges::find(Kind kind, const QString& key) const {
    for (const Made& made : made_)
        if (made.kind == kind && made.key == key) return &made;
    return nullptr;
}

void UnshownChanges::add(Made made) {
    // Shares its counter with loadBegins: made at 1, load mark 2, made again at 3, so shown(2)
    // keeps the replacement.
    made.madeAt = ++clock_;
    const auto same = [&made](const Made& m) { return m.kind == made.kind && m.key == made.key; };
    const auto found = std::find_if(made_.begin(), made_.end(), same);
    if (found != made_.end())
        *found = std::move(made);
    else
        made_.push_back(std::move(made));
}

void UnshownChanges::forgetId(const QString& id) {
    std::erase_if(made_, [&id](const Made& m) { return m.id == id; });
}

void UnshownChanges::shown(std::uint64_t mark) {
    // Made after the load began: it may have missed it.
    std::erase_if(made_, [mark](const Made& m) { return m.madeAt < mark; });
}

}  // namespace kavro
