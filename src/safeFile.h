// safeFile: image directories and files made on a user's behalf.  The
// server runs with the privilege to create files for any user; these
// functions make sure it only does what the user could do: directories are
// checked and created for the user, an existing file is moved aside into
// "OVERWRITTEN_FILES", and a new file is created and handed to the user
// without ever following a symbolic link planted at a final component.
#pragma once

#include <cstddef>
#include <functional>

#include "lum.h"

struct img_object;

// Joined paths ("%s/%s") live in buffers of this size; the two parts may
// hold at most kSafeFilePathParts characters together.
inline constexpr std::size_t kSafeFilePathBytes = 256;
inline constexpr std::size_t kSafeFilePathParts = 254;
// The backup folder made inside a target directory.
inline constexpr const char* kSafeFileBackupFolder = "OVERWRITTEN_FILES";

// 0 when `directory` (absolute) exists or has been created, level by level,
// for `user_name`, and the user may write into it; 1 otherwise.
lum_result_t createWritableDirectory(const char* user_name, const char* directory);

// Makes room for `directory`/`file_name`: the directory must be usable by
// the user, and an existing regular file of that name is moved into
// `directory`/OVERWRITTEN_FILES (replacing an older backup).  `backup_path`
// (at least kSafeFilePathBytes bytes) is emptied on entry and holds the
// backup's path once a file is to be moved.  0 when the file may now be
// written, 1 otherwise.
lum_result_t prepareSafeFileWrite(const char* user_name, const char* directory, const char* file_name,
                                  char* backup_path);

// Creates `directory`/`file_name` for the user and hands it over: the file
// is created new (O_CREAT | O_EXCL | O_NOFOLLOW, relative to the directory
// opened without following a link), filled by `writer` on the descriptor,
// then given to the user's ids with mode 0600 through fchown/fchmod.  A
// leftover file of the name (for example after a failed backup) is removed
// first only if it is a regular file, never through a link.  On a failed
// write the partial file is removed.  0 on success, 1 after an error line.
lum_result_t safeFileWriteForUser(const char* user_name, const char* directory, const char* file_name,
                                  const std::function<lum_result_t(int fd)>& writer);

// safeFileWriteForUser with the image written as SMV (`bits` as img_write_smv).
lum_result_t safeFileWriteImage(const char* user_name, const char* directory, const char* file_name,
                                img_object* image, int bits);

// Gives an existing regular file (written by someone else, e.g. scanner
// software) to the user with mode 0600: opened with O_NOFOLLOW and checked
// to be a regular file, then fchown/fchmod on that descriptor.  0 or 1.
lum_result_t safeFileGiveToUser(const char* user_name, const char* path);
