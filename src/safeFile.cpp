// safeFile: directories and image files made on a user's behalf.  The
// server may create and give away files anywhere, so every decision is
// taken from the user's ids (auth), and every creation, move and hand-over
// happens through descriptors of directories that were checked while held
// open: a path component swapped for a symbolic link after the check
// cannot redirect what the server does.
#include "safeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "auth.h"
#include "libimage.h"

namespace {

// An open descriptor, closed when the object goes.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// A name within a directory: no slash, not empty, not "." or "..".  Names
// come from requests, so "../x" must not reach outside the directory.
bool plain_name(const char* name) {
    if (name == nullptr || name[0] == '\0') return false;
    if (std::strchr(name, '/') != nullptr) return false;
    return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// Opens `directory` and checks, on the open descriptor, that the user may
// write into it.  Symbolic links on the way are followed: the check
// concerns the directory actually reached.
unique_fd open_user_directory(const char* directory, const auth_user_t& user) {
    unique_fd fd(::open(directory, kDirectoryFlags));
    if (!fd.valid()) return fd;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !auth_status_directory_writable(status, user)) return unique_fd();
    return fd;
}

// Gives a directory the server has just made to the user.  Opened without
// following a link and checked to be the server's own new directory, so
// a swap between mkdirat and here cannot give away anything else.
unique_fd adopt_new_directory(int parent, const std::string& name, const auth_user_t& user) {
    unique_fd fd(::openat(parent, name.c_str(), kDirectoryFlags | O_NOFOLLOW));
    if (!fd.valid()) return fd;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || status.st_uid != ::geteuid()) return unique_fd();
    // A failure to change the owner is not reported: the directory stays usable.
    if (::fchown(fd.get(), user.uid, user.gid) != 0) { /* not reported */ }
    if (::fchmod(fd.get(), 0700) != 0) { /* the mode came from mkdirat already */ }
    return fd;
}

bool too_long(const char* first, const char* second) {
    return std::strlen(first) + std::strlen(second) > kSafeFilePathParts;
}

lum_result_t walk_and_create(const std::string& directory, const auth_user_t& user) {
    unique_fd parent;      // the level before the current one, held open
    bool writable = false;  // the user may write into `parent`
    std::size_t position = 0;
    for (;;) {
        std::size_t slash = directory.find('/', position);
        bool last = slash == std::string::npos;
        std::size_t end = last ? directory.size() : slash + 1;
        while (!last && end < directory.size() && directory[end] == '/') ++end;
        const std::string level = directory.substr(0, end);
        const std::string name = directory.substr(position, (last ? directory.size() : slash) - position);
        position = end;
        std::fputs(level.c_str(), stdout);

        // The root, or a level written with a trailing slash repeated by the
        // last step, is the directory already held.
        unique_fd current;
        struct stat status {};
        bool exists;
        bool same_as_parent = name.empty() && parent.valid();
        if (name.empty() && !parent.valid()) {
            current = unique_fd(::open("/", kDirectoryFlags));
            exists = current.valid() && ::fstat(current.get(), &status) == 0;
        } else if (same_as_parent) {
            exists = ::fstat(parent.get(), &status) == 0;
        } else {
            exists = parent.valid() && ::fstatat(parent.get(), name.c_str(), &status, 0) == 0;
        }

        if (!exists) {
            std::fputs("-- doesn't exist\n", stdout);
            if (!writable || !parent.valid()) {
                lum_error("insufficient privilege to create directory");
                return 1;
            }
            std::fputs("creating directory\n", stdout);
            if (::mkdirat(parent.get(), name.c_str(), 0700) != 0) {
                lum_error_sys("createWritableDirectory: error writing directory %s", level.c_str());
                return 1;
            }
            current = adopt_new_directory(parent.get(), name, user);
            if (!current.valid()) {
                lum_error_sys("createWritableDirectory: error writing directory %s", level.c_str());
                return 1;
            }
            writable = true;
        } else {
            std::fputs("-- exists", stdout);
            if (!S_ISDIR(status.st_mode)) {
                std::fputs("\n", stdout);
                lum_error("%s is not a directory", level.c_str());
                writable = false;
                current.reset();
            } else {
                if (same_as_parent) {
                    current = std::move(parent);
                } else if (!current.valid()) {
                    current = unique_fd(::openat(parent.get(), name.c_str(), kDirectoryFlags));
                    if (!current.valid() || ::fstat(current.get(), &status) != 0) {
                        std::fputs("\n", stdout);
                        lum_error_sys("Unable to stat %s", level.c_str());
                        current.reset();
                    }
                }
                writable = current.valid() && auth_status_directory_writable(status, user);
            }
            std::fputs(writable ? "-- writable\n" : "-- not writable\n", stdout);
        }
        parent = std::move(current);
        if (last) return 0;
    }
}

}  // namespace

