#include "host/socket_address.h"

#include <QFile>
#include <QFileInfo>
#include <fcntl.h>
#include <unistd.h>

namespace kavro::host {

LocalSocketAddress::LocalSocketAddress(const QString& path) : name_(path) {
    if (QFile::encodeName(path).size() <= kMaxPathBytes) return;
    const QFileInfo info(path);
    // O_PATH: the descriptor only names the folder, which stays this user's
    // private folder; it is not inherited by programs the app starts.
    folder_ = ::open(QFile::encodeName(info.path()).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) return;
    const QString shortName = QStringLiteral("/proc/self/fd/%1/").arg(folder_) + info.fileName();
    if (QFile::encodeName(shortName).size() <= kMaxPathBytes) name_ = shortName;
}

LocalSocketAddress::~LocalSocketAddress() {
    if (folder_ >= 0) ::close(folder_);
}

}  // namespace kavro::host
