// Writing a whole buffer to a file descriptor.
#pragma once

#include <string_view>

// Writes every byte of `bytes` to `fd`, going on after short writes and
// interruptions. 0 when all went in, else the errno of the failure (ENOSPC
// when the file system took nothing more without saying why); part of the
// bytes may then be in the file.
int WriteAll(int fd, std::string_view bytes);
