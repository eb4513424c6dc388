#pragma once

// The files of the server's certificate pair, kept where nobody but the server's user can
// plant or swap them.
//
// The attack: a user who can write to the certificate's folder, or who owns one of the files,
// can plant a pair of their own (a certificate authority, names of other hosts), which the
// server would then serve and which the user has been told to trust in the browser. So, as ssh
// does for key files, the server refuses:
//   - a folder writable by group or others, sticky or not (a sticky folder such as /tmp still
//     lets others create the files before the server does), or owned by another user;
//   - a certificate writable by group or others, a key accessible by group or others;
//   - a certificate or key owned by another user.
// The server's own user and root count as the owner. Each refusal names the file, its owner
// and mode, and the fix. Files are checked on the descriptor they are then read from.
//
// Creation is race-free across processes: CreationLock holds an advisory lock (flock) on a lock
// file beside the certificate, and writePair stages both files under temporary names and
// renames them into place, the key first, so that a certificate on disk always has its key.

#include <filesystem>
#include <string>

namespace connector::http::server {

enum class FileKind { certificate, privateKey };

// Checks the folder that holds `file`; with `create`, first makes it and its missing parents,
// owner-only (0700). Throws std::runtime_error naming the folder and the file.
void requirePrivateFolder(const std::filesystem::path& file, FileKind kind, bool create);

// The whole file, after checking its owner and mode on the open descriptor. Throws
// std::runtime_error naming the file when it cannot be read or is not safe.
std::string readCheckedFile(const std::filesystem::path& path, FileKind kind);

// An exclusive advisory lock on `<certificate>.lock`, held while the pair is created; a second
// process waits for it. The lock file stays: removing it would let a later process lock a file
// that a waiting one no longer sees.
class CreationLock {
  public:
    explicit CreationLock(const std::filesystem::path& certificate);
    ~CreationLock();
    CreationLock(const CreationLock&) = delete;
    CreationLock& operator=(const CreationLock&) = delete;

  private:
    int fd_ = -1;
};

// Writes both files whole or neither: staged as `<name>.tmp` (created exclusively, the key
// 0600 and the certificate 0644 from the start), then renamed into place, key first, never over
// an existing file. Call it holding the CreationLock. Throws std::runtime_error naming the file.
void writePair(const std::filesystem::path& key, const std::string& keyBytes,
               const std::filesystem::path& certificate, const std::string& certificateText);

}  // namespace connector::http::server
