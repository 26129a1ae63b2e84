// Single-PUT uploads against the stand-in: the checkpoint's life, resuming
// after a failed completion, the reply's content type, the size limits and
// which failures may drop a checkpoint.
#include "kavro_uploader/tests/upload_test_support.h"

#include "kavro_uploader/streaming_put.h"

#include "kavro_auth/http_client.h"
#include "kavro_media/media_http.h"

using namespace kavro;
using kavro::test::runTask;

namespace {

class UploadSingleTest : public kavro::test::UploadFixture {};

TEST_F(UploadSingleTest, CheckpointGoesFromReservedToTransferredToRemoved) {
    const QString path = makeFile(QStringLiteral("portrait.jpg"), 300 * 1024);
    // The key depends on category, path and project, so the category here must match the rawPhotos
    // default that failureOf() uploads with.
    const std::string key = backend->_uploadCheckpointKey(UploadCategory::rawPhotos, path, project.id);

    // The PUT fails: the reservation stays with "transferred" false.
    fault({{"method", "PUT"}, {"path", "/objects/"}, {"status", 500}});
    EXPECT_EQ(failureOf(path), "Bad state: Upload failed with status 500.");
    // Indexing a missing key yields null instead of failing, hence the is_object() check before
    // the fields are used.
    const OrderedJson reserved = checkpoints()[key];
    ASSERT_TRUE(reserved.is_object());
    // Comparing the dumped text also pins the order of the fields, and an additional field would
    // fail it too.
    EXPECT_EQ(reserved.dump(), OrderedJson({{"fileId", reserved["fileId"]},
                                            {"transport", "single"},
                                            {"transferred", false},
                                            {"projectId", project.id.toStdString()},
                                            {"category", "raw_photos"}})
                                   .dump());

    // The rerun keeps the reservation, PUTs, and is "transferred" while it validates.
    std::optional<OrderedJson> atValidation;
    std::vector<double> progress;
    // The last callback runs while the upload validates. It reads the checkpoint from disk at that
    // moment, because the entry is gone once uploadFile returns.
    const QString fileId = runTask(backend->uploadFile(
        std::nullopt, UploadCategory::rawPhotos, path, [&progress](double f) { progress.push_back(f); }, project, {},
        [&] { atValidation = checkpoints()[key]; }));
    EXPECT_EQ(fileId.toStdString(), reserved["fileId"].get<std::string>());
    ASSERT_TRUE(atValidation);
    EXPECT_EQ((*atValidation)["transferred"], true);
    EXPECT_FALSE(checkpoints().contains(key));
    // The count spans both runs: the first one reserved, the second one reused that reservation.
    EXPECT_EQ(calls("createR2UploadUrl"), 1u);
    // The rerun asks for the status of the reservation before it goes on, although this is not a
    // multipart upload.
    EXPECT_EQ(calls("getR2MultipartUploadStatus"), 1u);
    EXPECT_EQ(object("objects/" + fileId.toStdString())["sha256"], sha256Of(path));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 1.0);
    for (double f : progress) EXPECT_TRUE(f >= 0.0 && f <= 1.0) << f;
}

TEST_F(UploadSingleTest, FailedCompletionIsRetriedWithoutSendingTheBytesAgain) {
    const QString path = makeFile(QStringLiteral("clip.mov"), 2 * 1024 * 1024);
    // The PUT succeeds and the completion call fails, so the checkpoint is left with the bytes
    // already transferred.
    fault({{"path", "/functions/completeR2Upload"}, {"status", 503}, {"body", "{}"}});
    EXPECT_EQ(failureOf(path), "Bad state: The secure service could not complete this request.");
    ASSERT_EQ(puts().size(), 1u);

    // The callback that reports the reserved id also runs when the id comes from a checkpoint and
    // not from a new reservation.
    QString reserved;
    const QString fileId = runTask(backend->uploadFile(std::nullopt, UploadCategory::rawPhotos, path, {}, project,
                                                       [&](const QString& id) { reserved = id; }));
    EXPECT_EQ(reserved, fileId);
    EXPECT_EQ(puts().size(), 1u) << "no second PUT";
    EXPECT_TRUE(checkpoints().empty());
    EXPECT_EQ(uploadRecord(fileId)["completed"], true);
    // The type comes from the .mov extension; the rawPhotos category has no influence on it.
    EXPECT_EQ(object("objects/" + fileId.toStdString())["contentType"], "video/quicktime");
}

