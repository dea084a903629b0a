// The installation folder as setup writes into it: everything below it is reached through open
// folder handles, one name at a time, never following a link, so no name in a package or an
// archive can make setup write elsewhere. A file is written under a temporary name and renamed
// over the old one, which also replaces a file that a running program still uses.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace skv::setup {

class TTargetFolder {
public:
    TTargetFolder() = default;
    ~TTargetFolder();
    TTargetFolder(const TTargetFolder&) = delete;
    TTargetFolder& operator=(const TTargetFolder&) = delete;

    // Creates the folder with its missing parents (each one made is added to `created`, outermost
    // first) and opens it. The folder itself is the user's choice; links on the way are followed.
    bool Open(const std::filesystem::path& folder, std::vector<std::filesystem::path>& created,
              std::string& error);
    const std::filesystem::path& Path() const { return FPath; }

    // Opens the folder `parts` below this one, making the missing ones (added to `created`) and
    // refusing links. Answers a handle the caller closes, -1 on failure.
    int OpenSubfolder(std::span<const std::string> parts,
                      std::vector<std::filesystem::path>& created, std::string& error) const;

    // Writes `content` as the file `parts` (folders first, as above), with the mode and, when
    // given, the modification time. The old file, or a link of that name, is replaced whole.
    bool PutFile(std::span<const std::string> parts, std::span<const uint8_t> content, mode_t mode,
                 const std::optional<timespec>& mtime, std::vector<std::filesystem::path>& created,
                 std::string& error) const;

    // Removes the file `parts` (never a folder); a missing file is no error.
    bool RemoveFile(std::span<const std::string> parts, std::string& error) const;

    // The full path of `parts`.
    std::filesystem::path PathOf(std::span<const std::string> parts) const;

private:
    int FFd = -1;
    std::filesystem::path FPath;
};

// 0755 for programs and scripts (ELF or "#!" at the start), 0644 for everything else.
mode_t ModeForContent(std::span<const uint8_t> content);

} // namespace skv::setup
