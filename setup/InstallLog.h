// The install log "Install.alg": what setup created, one line each, in the order it was made,
// so that removal can undo exactly that.
//
// | line                                   | meaning for removal                           |
// |----------------------------------------|-----------------------------------------------|
// | a path ending with "/"                 | a folder, removed when empty after all files  |
// | "Reg:HKLM\<key>" or "Reg:HKCU\<key>"   | a key of that hive, deleted with its values   |
// | any other path                         | a file, deleted                               |
//
// The last line is the log itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace skv::setup {

inline constexpr const char* kInstallLogName = "Install.alg";

struct TLogLine {
    enum class TKind { Folder, File, Key };
    TKind Kind = TKind::File;
    std::string Path;    // folder (without the trailing "/"), file, or key path
    bool Machine = true; // for keys: HKLM, else HKCU
};

class TInstallLog {
public:
    void AddFolder(const std::filesystem::path& folder);
    void AddFile(const std::filesystem::path& file);
    void AddKey(bool machine, const std::string& key);
    void Clear() { FLines.clear(); }
    const std::vector<std::string>& Lines() const { return FLines; }

    // Writes the lines (LF ends) through a temporary file; false when it cannot.
    bool Save(const std::filesystem::path& file) const;
    // The lines of a saved log; empty when it cannot be read (a missing log removes nothing).
    static std::vector<TLogLine> Load(const std::filesystem::path& file);

private:
    std::vector<std::string> FLines;
};

// One line as removal reads it; none for an empty line or one that is not an absolute path or
// a key line.
std::optional<TLogLine> ParseLogLine(const std::string& line);

} // namespace skv::setup
