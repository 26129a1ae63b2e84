#pragma once
// The figures of a block preservation preview ("getBlockPreservationPreview")
// that the block dialog shows and decides by.
#include <cstdint>
#include <vector>

#include "kavro_common/lenient_json.h"
#include "kavro_connections/sharing_records.h"

namespace kavro {

struct BlockPreview {
    std::int64_t required = 0;  // additional Personal Space bytes saving everything needs
    std::int64_t limit = 0;     // the storage limit
    std::int64_t used = 0;      // stored plus reserved bytes
    bool canSave = false;       // only for the Boolean true
    std::vector<SharedCollectionRef> projects;  // in reply order

    static BlockPreview fromJson(const Json& reply);

    bool hasLinked() const;       // a collection that is not stored by the backend
    bool hasUnavailable() const;  // a collection no longer shared with the user
    // What "Save to Personal Space, then block" copies: the collections that
    // need bytes, in preview order; the others are already kept.
    std::vector<SharedCollectionRef> collectionsToSave() const;
};

}  // namespace kavro
