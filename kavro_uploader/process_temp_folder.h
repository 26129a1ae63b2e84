#pragma once
// A temporary folder that belongs to this process and goes with it: made
// exclusively (mkdtemp, 0700) as parent/prefix + unique suffix and held with
// an advisory lock while the process runs; removed with its content when
// this object goes away (at exit, for a static one). A process that did not
// end well (killed, crashed) leaves its folder unlocked: `removeStale` takes
// such folders away, and making a new one under the same prefix runs it first.
#include <QString>

namespace kavro {

class ProcessTempFolder {
public:
    // Raises a file-system error when no folder can be made.
    ProcessTempFolder(const QString& parent, const QString& prefix);
    ~ProcessTempFolder();
    ProcessTempFolder(const ProcessTempFolder&) = delete;
    ProcessTempFolder& operator=(const ProcessTempFolder&) = delete;

    const QString& path() const { return path_; }
    // Whether the folder still stands at its path (a cleaner of the
    // temporary folder may have taken it).
    bool isInPlace() const;

    // Removes the folders in `parent` named prefix + six letters or digits
    // (what this class makes) that are this user's and that no running
    // process holds. Links are never followed, neither the folder's own name
    // nor anything inside it; whatever else lies there stays.
    static void removeStale(const QString& parent, const QString& prefix);

private:
    QString path_;
    int lock_ = -1;  // the folder itself, opened and locked
};

// Removes the folder `name` in the folder `parent` with everything in it,
// when `parent` is a folder of this user closed to everyone else and `name`
// is a folder (not a link) of this user. Nothing inside is followed through
// a link.
void removeOwnFolder(const QString& parent, const QString& name);

}  // namespace kavro
