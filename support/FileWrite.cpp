/*
 * Loops over write(2), dropping what each call accepted from the front of the view until nothing
 * is left.
 */
#include "support/FileWrite.h"

#include <unistd.h>

#include <cerrno>

int WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return written < 0 ? errno : ENOSPC;
        bytes.remove_prefix(size_t(written));
    }
    return 0;
}
