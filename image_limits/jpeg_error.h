#pragma once
// libjpeg reports fatal errors through a callback that must not return: it
// keeps the library's message and jumps back to the caller's setjmp point.
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace kavro {

struct JpegErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] inline void jpegErrorExit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

}  // namespace kavro