TEST_F(UploadSingleTest, ContentTypeFollowsTheReplyAndRequestCarriesTheUpload) {
    // Replaces contentType in the reservation's reply. The first call below is refused, so the
    // replaced value shows its effect in the second upload.
    fault({{"path", "/functions/createR2UploadUrl"}, {"kind", "reply"}, {"params", {{"contentType", "image/x-signed"}}}});
    const QString path = makeFile(QStringLiteral("edit.png"), 1000);
    std::optional<QString> parent = QStringLiteral("parent-id");
    // An unknown parent is refused by the backend; the reservation carries it.
    EXPECT_THROW(runTask(backend->uploadFile(QStringLiteral("no-batch"), UploadCategory::preview, path, {}, project,
                                             {}, {}, parent)),
                 StateError);
    // Entry 0 is the refused call; the second upload adds another entry to this log later on.
    const Json sent = Json::parse(standin.control(QStringLiteral("requests?prefix=/functions/createR2UploadUrl"))
                                      .at(0)["body"]
                                      .get<std::string>())["data"];
    // Compares the complete object, so a field too many fails as well. The request states the
    // local type, image/png, whatever the reply says later.
    EXPECT_EQ(sent, Json({{"projectId", project.id.toStdString()}, {"fileName", "edit.png"}, {"contentType", "image/png"},
                          {"size", 1000}, {"category", "preview"}, {"parentFileId", "parent-id"},
                          {"batchId", "no-batch"}}));

    // The batch is opened before the upload, passed to it, and closed with the same id afterwards.
    const std::optional<QString> batch = runTask(backend->beginProjectUpload(project.id));
    ASSERT_TRUE(batch);
    const QString fileId = runTask(backend->uploadFile(batch, UploadCategory::status, path, {}, project));
    EXPECT_EQ(object("objects/" + fileId.toStdString())["contentType"], "image/x-signed");
    EXPECT_EQ(uploadRecord(fileId)["category"], "signature_fb");
    runTask(backend->completeProjectUpload(project.id, batch, true));
}

