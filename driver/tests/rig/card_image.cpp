/*
 * Makes temporary folders and copies a card's folder into another, file by file, keeping holes as
 * holes. The folder copy is flat: it hands each regular file to the sparse copier, skips
 * subfolders, and needs the target folder to exist. A failed step throws. The copier's buffer is
 * static, so two copies must not run at the same time.
 */
#include "driver/tests/rig/card_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Copies a card image; the NAND files are large and sparse: only their
// data extents are copied.
void copy_file_sparse(const std::string& from, const std::string& to)
{
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0) throw std::runtime_error("copy " + from);
    const off_t size = ::lseek(in, 0, SEEK_END);
    // Sets the full length first: a hole at the end, or a file that is one hole, gets no write
    // that would extend the copy.
    if (::ftruncate(out, size) != 0) throw std::runtime_error("truncate " + to);
    // One buffer for every copy: a card life makes many.
    static std::vector<char> buf(1 << 20);
    // With no data left, SEEK_DATA fails and gives -1, which ends the loop.
    for (off_t at = ::lseek(in, 0, SEEK_DATA); at >= 0 && at < size;) {
        off_t hole = ::lseek(in, at, SEEK_HOLE);
        if (hole < 0) hole = size;
        while (at < hole) {
            ssize_t n = ::pread(in, buf.data(), size_t(std::min<off_t>(hole - at, off_t(buf.size()))), at);
            if (n <= 0) throw std::runtime_error("copy " + from);
            // Zero blocks stay holes in the copy.
            for (ssize_t k = 0; k < n; k += 4096) {
                const ssize_t len = std::min<ssize_t>(4096, n - k);
                const char* p = buf.data() + k;
                // Comparing the block with itself shifted by one byte proves all bytes equal the
                // first, which is zero.
                bool zero = p[0] == 0 && std::memcmp(p, p + 1, size_t(len - 1)) == 0;
                if (!zero && ::pwrite(out, p, size_t(len), at + k) != len) throw std::runtime_error("copy " + from);
            }
            at += n;
        }
        at = ::lseek(in, hole, SEEK_DATA);
    }
    ::close(in);
    ::close(out);
}

}  // namespace

std::string card_image_temp_dir(const char* what)
{
    std::string t = (fs::temp_directory_path() / (std::string("talvex-") + what + "-XXXXXX")).string();
    if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    return t;
}

void card_image_copy(const std::string& from, const std::string& to)
{
    for (auto& e : fs::directory_iterator(from))
        if (e.is_regular_file()) copy_file_sparse(e.path().string(), to + "/" + e.path().filename().string());
}
