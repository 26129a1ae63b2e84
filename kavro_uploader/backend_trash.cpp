// CreatorBackend: the Trash behind the file manager.
#include "kavro_uploader/backend.h"

namespace kavro {

// Lists, fills, restores from and empties a project's trash, with one backend call per method. Ids
// go out as JSON text, and replies are read through LenientRecord into trash items or a count of
// released bytes. The methods keep no state of their own between calls.
QCoro::Task<std::vector<CreatorTrashItem>> CreatorBackend::listCreatorTrash(QString projectId) {
    Json request = {{"projectId", projectId.toStdString()}};
    const Json reply = co_await _call(std::string("listCreatorTrash"), std::move(request));
    std::vector<CreatorTrashItem> items;
    for (const auto& item : LenientRecord(reply).records("items")) items.push_back(CreatorTrashItem::fromListed(item));
    co_return items;
}

QCoro::Task<CreatorTrashItem> CreatorBackend::trashCreatorFile(QString fileId, bool includeSignatureEdits,
                                                               QString projectId, QString notificationGroupId) {
    // includeSignatureEdits is sent even when false, whereas an empty group id is left out
    // altogether.
    Json request = {{"projectId", projectId.toStdString()},
                    {"fileId", fileId.toStdString()},
                    {"includeSignatureEdits", includeSignatureEdits}};
    // One group id lets the service send one notice for several moves.
    if (!notificationGroupId.isEmpty()) request["notificationGroupId"] = notificationGroupId.toStdString();
    const Json reply = co_await _call(std::string("trashCreatorFile"), std::move(request));
    // This reply has its own reader, separate from the one listCreatorTrash uses for listed items.
    co_return CreatorTrashItem::fromTrashReply(LenientRecord(reply));
}

QCoro::Task<void> CreatorBackend::restoreCreatorTrashItem(QString trashId) {
    Json request = {{"trashId", trashId.toStdString()}};
    // The reply's content is not read, so an exception from _call is the one sign of failure here.
    co_await _call(std::string("restoreCreatorTrashItem"), std::move(request));
}

QCoro::Task<std::int64_t> CreatorBackend::permanentlyDeleteCreatorTrashItem(QString trashId) {
    Json request = {{"trashId", trashId.toStdString()}};
    const Json reply = co_await _call(std::string("permanentlyDeleteCreatorTrashItem"), std::move(request));
    co_return LenientRecord(reply).integer("releasedBytes");
}

QCoro::Task<std::int64_t> CreatorBackend::emptyCreatorTrash(QString projectId) {
    Json request = {{"projectId", projectId.toStdString()}};
    const Json reply = co_await _call(std::string("emptyCreatorTrash"), std::move(request));
    co_return LenientRecord(reply).integer("releasedBytes");
}

}  // namespace kavro
