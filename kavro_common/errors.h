#pragma once
// One exception hierarchy for the whole application. Each error carries one
// user-facing message; `what()` is its text form, which screens and callers
// rely on (a state error reads "Bad state: " + message).
#include <stdexcept>
#include <string>

namespace kavro {

class KavroError : public std::runtime_error {
public:
    KavroError(std::string textForm, std::string message)
        : std::runtime_error(std::move(textForm)), message_(std::move(message)) {}
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

// "Bad state: " + message.
class StateError : public KavroError {
public:
    explicit StateError(const std::string& message) : KavroError("Bad state: " + message, message) {}
};

// File-name, header and data-format problems. The text form keeps the type's
// label so that screens can strip it ("FormatException: ").
class FormatError : public KavroError {
public:
    explicit FormatError(const std::string& message)
        : KavroError("FormatException: " + message, message) {}
};

// A tool is missing or cannot start, a file cannot be read or written.
class FileSystemError : public KavroError {
public:
    explicit FileSystemError(const std::string& message, const std::string& path = {})
        : KavroError("FileSystemException: " + message + (path.empty() ? "" : ", path = '" + path + "'"),
                     message),
          path_(path) {}
    const std::string& path() const noexcept { return path_; }

private:
    std::string path_;
};

// Every time-out names what did not finish in time: its message may reach a
// screen or a log line on its own.
class TimeoutError : public KavroError {
public:
    explicit TimeoutError(const std::string& message) : KavroError("TimeoutException: " + message, message) {}
};

class ArgumentError : public KavroError {
public:
    explicit ArgumentError(const std::string& message)
        : KavroError("Invalid argument(s): " + message, message) {}
};

// A value of the wrong type where a record or payload demanded another.
class TypeError : public KavroError {
public:
    explicit TypeError(const std::string& message) : KavroError(message, message) {}
};

// Errors of the identity service (code + optional message). `IdentityAuthError`
// is the sign-in family; screens map the two families differently.
class IdentityServiceError : public KavroError {
public:
    IdentityServiceError(std::string code, std::string message, std::string plugin = "core")
        : KavroError("[" + plugin + "/" + code + "] " + message, message), code_(std::move(code)) {}
    const std::string& code() const noexcept { return code_; }

private:
    std::string code_;
};

class IdentityAuthError : public IdentityServiceError {
public:
    IdentityAuthError(std::string code, std::string message = {})
        : IdentityServiceError(std::move(code), std::move(message), "auth") {}
};

inline constexpr const char* kDesktopSessionRevokedText =
    "This computer was signed out. Scan a new QR code to reconnect.";

class DesktopSessionRevokedException : public KavroError {
public:
    DesktopSessionRevokedException() : KavroError(kDesktopSessionRevokedText, kDesktopSessionRevokedText) {}
};

class MegaException : public KavroError {
public:
    explicit MegaException(const std::string& message) : KavroError(message, message) {}
};

class ImageError : public KavroError {
public:
    explicit ImageError(const std::string& message) : KavroError(message, message) {}
};

// The text form of any thrown value ("Unknown error" for a value that is no
// exception).
std::string errorText(std::exception_ptr error);

// What a user reads for a failure: never a type's label. A state, format,
// file-system, time-out or argument error gives its message alone, less the
// blanks it starts with: not the label its text form starts with, nor a
// file-system error's path (a screen shows a failure beside the file or
// folder it concerns, and paths of staging and temporary folders mean nothing
// to a user). The errors of the standard and JSON libraries, whose text forms
// name a type or a function of theirs, give a sentence in words (the system's
// reason included where there is one). Any other value gives its text form
// less one leading state-error label: "Bad state" or "StateError", compared
// case-sensitively, a colon and the white space after it. At most one label
// goes, so a state error whose message itself starts with "Bad state: " keeps
// that.
std::string errorSentence(const std::exception& error);
std::string errorSentence(std::exception_ptr error);

}  // namespace kavro
