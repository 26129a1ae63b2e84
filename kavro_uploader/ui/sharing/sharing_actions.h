#pragma once
// The actions the workspace hands to the sharing pool and its dialogs.
#include <QCoroTask>
#include <functional>

#include "kavro_connections/sharing_records.h"

namespace kavro::ui {

// Offers more storage (the storage plans dialog); completes when it closed.
using StorageAction = std::function<QCoro::Task<void>()>;
// Opens a shared collection; fails when it is no longer available.
using OpenCollectionAction = std::function<QCoro::Task<void>(SharedCollectionRef)>;
// Runs after each change of the pool (the workspace reloads), and opens the pool.
using PoolAction = std::function<QCoro::Task<void>()>;

}  // namespace kavro::ui
