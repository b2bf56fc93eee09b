// Files of a card image (and machine.ini beside the images). They are opened
// only in a directory that root or this user owns and no one else may write
// (another user could put a link there to a file the host would overwrite,
// or swap the files under it), and never through a link: each is opened
// relative to its directory's descriptor with O_NOFOLLOW.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <string>

namespace talvex::sim {

// Root's or this user's, a directory, and writable by no one else.
bool image_dir_trusted(const struct stat& st);
// Checks the directory `dir` (a link to one counts as what it names); false
// with `error` set when it is missing or not trusted.
bool image_dir_check(const std::string& dir, std::string& error);
// open(2) of `path`, a file in a trusted directory, following no link at the
// file itself: -1 with errno set (EPERM: the directory is not trusted; ELOOP:
// the file is a link).
int image_file_open(const std::string& path, int flags, mode_t mode = 0600);
// The same as a stream ("rb", "wb" made 0600, ...); null with errno set.
FILE* image_file_fopen(const std::string& path, const char* how);

}  // namespace talvex::sim
