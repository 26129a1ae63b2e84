// workspace [--uid UID] [--https-port N] [--ca FILE]   a summary of the signed-in account's workspace
// create-collection [--uid UID] [--client CLIENT] NAME
// share [--uid UID] COLLECTION CLIENT         CLIENT: a pool contact's id or e-mail
// trash [--uid UID] list COLLECTION | move COLLECTION FILE [--with-edits] |
//       restore TRASHID | delete TRASHID | empty COLLECTION
#include <QDateTime>

#include "kavro_uploader/backend.h"
#include "tools/driver/driver.h"
#include "tools/driver/driver_session.h"

namespace kavro::driver {
namespace {

// Also takes "--https-port N" and "--ca FILE" after the sign-in options: the
// stand-in's HTTPS port and test CA, which linked folders are read through.
QCoro::Task<std::shared_ptr<CreatorBackend>> signedInBackend(Context& context, QStringList& args) {
    // args is changed in place. When this function returns, only the command's own arguments are
    // left, and the callers check their number.
    const SignInOptions options = takeSignInOptions(args);
    KavroConfig config = context.config;
    // Stops at the first argument that is neither option. For "--ca f.pem NAME" only NAME remains,
    // while an unknown option stays in args for the caller to refuse.
    while (args.size() >= 2 && (args[0] == QStringLiteral("--https-port") || args[0] == QStringLiteral("--ca"))) {
        if (args[0] == QStringLiteral("--https-port")) config.standinHttpsPort = args[1].toUShort();
        else config.standinCaFile = args[1];
        args = args.mid(2);
    }
    // Made current before the sign-in and the backend creation, so code that reads the current
    // configuration instead of taking it as a parameter sees the same port and CA.
    KavroConfig::setCurrent(config);
    IdentityClient* identity = co_await driverIdentity(context, options);
    // Callers can count on a signed-in user: without one no backend is made and the command ends
    // with this error.
    if (!identity->currentUid()) throw StateError(kConnectFirstMessage);
    co_return CreatorBackend::create(identity, config);
}

// Converted to UTC first, so the output does not depend on the computer's time zone. A missing
// date prints as "-", which keeps the field filled.
QString dateText(const std::optional<QDateTime>& date) {
    return date ? date->toUTC().toString(Qt::ISODate) : QStringLiteral("-");
}

// Scripts read this line: the driver test finds it by "source=" and takes the first word as the
// collection id, so keep both in place. The first arg call fills %1 to %6 together; each later one
// fills the lowest marker left, so the counts must stay in the order %7 to %11.
void printCollection(const UploaderProject& p) {
    out(QStringLiteral("  %1  \"%2\"  source=%3 space=%4%5 created=%6 raw=%7/%8 edits=%9 recipients=%10 bytes=%11")
            .arg(p.id, p.name, p.sourceType, p.spaceType, p.privateCollection ? QStringLiteral(" private") : QString(),
                 dateText(p.createdAt))
            .arg(p.rawPhotoCount)
            .arg(p.rawVideoCount)
            .arg(p.signatureEditCount)
            .arg(p.sharedRecipientCount)
            .arg(p.totalBytes));
}

QCoro::Task<int> workspace(Context& context, QStringList args) {
    auto backend = co_await signedInBackend(context, args);
    // Checked after the sign-in because signedInBackend has to take its options out first.
    if (!args.isEmpty()) throw ArgumentError("usage: workspace [--uid UID] [--https-port N] [--ca FILE]");
    const UploaderWorkspace w = co_await backend->loadWorkspace();
    out(QStringLiteral("profile: %1").arg(w.profileType));
    // The label is printed only while the storage can be used; otherwise "No storage plan" stands
    // there even if a label is set.
    out(QStringLiteral("plan: %1 (%2) active=%3 usable=%4 free=%5 expires=%6 grace=%7")
            .arg(w.canUseStorage() ? w.storageLabel : QStringLiteral("No storage plan"),
                 w.provider.value_or(QStringLiteral("-")))
            .arg(w.active)
            .arg(w.canUseStorage())
            .arg(w.isFree())
            .arg(dateText(w.expiresAt), dateText(w.graceEndsAt)));
    // The fraction is rounded to a whole percent: 0.257 prints as 26%. The final % has no digit
    // after it, so arg leaves it as text.
    out(QStringLiteral("storage: total=%1 stored=%2 reserved=%3 remaining=%4 used=%5%")
            .arg(w.totalStorageBytes())
            .arg(w.storedBytes)
            .arg(w.reservedBytes)
            .arg(w.remainingStorageBytes())
            .arg(qRound(w.storageUsedFraction() * 100)));
    out(QStringLiteral("sharing limit: %1").arg(w.sharingLimit));
    out(QStringLiteral("recipients: %1").arg(w.clients.size()));
    // The optional parts bring their own leading space and add nothing to the line when absent.
    for (const auto& c : w.clients)
        out(QStringLiteral("  %1  %2 <%3>%4%5")
                .arg(c.id, c.displayName, c.email,
                     c.linkedUid.isEmpty() ? QString() : QStringLiteral(" account=") + c.linkedUid,
                     c.blocked ? QStringLiteral(" blocked") : QString()));
    out(QStringLiteral("collections: %1").arg(w.collections().size()));
    for (const auto& p : w.collections()) printCollection(p);
    // Warnings come last and do not change the exit status.
    for (const auto& warning : w.linkedWarnings) out(QStringLiteral("warning: ") + warning);
    co_return 0;
}

QCoro::Task<int> createCollection(Context& context, QStringList args) {
    auto backend = co_await signedInBackend(context, args);
    QString client;
    // --client is read only here, after the shared options have gone, so it must stand directly
    // before the name. Without it the client is passed on as an empty string.
    if (args.size() >= 2 && args[0] == QStringLiteral("--client")) {
        client = args[1];
        args = args.mid(2);
    }
    // Exactly one argument may remain, so a name with spaces has to be quoted in the shell.
    if (args.size() != 1) throw ArgumentError("usage: create-collection [--uid UID] [--client CLIENT] NAME");
    const QString id = co_await backend->createProject(client, args[0], QString(), std::nullopt, {}, QString());
    // The id is printed alone, ready to be passed as COLLECTION to share or upload.
    out(id);
    co_return 0;
}

// assignProjectClient is called with a contact id, so an e-mail is first looked up in the
// workspace's clients. The workspace is loaded only in that case.
QCoro::Task<int> share(Context& context, QStringList args) {
    auto backend = co_await signedInBackend(context, args);
    if (args.size() != 2) throw ArgumentError("usage: share [--uid UID] COLLECTION CLIENT");
    QString clientId = args[1];
    // The "@" alone decides: an argument without it is taken as an id and passed on unchanged.
    if (clientId.contains(QLatin1Char('@'))) {
        const UploaderWorkspace w = co_await backend->loadWorkspace();
        const QString email = clientId.trimmed().toLower();
        // Emptied so that an empty id after the loop means no match. If several contacts share the
        // address, the last one wins.
        clientId.clear();
        for (const auto& c : w.clients)
            if (c.email.trimmed().toLower() == email) clientId = c.id;
        if (clientId.isEmpty()) throw StateError("No recipient with that e-mail in the pool.");
    }
    const ProjectClientAssignment a = co_await backend->assignProjectClient(args[0], clientId);
    out(a.sharingMessage());
    // Code and link are independent of each other; each is printed only if the assignment has one.
    if (!a.code.isEmpty()) out(QStringLiteral("invitation code: ") + a.code);
    if (!a.url.isEmpty()) out(QStringLiteral("invitation link: ") + a.url);
    co_return 0;
}

// Shared by list and move. The id comes first because restore and delete take it as TRASHID.
void printTrashItem(const CreatorTrashItem& t) {
    out(QStringLiteral("  %1  \"%2\"  bytes=%3 expires=%4")
            .arg(t.id, t.rootName)
            .arg(t.totalBytes)
            .arg(t.expiresAt.toUTC().toString(Qt::ISODate)));
}

QCoro::Task<int> trash(Context& context, QStringList args) {
    auto backend = co_await signedInBackend(context, args);
    // value(0) yields an empty string when no argument is left, so a bare "trash" reaches the
    // usage error below instead of reading past the list.
    const QString action = args.value(0);
    if (action == QStringLiteral("list") && args.size() == 2) {
        const auto items = co_await backend->listCreatorTrash(args[1]);
        out(QStringLiteral("trash: %1").arg(items.size()));
        for (const auto& t : items) printTrashItem(t);
    } else if (action == QStringLiteral("move") && (args.size() == 3 || args.size() == 4)) {
        const bool withEdits = args.size() == 4 && args[3] == QStringLiteral("--with-edits");
        // Refused before the backend is called, so a mistyped option moves nothing.
        if (args.size() == 4 && !withEdits) throw ArgumentError("unknown option " + args[3].toStdString());
        // The backend takes the file first and the collection last, the reverse of the command
        // line.
        printTrashItem(co_await backend->trashCreatorFile(args[2], withEdits, args[1]));
    } else if (action == QStringLiteral("restore") && args.size() == 2) {
        co_await backend->restoreCreatorTrashItem(args[1]);
        // Reached only when the restore did not throw.
        out(QStringLiteral("restored"));
    } else if (action == QStringLiteral("delete") && args.size() == 2) {
        out(QStringLiteral("released %1 bytes").arg(co_await backend->permanentlyDeleteCreatorTrashItem(args[1])));
    } else if (action == QStringLiteral("empty") && args.size() == 2) {
        out(QStringLiteral("released %1 bytes").arg(co_await backend->emptyCreatorTrash(args[1])));
    } else {
        // Catches known actions with a wrong number of arguments as well: "list" without a
        // collection matches no branch above.
        throw ArgumentError(
            "usage: trash [--uid UID] list COLLECTION | move COLLECTION FILE [--with-edits] | restore TRASHID | "
            "delete TRASHID | empty COLLECTION");
    }
    co_return 0;
}

// Each command needs its own registration object; the functions are not called by name in here.
const Registration workspaceRegistration{
    {QStringLiteral("workspace"), QStringLiteral("[--uid UID] [--https-port N] [--ca FILE]"), workspace}};
const Registration createRegistration{
    {QStringLiteral("create-collection"), QStringLiteral("[--uid UID] [--client CLIENT] NAME"), createCollection}};
const Registration shareRegistration{
    {QStringLiteral("share"), QStringLiteral("[--uid UID] COLLECTION CLIENT"), share}};
const Registration trashRegistration{
    {QStringLiteral("trash"),
     QStringLiteral("[--uid UID] list COLLECTION | move COLLECTION FILE [--with-edits] | restore|delete TRASHID | "
                    "empty COLLECTION"),
     trash}};

}  // namespace
}  // namespace kavro::driver
