// Self-removal ("/suicide"): the program deletes its own file and then its folder when that
// left the folder empty. Nothing else is touched, and nothing is retried: a running program
// file can be unlinked on Linux.
#pragma once

#include <filesystem>
#include <sys/types.h>

namespace skv {

struct TFileIdentity {
    dev_t Device = 0;
    ino_t Inode = 0;
};

struct TSelfRemoval {
    bool FileRemoved = false;
    bool FolderRemoved = false;
};

// Deletes `programFile` only when it still is the file `identity` names (a regular file, not
// a link put in its place), then removes its folder when the folder is empty.
TSelfRemoval RemoveProgramFiles(const std::filesystem::path& programFile,
                                const TFileIdentity& identity);

// The same for the running program's file.
TSelfRemoval RemoveRunningProgram();

} // namespace skv
