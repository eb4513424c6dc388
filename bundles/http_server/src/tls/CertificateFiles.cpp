/*
 * Reads the server's certificate and private key files and writes a new pair, turning every
 * refusal into a std::runtime_error that names the path and, where there is one, the remedy.
 * Reading checks the opened file's type, owner and mode before its bytes are taken. Writing goes
 * through staged files beside the final names, which are renamed into place once both are
 * complete. The folder has to exist before the lock can be taken, since the lock file lies beside
 * the certificate, and the lock has to be held while a pair is written, since the staged names are
 * fixed.
 */
#include "tls/CertificateFiles.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace connector::http::server {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what);
}

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

// Falls back to the number when the account has no entry or the lookup fails, so that building an
// error message never fails on it.
std::string userName(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(4096);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return "uid " + std::to_string(uid);
}

std::string ownerText(uid_t uid) {
    const std::string name = userName(uid);
    // A name that is already the fallback text is not given its number twice: "alice (uid 1000)",
    // but plain "uid 1000".
    return name.rfind("uid ", 0) == 0 ? name : name + " (uid " + std::to_string(uid) + ")";
}

std::string modeText(mode_t mode) {
    // The mask leaves at most four octal digits, so they and the terminator fit: 0100644 becomes
    // "0644", a sticky folder's 041777 becomes "1777".
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The server's own user, and root, who can change any file anyway.
bool trustedOwner(uid_t uid) {
    return uid == ::geteuid() || uid == 0;
}

// "'/x' (owner alice (uid 1000), mode 0644)"
std::string described(const fs::path& path, const struct stat& info) {
    return quoted(path) + " (owner " + ownerText(info.st_uid) + ", mode " + modeText(info.st_mode) +
           ")";
}

fs::path folderOf(const fs::path& file) {
    const fs::path folder = file.parent_path();
    // A bare file name such as "cert.pem" has no parent path; its folder is the working directory,
    // and an empty path could not be opened or examined.
    return folder.empty() ? fs::path(".") : folder;
}

const char* roleOf(FileKind kind) {
    return kind == FileKind::certificate ? "certificate" : "private key";
}

// Makes each prefix in turn, for "/a/b" first "/", then "/a", then "/a/b". One that exists is
// passed over with its mode unchanged, and EEXIST does not tell whether it is a folder, so the
// caller still has to check the result.
void createMissingFolders(const fs::path& folder, const fs::path& file) {
    fs::path prefix;
    for (const auto& part : folder) {
        prefix /= part;
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            fail("Cannot create the folder " + quoted(prefix) + " for " + quoted(file) + ": " +
                 std::strerror(errno));
        }
    }
}

fs::path stagedName(const fs::path& path) {
    return path.string() + ".tmp";
}

// A new file of mode `mode` from its creation on, so that a key is never readable by others.
void stageFile(const fs::path& path, const std::string& bytes, mode_t mode) {
    const fs::path temporary = stagedName(path);
    // A file of that name is a leftover of a creation that did not finish; the lock is held.
    ::unlink(temporary.c_str());
    // O_EXCL insists on a file made by this very call, and the umask can only narrow the mode
    // given here.
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        fail("Cannot create " + quoted(temporary) + ": " + std::strerror(errno));
    }
    // A write may take only part of the bytes; the loop goes on from where it stopped, and an
    // interrupted call is simply repeated.
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // The text is taken before the cleanup calls, which may change errno.
            const std::string error = std::strerror(errno);
            ::close(fd);
            ::unlink(temporary.c_str());
            fail("Cannot write " + quoted(temporary) + ": " + error);
        }
        done += static_cast<std::size_t>(n);
    }
    ::fchmod(fd, mode);  // the umask may have taken bits the certificate needs
    // The bytes are forced to disk before the caller renames the file, so that the final name does
    // not come to stand for contents that a crash could still lose.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(temporary.c_str());
        fail("Cannot write " + quoted(temporary) + ": " + std::strerror(errno));
    }
}

// Never over an existing file: what is there is the user's, or another process's pair.
int renameNoReplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    // Other errors, an existing target (EEXIST) among them, go back to the caller with errno
    // intact; only a missing flag or system call leads to the plain rename.
    if (errno != EINVAL && errno != ENOSYS) {
        return -1;
    }
    // A file system without the flag: the lock and the check for the certificate before it
    // keep the name free.
    return ::rename(from.c_str(), to.c_str());
}

// Makes the renames in a folder durable. It is best effort: the pair is already in place, so a
// failure here is not reported.
void syncFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

