/*
 * Exercises time-outs around coroutines, detached coroutines, run markers and the conversion of
 * errors to text. Small coroutines that return a value or throw, after a delay or once a gate
 * settles, stand in for real work, and the time-out tests run them through runTask to get a result
 * in an ordinary test body. The error tests compare wording with literal text, so a sentence
 * changed in the library must be changed here as well.
 */
#include <gtest/gtest.h>

#include <QTimer>

#include <filesystem>
#include <fstream>
#include <ios>
#include <functional>
#include <optional>
#include <regex>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavro_common/coro.h"
#include "kavro_common/debug_print.h"
#include "kavro_common/errors.h"
#include "testsupport/run_task.h"

using namespace std::chrono_literals;

namespace {

// The coroutine keeps the raw pointer across its suspension, so whatever finished points to must
// live until it resumes; null means the caller does not want the flag.
QCoro::Task<int> valueAfter(std::chrono::milliseconds delay, int value, bool* finished) {
    co_await kavro::sleepFor(delay);
    if (finished) *finished = true;
    co_return value;
}

// Finishes only when the test settles `gate`.
QCoro::Task<int> valueWhenSettled(kavro::RaceSignal* gate, int value, bool* finished) {
    co_await qCoro(gate, &kavro::RaceSignal::settled);
    *finished = true;
    co_return value;
}

QCoro::Task<void> failAfter(std::chrono::milliseconds delay) {
    co_await kavro::sleepFor(delay);
    throw kavro::StateError("boom");
}

TEST(WithTimeoutTest, TaskWins) {
    const int v = kavro::test::runTask(kavro::withTimeout(valueAfter(5ms, 7, nullptr), 2000ms, "too slow"));
    EXPECT_EQ(v, 7);
}

TEST(WithTimeoutTest, ImmediateTaskWins) {
    const int v = kavro::test::runTask(kavro::withTimeout(valueAfter(0ms, 3, nullptr), 1000ms, "too slow"));
    EXPECT_EQ(v, 3);
}

TEST(WithTimeoutTest, TimerWinsAndLateResultIsDropped) {
    bool finished = false;
    // Declared outside the try block because the coroutine outlives the time-out: it still holds
    // pointers to gate and finished when the exception has been caught. As nothing settles the
    // gate before then, the timer is the only side that can win, however slow the machine.
    kavro::RaceSignal gate;
    try {
        kavro::test::runTask(kavro::withTimeout(valueWhenSettled(&gate, 7, &finished), 20ms, "too slow"));
        FAIL() << "expected a time-out";
    } catch (const kavro::TimeoutError& e) {
        EXPECT_EQ(e.message(), "too slow");
    }
    EXPECT_FALSE(finished);
    gate.settle();  // the late result arrives and goes nowhere
    // Besides proving that the abandoned coroutine still runs to its end, the wait keeps gate and
    // finished alive until it has used them.
    EXPECT_TRUE(kavro::test::waitUntil([&] { return finished; }));
}

TEST(WithTimeoutTest, TaskErrorPropagates) {
    EXPECT_THROW(kavro::test::runTask(kavro::withTimeout(failAfter(5ms), 1000ms, "too slow")), kavro::StateError);
}

std::vector<QString> gLines;
void sink(const QString& line) { gLines.push_back(line); }

TEST(StartDetachedTest, FailureBecomesOneDiagnosticLine) {
    // The list is a global that outlives the test, so lines left from an earlier run would spoil
    // the count.
    gLines.clear();
    kavro::setDebugPrintSink(sink);
    kavro::startDetached(failAfter(5ms), QStringLiteral("Desktop sign-in setup failed"));
    kavro::test::waitUntil([] { return !gLines.empty(); });
    // Taken out before the assertions, since a failing ASSERT_EQ returns at once and would leave
    // the sink installed for later tests.
    kavro::setDebugPrintSink(nullptr);
    ASSERT_EQ(gLines.size(), 1u);
    EXPECT_EQ(gLines[0], QStringLiteral("Desktop sign-in setup failed: Bad state: boom"));
}

TEST(RunMarkerTest, NewestRunWins) {
    kavro::RunMarker marker;
    const auto first = marker.begin();
    const auto second = marker.begin();
    EXPECT_FALSE(marker.isCurrent(first));
    EXPECT_TRUE(marker.isCurrent(second));
    marker.invalidate();
    EXPECT_FALSE(marker.isCurrent(second));
}

TEST(ErrorsTest, TextForms) {
    EXPECT_STREQ(kavro::StateError("M").what(), "Bad state: M");
    EXPECT_EQ(kavro::StateError("M").message(), "M");
    EXPECT_STREQ(kavro::DesktopSessionRevokedException().what(),
                 "This computer was signed out. Scan a new QR code to reconnect.");
}

TEST(ErrorsTest, TheSentenceNeverCarriesATypeLabel) {
    // The parameter is taken by value with its concrete type, so the exception pointer holds that
    // type and not a base class.
    auto e = [](auto error) { return std::make_exception_ptr(error); };
    // StateError("Bad state: nested") has the what() text "Bad state: Bad state: nested", and just
    // one label goes. A label inside the message of a FormatError stays, as "StateError: inner"
    // shows, while a std::runtime_error loses it, but only at the very start of the text and in
    // the exact case.
    const std::pair<std::exception_ptr, const char*> cases[] = {
        {e(kavro::StateError("Collection not found.")), "Collection not found."},
        {e(kavro::StateError("  Spaced out. ")), "Spaced out. "},  // the label's blanks go, nothing else
        {e(kavro::StateError("Bad state: nested")), "Bad state: nested"},  // one label only
        {e(kavro::FormatError("Choose a valid PNG, WebP, or JPEG logo.")), "Choose a valid PNG, WebP, or JPEG logo."},
        {e(kavro::FormatError("StateError: inner")), "StateError: inner"},
        {e(kavro::FileSystemError("Cannot open file", "/home/ana/logo.png")), "Cannot open file"},
        {e(kavro::FileSystemError("Could not create the download folder")), "Could not create the download folder"},
        {e(kavro::TimeoutError("The photo service did not answer in time.")), "The photo service did not answer in time."},
        {e(kavro::ArgumentError("The upload content type is not a media type.")),
         "The upload content type is not a media type."},
        {e(kavro::TypeError("The field id is not a text.")), "The field id is not a text."},
        {e(kavro::MegaException("This folder link is no longer available.")), "This folder link is no longer available."},
        {e(kavro::ImageError("Invalid image data: truncated")), "Invalid image data: truncated"},
        {e(kavro::DesktopSessionRevokedException()), kavro::kDesktopSessionRevokedText},
        // Identity errors keep their code tag: screens map them by code.
        {e(kavro::IdentityAuthError("user-disabled", "Disabled.")), "[auth/user-disabled] Disabled."},
        // Any other value: its text form less one leading state label.
        {e(std::runtime_error("Bad state:   M")), "M"},
        {e(std::runtime_error("StateError:tight")), "tight"},
        {e(std::runtime_error("bad state: lower case stays")), "bad state: lower case stays"},
        {e(std::runtime_error("Exception: Bad state: inner")), "Exception: Bad state: inner"},
        {e(42), "Kavro Haven ran into an unexpected problem. Try again."},
        {nullptr, ""},
    };
    for (const auto& [error, sentence] : cases) EXPECT_EQ(kavro::errorSentence(error), sentence) << sentence;
}

TEST(ErrorsTest, LibraryErrorsReadAsSentencesInWords) {
    // Really raising the error captures the exact type the library throws. If nothing is raised
    // the pointer is null, whose sentence is empty, so the row fails instead of passing unnoticed.
    auto thrown = [](auto&& raise) {
        try {
            raise();
        } catch (...) {
            return std::current_exception();
        }
        return std::exception_ptr();
    };
    constexpr const char* unexpected = "Kavro Haven ran into an unexpected problem. Try again.";
    // std::filesystem::filesystem_error and std::ios_base::failure both derive from
    // std::system_error, so they must be told apart from the general system case or they would get
    // its wording. Likewise nlohmann's own out_of_range counts as a data error, whereas the
    // std::out_of_range of vector::at falls to the unexpected-problem sentence. The oversized
    // reserve throws std::length_error, which reads as lack of memory.
    const std::pair<std::exception_ptr, std::string> cases[] = {
        {thrown([] { throw std::bad_alloc(); }),
         "There was not enough memory to finish this. Close other applications and try again."},
        {thrown([] { std::string().reserve(std::string().max_size() + 1); }),
         "There was not enough memory to finish this. Close other applications and try again."},
        {thrown([] { const nlohmann::json parsed = nlohmann::json::parse("{\"a\":"); }), "Some data could not be read: it is not valid JSON."},
        {thrown([] { (void)nlohmann::json(nullptr).get<std::string>(); }),
         "Some data could not be read: it does not have the expected form."},
        {thrown([] { (void)nlohmann::json::object().at("missing"); }),
         "Some data could not be read: it does not have the expected form."},
        {thrown([] { std::filesystem::create_directory("/proc/kavro/nested"); }),
         "A file or folder could not be used: no such file or directory."},
        {thrown([] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); }),
         "The system could not finish this: resource temporarily unavailable."},
        // A stream told to raise its failures, as the library raises them.
        {thrown([] {
             std::ifstream in;
             in.exceptions(std::ios::failbit);
             in.open("/proc/kavro/missing");
         }),
         "A file could not be read or written."},
        {thrown([] { throw std::ios_base::failure("stream"); }), "A file could not be read or written."},
        {thrown([] { const std::regex unbalanced("("); }), unexpected},
        {thrown([] { (void)std::vector<int>().at(3); }), unexpected},
        {thrown([] { (void)std::optional<int>().value(); }), unexpected},
        {thrown([] { std::function<void()>()(); }), unexpected},
        {thrown([] { throw std::exception(); }), unexpected},
    };
    for (const auto& [error, sentence] : cases) {
        const std::string text = kavro::errorSentence(error);
        EXPECT_EQ(text, sentence) << kavro::errorText(error);
    }
}

}  // namespace