lum_result_t createWritableDirectory(const char* user_name, const char* directory) {
    auth_user_t user;
    if (auth_get_key(user_name, &user) != 0) return 1;
    if (directory == nullptr || directory[0] != '/') {
        lum_error("createWritableDirectory: must use absolute path name");
        return 1;
    }
    struct stat status {};
    if (::stat(directory, &status) == 0) return auth_directory_writable(directory, user) ? 0 : 1;
    std::string copy;
    try {
        copy = directory;
    } catch (const std::bad_alloc&) {
        lum_error_exit("createWritableDirectory: Error allocating memory");
    }
    return walk_and_create(copy, user);
}

lum_result_t prepareSafeFileWrite(const char* user_name, const char* directory, const char* file_name,
                                  char* backup_path) {
    if (backup_path != nullptr) backup_path[0] = '\0';
    if (createWritableDirectory(user_name, directory) != 0) {
        lum_error("prepareSafeFileWrite:  can not write to directory");
        return 1;
    }
    if (!plain_name(file_name)) {
        lum_error("prepareSafeFileWrite -- file name %s is not a plain name", file_name == nullptr ? "(null)" : file_name);
        return 1;
    }
    if (too_long(directory, file_name)) {
        lum_error("prepareSafeFileWrite: file and pathname too long.");
        return 1;
    }
    char file_path[kSafeFilePathBytes];
    lum_format_string(file_path, sizeof file_path, "%s/%s", directory, file_name);
    std::printf("%s\n", file_path);

    // From here on the directory is used through a descriptor checked for
    // the user, so a path swapped after createWritableDirectory is harmless.
    auth_user_t user;
    if (auth_get_key(user_name, &user) != 0) return 1;
    unique_fd directory_fd = open_user_directory(directory, user);
    if (!directory_fd.valid()) {
        lum_error("prepareSafeFileWrite:  can not write to directory");
        return 1;
    }
    struct stat status {};
    if (::fstatat(directory_fd.get(), file_name, &status, 0) != 0) {
        if (errno == ENOENT) {
            std::fputs("prepareSafeFileWrite: file not found in directory.\n", stdout);
            return 0;
        }
        lum_error_sys("prepareSafeFileWrite: error checking status of file.");
        return 1;
    }
    std::fputs("prepareSafeFileWrite: file exists in directory\n", stdout);
    if (!S_ISREG(status.st_mode)) {
        lum_error("prepareSafeFileWrite: something exists in directory and its not a regular file.");
        return 1;
    }
    if (too_long(directory, kSafeFileBackupFolder)) {
        lum_error("prepareSafeFileWrite: backup pathname too long.");
        return 1;
    }
    char backup_folder[kSafeFilePathBytes];
    lum_format_string(backup_folder, sizeof backup_folder, "%s/%s", directory, kSafeFileBackupFolder);
    if (createWritableDirectory(user_name, backup_folder) != 0) {
        lum_error("prepareSafeFileWrite: could not create a backup directory");
        return 1;
    }
    if (too_long(backup_folder, file_name)) {
        lum_error("prepareSafeFileWrite: backup pathname too long.");
        return 1;
    }
    if (backup_path != nullptr) {
        lum_format_string(backup_path, kSafeFilePathBytes, "%s/%s", backup_folder, file_name);
    }
    unique_fd backup_fd(::openat(directory_fd.get(), kSafeFileBackupFolder, kDirectoryFlags));
    struct stat backup_status {};
    if (!backup_fd.valid() || ::fstat(backup_fd.get(), &backup_status) != 0 ||
        !auth_status_directory_writable(backup_status, user)) {
        lum_error("prepareSafeFileWrite: could not create a backup directory");
        return 1;
    }
    // renameat never follows a link at either name: a link planted in the
    // backup folder is replaced, not written through.
    if (::renameat(directory_fd.get(), file_name, backup_fd.get(), file_name) != 0) {
        lum_error_sys("prepareSafeFileWrite: could not move existing file.");
        return 1;
    }
    return 0;
}

