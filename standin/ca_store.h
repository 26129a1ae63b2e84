#pragma once
// Where the stand-in's authority is kept, so that every stand-in and every
// app agree on it: the certificate apps trust at the file given, and the
// authority's key with its certificate beside it ("<name>-key.pem", 0600), in
// a folder that only this user can enter (made 0700, or closed to others when
// it is this user's alone). Made when missing or unusable (a key file that is
// not this user's own or not 0600 included), under a lock of that folder so
// that stand-ins starting at once make one, and written through temporary
// files renamed into place, so that nobody reads half a file.
#include <string>

#include "standin/test_ca.h"

namespace standin {

// "<folder>/<name without .pem>-key.pem" of the certificate file.
std::string authorityKeyFile(const std::string& certificateFile);

// Loads the authority kept for `certificateFile` into `ca`, making and
// keeping a new one when there is none or it cannot be used. Throws
// std::runtime_error with the reason when the folder cannot be used.
void keepAuthority(TestCa& ca, const std::string& certificateFile);

}  // namespace standin
