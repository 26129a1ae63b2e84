/*
 * Checks the helpers that turn raw values into text for the screen (errors, byte counts, project
 * dates) and the one that takes the first item of a sequence. The three text helpers are tested by
 * tables: a loop passes the input of each row to the helper and compares the result with the
 * expected text. The rows share no state, so a new case is just a new row. The loops use EXPECT
 * rather than ASSERT, so one run reports all the rows that fail.
 */
#include <gtest/gtest.h>

#include <QList>
#include <vector>

#include "kavro_uploader/backend.h"
#include "kavro_uploader/media_process.h"
#include "kavro_uploader/screen_helpers.h"

using namespace kavro;

namespace {

// The type of the error picks the rule before its text does. The code network-request-failed gives
// one sentence as an IdentityAuthError and another as an IdentityServiceError. "Bad state: twice"
// stays whole inside a StateError, while a runtime_error loses one such label. Surrounding spaces
// are trimmed, and a message of spaces alone counts as missing, so the cancelled row falls back to
// the general sign-in sentence.
TEST(CleanError, Table) {
    struct Case {
        // An exception_ptr lets one column hold unrelated types, even a plain int, and keeps the
        // thrown type for the helper to tell apart.
        std::exception_ptr error;
        const char* expected;
    };
    // The generic parameter keeps the exact type written in the row. A parameter of a base type
    // such as std::exception would slice the error, and the rows that depend on a derived type
    // would fail.
    auto e = [](auto error) { return std::make_exception_ptr(error); };
    const std::vector<Case> cases{
        // Sign-in errors by code; the message does not matter for known codes.
        {e(IdentityAuthError("network-request-failed", "x")), "The internet connection was interrupted while signing in."},
        {e(IdentityAuthError("keychain-error")),
         "Kavro Haven could not securely save this computer login. Close any other running copy of the app and reopen it."},
        {e(IdentityAuthError("invalid-custom-token")),
         "The secure connection code could not be verified. Generate a new QR code and try again."},
        {e(IdentityAuthError("custom-token-mismatch")),
         "The secure connection code could not be verified. Generate a new QR code and try again."},
        {e(IdentityAuthError("user-disabled", "Some other words")),
         "This Kavro Haven account is disabled. Contact support for help."},
        {e(IdentityAuthError("too-many-requests", "  Slow down.  ")), "Slow down."},
        {e(IdentityAuthError("operation-in-progress")), "Kavro Haven could not complete the secure sign-in."},
        {e(IdentityAuthError("cancelled", "   ")), "Kavro Haven could not complete the secure sign-in."},
        // Other identity-service errors.
        {e(IdentityServiceError("network-request-failed", "x")),
         "The internet connection is unavailable. Check the connection and try again."},
        {e(IdentityServiceError("unavailable", "")),
         "The internet connection is unavailable. Check the connection and try again."},
        {e(IdentityServiceError("duplicate-app", " Already there. ")), "Already there."},
        {e(IdentityServiceError("internal", "")), "The secure service could not complete this request."},
        // Every other error of ours by its sentence: never a type's label, nor
        // a file-system error's path.
        {e(StateError("Collection not found.")), "Collection not found."},
        {e(StateError("  Padded.  ")), "Padded."},
        {e(StateError("Bad state: twice")), "Bad state: twice"},
        {e(FormatError("Choose a valid PNG, WebP, or JPEG logo.")), "Choose a valid PNG, WebP, or JPEG logo."},
        {e(FormatError("Bad state: one label only")), "Bad state: one label only"},
        {e(FileSystemError("Cannot open file", "/home/ana/notes.png")), "Cannot open file"},
        {e(FileSystemError("Cannot create folder: Not a directory", "/srv/out/.kavro-downloads")),
         "Cannot create folder: Not a directory"},
        {e(TimeoutError("The photo service did not answer in time.")), "The photo service did not answer in time."},
        {e(MediaTimeoutError("Media checking took too long. The decoder was stopped.", std::chrono::seconds(45))),
         "Media checking took too long. The decoder was stopped."},
        {e(ArgumentError("Unknown bundled media tool (name): gimp")), "Unknown bundled media tool (name): gimp"},
        {e(TypeError("The field id is not a text.")), "The field id is not a text."},
        {e(DesktopSessionRevokedException()), "This computer was signed out. Scan a new QR code to reconnect."},
        {e(MegaException("This folder link is no longer available.")), "This folder link is no longer available."},
        {e(ImageError(" Invalid image data: truncated ")), "Invalid image data: truncated"},
        {e(TransportError("The connection to the service failed. Try again.")),
         "The connection to the service failed. Try again."},
        // Any other value by its text form, less one leading state label.
        {e(std::runtime_error("StateError:    Trimmed here.  ")), "Trimmed here."},
        {e(std::runtime_error("Bad state: Bad state: twice")), "Bad state: twice"},
        {e(std::runtime_error("bad state: lower case stays")), "bad state: lower case stays"},
        {e(std::runtime_error("[firebase_functions/internal] INTERNAL")),
         "Kavro Haven could not complete the secure sign-in. Please try again."},
        {e(std::runtime_error("[FIREBASE_auth/x] y")), "Kavro Haven could not complete the secure sign-in. Please try again."},
        {e(std::runtime_error("[firebase_] nothing between")), "[firebase_] nothing between"},
        {e(std::runtime_error("[other/tag] kept")), "[other/tag] kept"},
        {e(42), "Kavro Haven ran into an unexpected problem. Try again."},
        {e(std::bad_alloc()), "There was not enough memory to finish this. Close other applications and try again."},
    };
    // The expected sentence is printed on failure because an exception_ptr has no readable text to
    // show which row broke.
    for (const auto& c : cases) EXPECT_EQ(_cleanError(c.error), QString::fromUtf8(c.expected)) << c.expected;
}

// Units step by 1000, not 1024. The unit is chosen from the byte count before rounding: 999999 is
// below 1000000, so it stays in KB, and 999.999 rounds to "1000.0 KB". Bytes show no decimals, KB
// and MB one, GB two. GB is the largest unit, so five million million bytes read "5000.00 GB".
TEST(FormatBytes, Boundaries) {
    // The count must be 64 bits wide, since the last rows are beyond the range of a 32-bit int.
    const std::vector<std::pair<qint64, const char*>> cases{
        {0, "0 B"},           {999, "999 B"},          {1000, "1.0 KB"},          {1500, "1.5 KB"},
        {999999, "1000.0 KB"}, {1000000, "1.0 MB"},    {12345678, "12.3 MB"},     {999999999, "1000.0 MB"},
        {1000000000, "1.00 GB"}, {1250000000, "1.25 GB"}, {2500000000, "2.50 GB"}, {5000000000000, "5000.00 GB"},
    };
    for (const auto& [bytes, expected] : cases) EXPECT_EQ(_formatBytes(bytes), QString::fromUtf8(expected)) << bytes;
}

// Text that reads as a date becomes day, short month and year, with no leading zero on the day.
// Anything else comes back unchanged, including dates the calendar lacks, such as month 13 or 30
// February. With a zone the day can shift: 23:30 at -02:00 is 01:30 UTC on the next day, and 01:00
// on 1 March at +0200 is 23:00 UTC on 29 February, 2024 being a leap year.
TEST(ProjectDateLabel, Table) {
    const std::vector<std::pair<const char*, const char*>> cases{
        {"2024-12-01", "1 Dec 2024"},
        {"2024-03-05T10:20:30", "5 Mar 2024"},
        {"2024-03-05 23:59:59.123", "5 Mar 2024"},
        {"2024-03-05T23:30:00Z", "5 Mar 2024"},
        {"2024-03-05T23:30:00-02:00", "6 Mar 2024"},   // zoned: taken in UTC
        {"2024-03-01T01:00:00+0200", "29 Feb 2024"},
        {"2024-03-05T23:30:00", "5 Mar 2024"},         // unzoned: as written
        {"20240102", "2 Jan 2024"},
        {"", ""},
        {"next week", "next week"},
        {"2024-13-01", "2024-13-01"},
        {"2024-02-30", "2024-02-30"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(_projectDateLabel(QString::fromUtf8(text)), QString::fromUtf8(expected)) << text;
}

// The result compares directly with a plain value and tests false when the sequence is empty, so
// callers need no emptiness check before asking. Both standard and Qt containers must keep
// working.
TEST(FirstOrNull, AnySequence) {
    EXPECT_EQ(firstOrNull(std::vector<int>{7, 8}), 7);
    EXPECT_FALSE(firstOrNull(std::vector<int>{}));
    EXPECT_EQ(firstOrNull(QList<QString>{QStringLiteral("a")}), QStringLiteral("a"));
    EXPECT_FALSE(firstOrNull(QStringList{}));
}

}  // namespace
