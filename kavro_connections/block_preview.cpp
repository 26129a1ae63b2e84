/*
 * Turns the backend's reply into the figures of the block dialog and answers questions about the
 * listed collections by scanning them in order.
 */
#include "kavro_connections/block_preview.h"

#include <cstdint>

namespace kavro {

BlockPreview BlockPreview::fromJson(const Json& reply) {
    const LenientRecord record(reply);
    BlockPreview p;
    p.required = record.integer("requiredBytes", 0);
    p.limit = record.integer("storageLimitBytes", 0);
    // A sum outside the 64-bit range becomes INT64_MAX instead of wrapping: INT64_MAX stored plus
    // 1 reserved would otherwise read as negative usage.
    if (__builtin_add_overflow(record.integer("storedBytes", 0), record.integer("reservedBytes", 0), &p.used))
        p.used = INT64_MAX;
    // Read raw so that a value of another type, such as 1, counts as false.
    const Json& canSave = record.raw("canSave");
    p.canSave = canSave.is_boolean() && canSave.get<bool>();
    p.projects = sharedCollectionsFrom(reply, "projects");
    return p;
}

bool BlockPreview::hasLinked() const {
    for (const auto& p : projects)
        if (p.isLinked()) return true;
    return false;
}

bool BlockPreview::hasUnavailable() const {
    for (const auto& p : projects)
        if (p.unavailable) return true;
    return false;
}

std::vector<SharedCollectionRef> BlockPreview::collectionsToSave() const {
    std::vector<SharedCollectionRef> out;
    for (const auto& p : projects)
        if (p.requiredBytes > 0) out.push_back(p);
    return out;
}

}  // namespace kavro
