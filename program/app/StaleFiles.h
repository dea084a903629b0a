// Temporary files that a write killed halfway left behind: removed at the next start, once
// this instance holds the single-instance lock.
#pragma once

#include <filesystem>

namespace skv {

// Beside the user hive, the machine hive, the colour schemes and the password file: every
// "<file>.tmp.<pid>" of a process that is gone. In the data folder: "SKV.$$$", which only a
// running instance writes, when a list file is there to keep the diagrams (without one the
// next save replaces it anyway). Answers the number removed.
int RemoveStaleTempFiles();

// The same for one data folder's list file temp ("SKV.$$$").
int RemoveStaleListTemp(const std::filesystem::path& dataFolder);

} // namespace skv