// With `create`, missing folders are made first, and the result then passes the same checks as a
// folder that was already there.
void requirePrivateFolder(const fs::path& file, FileKind kind, bool create) {
    const fs::path folder = folderOf(file);
    const std::string role = std::string(roleOf(kind)) + " folder ";
    if (create) {
        createMissingFolders(folder, file);
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        fail("Cannot use the " + role + quoted(folder) + " of " + quoted(file) + ": " +
             std::strerror(errno));
    }
    if (!S_ISDIR(info.st_mode)) {
        fail("The " + role + quoted(folder) + " of " + quoted(file) + " is not a folder");
    }
    // The owner is checked before the mode, because an owner can change the mode at will.
    if (!trustedOwner(info.st_uid)) {
        fail("The " + role + described(folder, info) + " belongs to another user, who could " +
             "plant a certificate and key there. Keep the pair in a folder of " +
             userName(::geteuid()) + "'s own, of mode 0700.");
    }
    // Either write bit is enough to refuse: 0755 passes, 0775 does not, and 1777 is refused
    // despite its sticky bit. The chmod advice is given only for a folder of the server's own user
    // without that bit; otherwise another folder is advised.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        const bool sticky = (info.st_mode & S_ISVTX) != 0;
        fail("The " + role + described(folder, info) +
             " is writable by group or others, who could plant a certificate and key there" +
             (sticky ? " (the sticky bit does not keep them from creating the files first)" : "") +
             ". " +
             (info.st_uid == ::geteuid() && !sticky
                  ? "Run: chmod go-w " + quoted(folder)
                  : "Keep the pair in a folder of " + userName(::geteuid()) +
                        "'s own, of mode 0700."));
    }
}

std::string readCheckedFile(const fs::path& path, FileKind kind) {
    const std::string role = roleOf(kind);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        fail("Cannot read the " + role + " file " + quoted(path) + ": " + std::strerror(errno));
    }
    // Closes the descriptor on every way out, the many throwing checks included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    // Examines the open descriptor, not the path again, so the checks and the reads below concern
    // the same file even if the name is replaced meanwhile.
    if (::fstat(fd, &info) != 0) {
        fail("Cannot read the " + role + " file " + quoted(path) + ": " + std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        fail("The " + role + " file " + quoted(path) + " is not a regular file");
    }
    if (!trustedOwner(info.st_uid)) {
        fail("The " + role + " file " + described(path, info) +
             " belongs to another user, who could have planted it. Remove it to have a new pair "
             "made, or, if you know where it came from, take it over: chown " +
             userName(::geteuid()) + " " + quoted(path));
    }
    // No bit for group or others is accepted on a key: 0600 and 0400 pass, 0640 leaves 040 and is
    // refused.
    if (kind == FileKind::privateKey && (info.st_mode & 077) != 0) {
        fail("The private key file " + described(path, info) +
             " is accessible by group or others: permissions " + modeText(info.st_mode) +
             " are too open for a private key. Run: chmod 600 " + quoted(path));
    }
    // A certificate is public, so reading by others is fine and only writing is refused: 0644
    // passes, 0664 does not.
    if (kind == FileKind::certificate && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        fail("The certificate file " + described(path, info) +
             " is writable by group or others, who could replace it. Run: chmod go-w " +
             quoted(path));
    }
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fail("Cannot read the " + role + " file " + quoted(path) + ": " + std::strerror(errno));
        }
        // End of file; an empty file gives an empty string, not an error.
        if (n == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// Waits without a time limit until any other holder lets go. The lock file stays behind after
// release and is opened again next time.
CreationLock::CreationLock(const fs::path& certificate) {
    const fs::path path = certificate.string() + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        fail("Cannot create the lock file " + quoted(path) + ": " + std::strerror(errno));
    }
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            // The destructor does not run for an object whose constructor throws, so the
            // descriptor is closed by hand here.
            const std::string error = std::strerror(errno);
            ::close(fd_);
            fail("Cannot lock " + quoted(path) + ": " + error);
        }
    }
}

CreationLock::~CreationLock() {
    ::close(fd_);  // releases the lock
}

void writePair(const fs::path& key, const std::string& keyBytes, const fs::path& certificate,
               const std::string& certificateText) {
    // Both files are staged before either is renamed, so a full disk or a failed write leaves
    // neither final name behind.
    stageFile(key, keyBytes, 0600);
    try {
        stageFile(certificate, certificateText, 0644);
    } catch (...) {
        ::unlink(stagedName(key).c_str());
        throw;
    }
    // The key goes first, so a certificate placed by this call has its key beside it already.
    if (renameNoReplace(stagedName(key), key) != 0) {
        const std::string error = std::strerror(errno);
        ::unlink(stagedName(key).c_str());
        ::unlink(stagedName(certificate).c_str());
        fail("Cannot write " + quoted(key) + ": " + error);
    }
    if (renameNoReplace(stagedName(certificate), certificate) != 0) {
        const std::string error = std::strerror(errno);
        ::unlink(key.c_str());  // placed a moment ago, alone it would block every later start
        ::unlink(stagedName(certificate).c_str());
        fail("Cannot write " + quoted(certificate) + ": " + error);
    }
    // The two files may lie in different folders, so each one's folder is synced; for a shared
    // folder the second call is merely redundant.
    syncFolder(folderOf(key));
    syncFolder(folderOf(certificate));
}

}  // namespace connector::http::server
