#pragma once
// Scan entries of the server ("id", "fileName", "state", "reason",
// "category"), kept as the reply gave them, and how the panel reads them.
#include <QString>
#include <optional>

#include "kavro_uploader/ui/workspace/workspace_state.h"

namespace kavro::ui {

// "flagged" or "needs_attention".
bool _isFailedScan(const _ScanEntry& entry);
// The status line: "Waiting for GPU processing", "In GPU processing",
// "Ready for client" or "Needs attention", with " · " and the reason when
// there is one; a failed validation reads as the kind of file that failed.
QString _scanStatus(const _ScanEntry& entry);

// The value under `key` as text: a text as it is, another value in its JSON
// form; none when absent or null.
std::optional<QString> scanText(const _ScanEntry& entry, const char* key);
// The "id" when it is a text; only such an entry can be dismissed.
std::optional<QString> scanTextId(const _ScanEntry& entry);
// The "id" in its text form, for matching with rows and stored files.
QString scanMatchId(const _ScanEntry& entry);

}  // namespace kavro::ui
