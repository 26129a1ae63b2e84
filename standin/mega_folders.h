#pragma once
// MEGA public folders served from files: DIR/linked.json holds
// {"publicHandle", "folderKey" (base64url), "nodes" (the node objects as the
// listing command returns them), "fileAttributes" {attribute handle
// (base64url): base64 of the encrypted attribute}} and DIR/blobs/<node
// handle> each file's encrypted content ("%" and "/" in a handle written as
// %25 and %2F).
#include <string>

namespace standin {

class Standin;

// Loads the folder now (raising std::runtime_error on unreadable data) and
// returns its link "https://<web domain>/folder/<publicHandle>#<folderKey>".
std::string serveLinkedFolder(const std::string& dir);

// Once the service runs, the links of `dir`'s folder join the linked
// folders of the demo accounts (with --demo).
void linkFolderToDemoAccounts(Standin& standin, const std::string& link);

}  // namespace standin
