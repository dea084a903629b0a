// The text form of a hive file: parsing and writing the registry export format.
#pragma once

#include "hive/HiveFile.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace skv {

struct THiveKey {
    std::string Path; // below the root, components joined by '\', case kept
    std::vector<std::pair<std::string, TRegValue>> Values; // "" is the default value "@"
};

struct THiveData {
    std::vector<THiveKey> Keys; // in file order

    THiveKey* Find(std::string_view path);
    const THiveKey* Find(std::string_view path) const;
    THiveKey& FindOrAdd(std::string_view path);
};

// ASCII case-insensitive equality, as key paths and value names compare.
bool SameName(std::string_view a, std::string_view b);
// "\\A\\B\\" -> "A\\B"; empty components dropped.
std::string NormaliseKeyPath(std::string_view path);

// Parses a whole file; nullopt when the text is not a hive (bad header, invalid UTF-8,
// a line that is neither blank, comment, section nor value, or a section of another root).
std::optional<THiveData> ParseHive(std::string_view text, std::string_view rootName);
std::string FormatHive(const THiveData& data, std::string_view rootName);

} // namespace skv
