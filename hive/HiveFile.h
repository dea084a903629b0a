// Registry stand-in (standard library only, shared by the program and zetoxd): a key/value store
// kept in the plain-text registry export format. Key paths and value names compare without regard
// to case and keep their case. Every read sees the file as another process left it last; every
// write is atomic (temporary file, fsync, rename) under an exclusive lock on a side file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skv {

enum class TRegType { String, DWord, Binary, MultiString };

struct TRegValue {
    TRegType Type = TRegType::String;
    std::string Text;                 // String
    uint32_t DWord = 0;               // DWord
    std::vector<uint8_t> Bytes;       // Binary
    std::vector<std::string> Strings; // MultiString

    static TRegValue FromString(std::string text);
    static TRegValue FromDWord(uint32_t value);
    static TRegValue FromBytes(std::vector<uint8_t> bytes);
    static TRegValue FromStrings(std::vector<std::string> strings);
    bool operator==(const TRegValue&) const = default;
};

// One hive file. `rootName` is the first component of every section header
// ("HKEY_CURRENT_USER" or "HKEY_LOCAL_MACHINE"); key paths passed in are below it,
// for example "SOFTWARE\\Corvantis\\SKV". Leading and trailing backslashes are ignored.
class THive {
public:
    THive(std::filesystem::path file, std::string rootName);

    const std::filesystem::path& File() const { return FFile; }
    const std::string& RootName() const { return FRootName; }

    std::optional<TRegValue> Read(std::string_view key, std::string_view name) const;
    bool Write(std::string_view key, std::string_view name, const TRegValue& value);
    bool ValueExists(std::string_view key, std::string_view name) const;
    bool RemoveValue(std::string_view key, std::string_view name);
    bool KeyExists(std::string_view key) const;
    bool CreateKey(std::string_view key);
    // Deletes a key; with subkeys present and `recursive` false nothing is deleted.
    bool DeleteKey(std::string_view key, bool recursive);
    std::vector<std::string> SubKeys(std::string_view key) const;
    std::vector<std::string> ValueNames(std::string_view key) const;

private:
    std::filesystem::path FFile;
    std::string FRootName;
};

// Writes `text` to "<file>.tmp.<pid>", syncs it and renames it over `file`, so a failed write
// (a full disk, a size limit, every short write) leaves the previous file as it was. The file
// is 0600; with `keepMode` a rewrite keeps the mode and, where this process may, the owner of
// the file it replaces.
bool WriteFileAtomically(const std::filesystem::path& file, std::string_view text,
                         bool keepMode = false);

// Removes the "<file>.tmp.<pid>" files that writes killed before their rename left beside
// `file`, when the process that wrote them is gone. A file of a live process (or of a pid
// that cannot be probed) stays. Answers the number removed.
int RemoveDeadTempFiles(const std::filesystem::path& file);

// The process with this id still runs (or cannot be told apart from one that does).
bool ProcessAlive(long pid);

} // namespace skv