// The type in the reply is used as it stands if it is a well-formed media type. Otherwise the
// upload goes out with image/png, the type taken from the .png name.
TEST_F(UploadSingleTest, ReplyContentTypeThatIsNotAMediaTypeFallsBackToTheLocalOne) {
    const QString path = makeFile(QStringLiteral("edit.png"), 1000);
    // `reply` is a Json and not a string because two of the rows are a number and an array, which
    // must fall back without throwing.
    const struct {
        Json reply;
        const char* sent;
    } cases[] = {
        {"image/png\r\nX-Injected: yes", "image/png"},
        {"image/webp\nX-Injected: yes", "image/png"},
        {42, "image/png"},
        {Json::array({"image/jpeg"}), "image/png"},
        {"", "image/png"},
        {"image/jpeg; q=\"1\"", "image/jpeg; q=\"1\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.dump());
        // Set again for each row. The upload before it has completed and removed its checkpoint,
        // so this one makes a new reservation and gets a new reply.
        fault({{"path", "/functions/createR2UploadUrl"}, {"kind", "reply"}, {"params", {{"contentType", c.reply}}}});
        const QString fileId = upload(path, UploadCategory::preview);
        // The log grows from row to row; back() is the PUT of the current one.
        const Json put = standin.control(QStringLiteral("requests?prefix=/objects/")).back();
        EXPECT_EQ(put["headers"]["Content-Type"], c.sent);
        // A line break passed on in the value would end the Content-Type header and begin another
        // one.
        EXPECT_FALSE(put["headers"].contains("X-Injected"));
        EXPECT_EQ(object("objects/" + fileId.toStdString())["contentType"], c.sent);
    }
}

// The accepted rows allow a space before the semicolon, a trailing semicolon and escaped quotes
// inside a quoted value. Refused are line breaks (even a single one at the end or inside quotes),
// a parameter without a value, an open quote, and bytes outside ASCII.
TEST(UploadMediaType, TypeSubtypeAndParametersOnly) {
    const std::pair<const char*, bool> cases[] = {
        {"image/png", true},
        {"application/vnd.kavro+json", true},
        {"text/plain; charset=utf-8", true},
        {"text/plain ;charset=\"utf-8\";", true},
        {"text/plain; name=\"a \\\"b\\\"\"", true},
        {"image", false},
        {"image/", false},
        {"/png", false},
        {"image/png\r\nX-Injected: yes", false},
        {"image/png\n", false},
        {"image/png; name=\"a\rb\"", false},
        {"image/png; name", false},
        {"image/png; name=\"open", false},
        {"image /png", false},
        {"image/png extra", false},
        {"image/p\xc3\xa9ng", false},
        {"", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(isMediaType(text), valid) << text;
}

TEST_F(UploadSingleTest, SizeLimitsAndTheMultipartThreshold) {
    // One byte above the limit fails before any request.
    const QString tooLarge = makeFile(QStringLiteral("huge.mov"), 1992294401, true);
    const size_t before = functionCalls();
    EXPECT_EQ(failureOf(tooLarge), "Bad state: Maximum 1,900 MiB per file (about 2 GB).");
    EXPECT_EQ(functionCalls(), before);

    // Exactly the limit is reserved (the test stops it there).
    const QString atLimit = makeFile(QStringLiteral("limit.mov"), 1992294400, true);
    // The error text from the reply's body becomes the message of the exception, so "stop" proves
    // that the request got as far as the backend.
    fault({{"path", "/functions/createR2MultipartUpload"}, {"status", 507}, {"body", R"({"error":{"message":"stop"}})"}});
    EXPECT_EQ(failureOf(atLimit), "Bad state: stop");
    const Json sent = Json::parse(standin.control(QStringLiteral("requests?prefix=/functions/createR2MultipartUpload"))
                                      .at(0)["body"]
                                      .get<std::string>());
    EXPECT_EQ(sent["data"]["size"], 1992294400LL);

    // 16 MiB is 16,777,216 bytes: one byte less goes up in a single PUT, and exactly that size is
    // already multipart.
    upload(makeFile(QStringLiteral("below.jpg"), 16777215));
    EXPECT_EQ(calls("createR2UploadUrl"), 1u);
    upload(makeFile(QStringLiteral("at.jpg"), 16777216));
    // The first of the two calls is the reservation at the size limit that was stopped above.
    EXPECT_EQ(calls("createR2MultipartUpload"), 2u);
}

TEST_F(UploadSingleTest, BadNamesAndMissingSignInFailFirst) {
    // The fixture has already called functions to create its project, so the test compares counts
    // and does not expect zero.
    const size_t before = functionCalls();
    // Runs while the user is still signed in, so the colon in the name is the sole reason for the
    // failure.
    EXPECT_THROW(upload(makeFile(QStringLiteral("bad:name.jpg"), 10)), FormatError);
    runTask(identity->signOut());
    try {
        upload(makeFile(QStringLiteral("ok.jpg"), 10));
        FAIL() << "uploaded without a user";
    } catch (const StateError& e) {
        EXPECT_EQ(e.message(), "Sign in first.");
    }
    EXPECT_EQ(functionCalls(), before);
}

// An upload counts as inactive when a StateError says so, in upper or lower case. The same words
// in a network, sign-in or file error do not count: "certificate expired" says nothing about the
// upload, and its checkpoint must survive.
TEST(UploadInactiveErrors, OnlyTheBackendsOwnRepliesCount) {
    // Takes the error by its own type, so the exception_ptr holds that type and not a sliced base
    // class.
    auto ptr = [](auto error) { return std::make_exception_ptr(error); };
    struct Case {
        std::exception_ptr error;
        bool inactive;
    } cases[] = {
        {ptr(StateError("Upload session not found.")), true},
        {ptr(StateError("This upload has EXPIRED.")), true},
        {ptr(StateError("The upload is no longer active")), true},
        {ptr(StateError("Upload part failed with status 404.")), false},
        {ptr(TransportError("host not found")), false},
        {ptr(TransportError("certificate expired", QNetworkReply::SslHandshakeFailedError)), false},
        {ptr(MediaNetworkError(QNetworkReply::HostNotFoundError)), false},
        {ptr(IdentityAuthError("user-token-expired", "expired")), false},
        {ptr(FileSystemError("not found", "/x")), false},
        {ptr(std::runtime_error("not found")), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CreatorBackend::_isInactiveMultipartError(c.error), c.inactive) << errorText(c.error);
}

// Looks at the extension of the last path component, ignoring case: "dir.jpg/file" has none,
// because its dot belongs to the folder. Unknown or absent extensions become
// application/octet-stream.
TEST(UploadContentType, ByLowerCasedExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"a.JPG", "image/jpeg"},      {"a.heif", "image/heic"},  {"a.tiff", "image/tiff"},
        {"a.m2ts", "video/mp2t"},     {"a.3gp", "video/3gpp"},   {"a.NEF", "image/x-raw"},
        {"a.srw", "image/x-raw"},     {"a.txt", "application/octet-stream"},
        {"noext", "application/octet-stream"},                   {"dir.jpg/file", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases)
        EXPECT_EQ(CreatorBackend::_contentType(QString::fromLatin1(name)).toStdString(), type) << name;
}

}  // namespace
