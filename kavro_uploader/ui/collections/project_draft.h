#pragma once
// What the collection details dialog hands to its save action and returns.
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QCoroTask>
#include <functional>

#include "kavro_common/errors.h"

namespace kavro::ui {

struct _ProjectDraft {
    QString name;          // trimmed, never empty
    QString clientId;      // the chosen recipient, or empty
    QString location;      // trimmed
    QString shootDate;     // "YYYY-MM-DD", or empty
    QStringList models;
    QString makeupArtist;  // trimmed

    bool operator==(const _ProjectDraft&) const = default;
};

// Saves a draft; completes when saved, fails with the error to show.
using ProjectSaveAction = std::function<QCoro::Task<void>(_ProjectDraft)>;

// The failure of a save action that did part of its work (the collection was
// made, the reload that shows it failed): the dialog's button then reads
// "Retry", and the action, run again, does only what is left.
class PartlySaved : public StateError {
public:
    using StateError::StateError;
};

}  // namespace kavro::ui

Q_DECLARE_METATYPE(kavro::ui::_ProjectDraft)
