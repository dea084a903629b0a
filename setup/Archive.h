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

// The most an archive may unpack to, all members together, and the most members it may hold
// (each one costs a file written and synced).
inline constexpr uint64_t kMaxArchiveBytes = uint64_t(256) << 20;
inline constexpr uint64_t kMaxArchiveMembers = 4096;

struct TArchiveResult {
    std::vector<std::filesystem::path> Files;   // written, in archive order
    std::vector<std::filesystem::path> Folders; // created, outermost first
};

// Unpacks the archive bytes into the folder `folderParts` of `target`: every member, folders
// made, existing files replaced, the members' permission bits kept (no set-id bits). Every
// member is checked before anything is written; false with a reason when one is refused or the
// archive is damaged (what was written before a later failure is still listed in `result`).
// The same checks without writing anything: the archive opens, holds at most
// kMaxArchiveMembers members within kMaxArchiveBytes, none a link or a name leaving its folder.
// `files` receives each file member's names below the archive's folder.
bool CheckArchive(std::span<const uint8_t> archive, std::vector<std::vector<std::string>>& files,
                  std::string& error);

bool ExtractArchive(std::span<const uint8_t> archive, const TTargetFolder& target,
                    std::span<const std::string> folderParts, TArchiveResult& result,
                    std::string& error);

} // namespace skv::setup
