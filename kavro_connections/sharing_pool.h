#pragma once
// The rules of the sharing pool page: which connections a search and the
// "Blocked by me" filter show, whom an abuse report may name, the report
// reasons, and the avatar letter.
#include <QString>
#include <vector>

#include "kavro_connections/sharing_records.h"

namespace kavro {

// Connections in reply order whose display name, a space and e-mail, in
// lower case, contain the trimmed, lower-case search (so e-mail addresses are
// found too); with `blockedByMeOnly` only those the user blocked.
std::vector<SharingConnection> visibleConnections(const std::vector<SharingConnection>& connections,
                                                  const QString& search, bool blockedByMeOnly);

// The same filter over a loaded pool, with each connection's lower-case
// search text made once, so that a keystroke only compares.
class ConnectionSearchIndex {
public:
    explicit ConnectionSearchIndex(const std::vector<SharingConnection>& connections);
    // Positions in `connections` (the list the index was made from).
    std::vector<int> visible(const std::vector<SharingConnection>& connections, const QString& search,
                             bool blockedByMeOnly) const;

private:
    std::vector<QString> keys_;
};

inline constexpr const char* kNotRegisteredReportText =
    "This person has not registered yet. Contact support to report this invitation.";

// The account id a report names: the connection id without a leading "uid:".
// A contact who has not registered ("client:…", "email:…") fails with a
// state error before anything is sent.
QString reportTarget(const QString& connectionId);

struct ReportReason {
    const char* key;    // sent as "reason"
    const char* label;  // shown
};
// In menu order; the first is preset.
const std::vector<ReportReason>& reportReasons();

inline constexpr int kMinReportDescription = 5;
inline constexpr int kMaxReportDescription = 2000;
// At least 5 and at most 2,000 characters once trimmed.
bool isSendableDescription(const QString& description);

// The first character (grapheme) of the name in upper case, "?" when empty.
QString avatarLetter(const QString& displayName);

}  // namespace kavro
