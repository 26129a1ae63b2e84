#pragma once
// One contact of a professional's recipient pool, as the workspace reply and
// the sharing package read it.
#include <QString>

#include "kavro_common/lenient_json.h"

namespace kavro {

struct UploaderClient {
    QString id;
    QString displayName;
    QString email;
    QString linkedUid;  // the recipient's own account, when registered
    bool blocked = false;

    static UploaderClient fromJson(const LenientRecord& json);
};

}  // namespace kavro
