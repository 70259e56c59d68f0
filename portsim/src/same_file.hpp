/*
 * Tells whether two stat results, or two open descriptors, name the same file by device and inode
 * number.
 */
#pragma once

#include <sys/stat.h>

namespace portsim {

inline bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

inline bool same_file(int a, int b)
{
    struct stat first {};
    struct stat second {};
    // If either fstat fails, the answer is false, so a closed or invalid descriptor matches
    // nothing.
    return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && same_file(first, second);
}

}  // namespace portsim