lum_result_t safeFileWriteForUser(const char* user_name, const char* directory, const char* file_name,
                                  const std::function<lum_result_t(int fd)>& writer) {
    auth_user_t user;
    if (auth_get_key(user_name, &user) != 0) return 1;
    if (directory == nullptr || !plain_name(file_name)) {
        lum_error("safeFileWriteForUser -- file name %s is not a plain name", file_name == nullptr ? "(null)" : file_name);
        return 1;
    }
    unique_fd directory_fd = open_user_directory(directory, user);
    if (!directory_fd.valid()) {
        lum_error("safeFileWriteForUser -- user %s may not write to directory %s", user_name, directory);
        return 1;
    }
    // What is left under the name (a file that could not be backed up, a
    // link) is replaced, never written through: unlinking a link removes
    // the link itself.
    struct stat status {};
    if (::fstatat(directory_fd.get(), file_name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) {
            lum_error("safeFileWriteForUser -- %s/%s exists and is not a regular file", directory, file_name);
            return 1;
        }
        if (::unlinkat(directory_fd.get(), file_name, 0) != 0 && errno != ENOENT) {
            lum_error_sys("safeFileWriteForUser -- cannot replace %s/%s", directory, file_name);
            return 1;
        }
    }
    unique_fd fd(::openat(directory_fd.get(), file_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        lum_error_sys("safeFileWriteForUser -- cannot create %s/%s", directory, file_name);
        return 1;
    }
    if (writer(fd.get()) != 0) {
        lum_error("safeFileWriteForUser -- writing %s/%s failed", directory, file_name);
        ::unlinkat(directory_fd.get(), file_name, 0);
        return 1;
    }
    if (::fchown(fd.get(), user.uid, user.gid) != 0) {
        lum_error_sys("safeFileWriteForUser -- cannot give %s/%s to %s", directory, file_name, user_name);
        return 1;
    }
    if (::fchmod(fd.get(), 0600) != 0) {
        lum_error_sys("safeFileWriteForUser -- cannot set the mode of %s/%s", directory, file_name);
        return 1;
    }
    if (::close(fd.release()) != 0) {
        lum_error_sys("safeFileWriteForUser -- writing %s/%s failed", directory, file_name);
        return 1;
    }
    return 0;
}

lum_result_t safeFileWriteImage(const char* user_name, const char* directory, const char* file_name,
                                img_object* image, int bits) {
    return safeFileWriteForUser(user_name, directory, file_name,
                                [image, bits](int fd) { return img_write_smv_fd(image, fd, bits) == IMG_OK ? 0 : 1; });
}

lum_result_t safeFileGiveToUser(const char* user_name, const char* path) {
    auth_user_t user;
    if (auth_get_key(user_name, &user) != 0) return 1;
    const char* slash = path == nullptr ? nullptr : std::strrchr(path, '/');
    if (path == nullptr || path[0] != '/' || !plain_name(slash + 1)) {
        lum_error("safeFileGiveToUser -- %s is not an absolute file path", path == nullptr ? "(null)" : path);
        return 1;
    }
    const std::string directory =
        slash == path ? std::string("/") : std::string(path, static_cast<std::size_t>(slash - path));
    // Only a file in a directory the user may write is handed over: the
    // user could have made or moved it there anyway.
    unique_fd directory_fd = open_user_directory(directory.c_str(), user);
    if (!directory_fd.valid()) {
        lum_error("safeFileGiveToUser -- user %s may not write to directory %s", user_name, directory.c_str());
        return 1;
    }
    unique_fd fd(::openat(directory_fd.get(), slash + 1, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        lum_error_sys("safeFileGiveToUser -- cannot open %s", path);
        return 1;
    }
    struct stat status {};
    // A second hard link could be another file of the system: refused.
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1) {
        lum_error("safeFileGiveToUser -- %s is not a plain regular file", path);
        return 1;
    }
    if (::fchown(fd.get(), user.uid, user.gid) != 0 || ::fchmod(fd.get(), 0600) != 0) {
        lum_error_sys("safeFileGiveToUser -- cannot give %s to %s", path, user_name);
        return 1;
    }
    return 0;
}
