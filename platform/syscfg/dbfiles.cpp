#include "platform/syscfg/dbfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace syscfg {

bool make_parent_dirs(const std::string& path, std::string& err) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return true;
    const std::string dir = path.substr(0, slash);
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        const std::string part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            err = "cannot create folder \"" + part + "\" for database \"" + path +
                  "\": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

bool create_private_file(const std::string& path, std::string& err) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    if (errno == EEXIST || errno == EROFS || errno == EACCES) return true;
    err = "cannot create database \"" + path + "\": " + std::strerror(errno);
    return false;
}

namespace {

std::string reserve_path(const std::string& path) {
    return path + ".reserve";
}

bool write_all(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

void ensure_reserve(const std::string& path) {
    const std::string name = reserve_path(path);
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0) return;
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    unsigned char block[16384];
    uint32_t x = 0x9e3779b9u;  // xorshift: bytes that no file system compresses away
    bool made = true;
    for (long done = 0; made && done < kReserveBytes; done += sizeof block) {
        for (auto& b : block) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<unsigned char>(x);
        }
        made = write_all(fd, block, sizeof block);
    }
    made = made && ::fsync(fd) == 0;
    ::close(fd);
    if (!made) ::unlink(name.c_str());  // no room for it now; a later process tries again
}

bool release_reserve(const std::string& path) {
    return ::unlink(reserve_path(path).c_str()) == 0;
}

bool log_in_use(const std::string& path) {
    struct stat st {};
    return ::stat((path + "-wal").c_str(), &st) == 0 && st.st_size > 0;
}

std::string immutable_uri(const std::string& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (unsigned char c : path) {
        if (std::isalnum(c) || std::strchr("/-._~", c)) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        }
    }
    return uri + "?immutable=1";
}

std::string move_damaged_aside(const std::string& path, std::string& err) {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    std::string aside = path + ".damaged-" + stamp;
    struct stat st {};
    for (int n = 1; ::lstat(aside.c_str(), &st) == 0; ++n)
        aside = path + ".damaged-" + stamp + "-" + std::to_string(n);

    // The index of the log goes first: a database made at the path must never take up the old
    // one's index or log.
    ::unlink((path + "-shm").c_str());
    if (::rename((path + "-wal").c_str(), (aside + "-wal").c_str()) != 0 && errno != ENOENT) {
        err = "database \"" + path +
              "\" is damaged and its log cannot be moved aside: " + std::strerror(errno);
        return {};
    }
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        err = "database \"" + path +
              "\" is damaged and cannot be moved aside: " + std::strerror(errno);
        return {};
    }
    ::unlink((path + "-shm").c_str());
    return aside;
}

}  // namespace syscfg
