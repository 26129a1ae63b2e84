#pragma once
// The upload checkpoint file: every upload reserved on the backend but not yet
// completed, keyed so that only the same file (same account, collection,
// category, path, size and modification time) resumes it.
#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kavro_common/lenient_json.h"

namespace kavro {

inline constexpr const char* kCheckpointFileName = "resumable_uploads.json";
inline constexpr const char* kAppDataFolderName = "Kavro Haven";
inline constexpr const char* kLegacyAppDataFolderName = "Kavro Haven Uploader";

// Where the application-data folder lives. Read from the process environment
// by default; tests pass their own.
struct AppDataEnvironment {
    std::optional<QString> home;         // HOME
    std::optional<QString> xdgDataHome;  // XDG_DATA_HOME
    QString tempDir;                     // stands in for a missing HOME

    static AppDataEnvironment fromProcess();
    // $XDG_DATA_HOME when absolute, else HOME (or the temporary folder) + "/.local/share".
    QString dataHome() const;
};

// The application-data folder "Kavro Haven", created 0700 with its missing
// parents. An older "Kavro Haven Uploader" folder is moved into its place
// first; when that move fails the older folder is used. Raises
// FileSystemError when the folder cannot be made or is not ours.
QString appDataFolder(const AppDataEnvironment& environment = AppDataEnvironment::fromProcess());

// Lower-case hex SHA-256 of "uid|projectId|wireName|absolutePath|size|modifiedMs".
std::string uploadCheckpointKey(std::string_view uid, std::string_view projectId, std::string_view wireName,
                                const QString& absolutePath, std::int64_t size, std::int64_t modifiedMs);

// The checkpoint map on disk: a JSON object from key to checkpoint object.
// Writes go through "<file>.tmp" and "<file>.bak" so that a crash at any
// point leaves the last good map in the main file or in the backup.
class UploadCheckpointFile {
public:
    explicit UploadCheckpointFile(QString path) : path_(std::move(path)) {}
    // resumable_uploads.json in the application-data folder.
    static UploadCheckpointFile locate(const AppDataEnvironment& environment = AppDataEnvironment::fromProcess());

    const QString& path() const { return path_; }
    QString tmpPath() const { return path_ + QStringLiteral(".tmp"); }
    QString bakPath() const { return path_ + QStringLiteral(".bak"); }

    // Never fails: a missing, unreadable or malformed file reads as empty.
    // The backup is read only when the main file is missing.
    OrderedJson read() const;
    // Replaces the content; raises FileSystemError (disk full, permission).
    void write(const OrderedJson& checkpoints) const;

private:
    QString path_;
};

}  // namespace kavro
