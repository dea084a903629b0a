// ".iuz" entries: ZIP archives unpacked into their own folder with libzip. Member names are held
// to the same rules as package paths, links are not made, and the members' sizes are bounded.
#pragma once

#include "setup/TargetFolder.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace skv::setup {

// The most an archive may unpack to, all members together.
inline constexpr uint64_t kMaxArchiveBytes = uint64_t(256) << 20;

struct TArchiveResult {
    std::vector<std::filesystem::path> Files;   // written, in archive order
    std::vector<std::filesystem::path> Folders; // created, outermost first
};

// Unpacks the archive bytes into the folder `folderParts` of `target`: every member, folders
// made, existing files replaced, the members' permission bits kept (no set-id bits). Every
// member is checked before anything is written; false with a reason when one is refused or the
// archive is damaged (what was written before a later failure is still listed in `result`).
bool ExtractArchive(std::span<const uint8_t> archive, const TTargetFolder& target,
                    std::span<const std::string> folderParts, TArchiveResult& result,
                    std::string& error);

} // namespace skv::setup
