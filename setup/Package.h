// The installation package appended to the program file, and its trailer.
//
// File layout:
//
// | offset           | size | meaning                                                     |
// |------------------|------|-------------------------------------------------------------|
// | 0                | P    | the program itself                                          |
// | P                | n    | package: entries up to the trailer                          |
// | file size - 8    | 4    | P, the package offset (u32 little-endian)                   |
// | file size - 4    | 4    | marker 0xABC01973 (u32 little-endian)                       |
//
// A file ending in 0xABBA1973 carries no package. A file ending in neither is searched for the
// marker bytes 73 19 C0 AB among the first 1500 positions of its last 5500 bytes; the 4 bytes
// before a marker found there hold P, and the package ends where they start.
//
// Entry header (112 bytes), followed by the LZHUF data of the entry:
//
// | offset | size | meaning                                                                  |
// |--------|------|--------------------------------------------------------------------------|
// | 0      | 1    | length L of the path (0..103)                                            |
// | 1      | 103  | the path relative to the installation folder, L bytes used, rest zero    |
// | 104    | 4    | compressed size (u32 little-endian)                                      |
// | 108    | 4    | uncompressed size (u32 little-endian)                                    |
//
// A path names folders with "/" (or "\"). An entry whose name ends in ".iuz" is a ZIP archive
// that is unpacked into its own folder after it is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace skv::setup {

inline constexpr uint32_t kPackageMarker = 0xABC01973;
inline constexpr uint32_t kNoPackageMarker = 0xABBA1973;
inline constexpr size_t kEntryHeaderSize = 112;
inline constexpr size_t kMaxEntryName = 103;
inline constexpr size_t kMarkerWindow = 5500; // bytes at the end that may hold the marker
inline constexpr size_t kMarkerSearch = 1500; // positions of that window tried

// The package's bytes within the file: [Offset, End).
struct TPackageSpan {
    uint64_t Offset = 0;
    uint64_t End = 0;
    bool operator==(const TPackageSpan&) const = default;
};

// The trailer test: where the package lies, none when the file carries none (or names an
// impossible offset).
std::optional<TPackageSpan> FindPackage(std::span<const uint8_t> file);

struct TPackageEntry {
    std::string Path;               // as stored
    std::vector<std::string> Parts; // its checked folder and file names
    uint32_t CompressedSize = 0;
    uint32_t Size = 0;
    uint64_t DataOffset = 0; // within the package
    bool IsArchive() const;  // ".iuz"
};

enum class TPackageError {
    None,
    Damaged, // a header or data block cut short, or a size the data cannot hold
    BadPath, // a path that would leave the installation folder
};

struct TPackageIndex {
    std::vector<TPackageEntry> Entries;
    TPackageError Error = TPackageError::None;
    std::string Detail; // which entry, for the diagnostic log
};

// Reads and checks every header of a package before anything is written: a package is taken
// whole or not at all.
TPackageIndex ReadPackageIndex(std::span<const uint8_t> package);

// Splits a stored path into names. None for an empty path, an absolute one (leading "/" or "\",
// a drive letter), an empty, "." or ".." name, or control characters.
std::optional<std::vector<std::string>> SplitEntryPath(std::string_view path);

// An entry's uncompressed bytes, exactly its header's size; none when the data is damaged:
// cut short, or holding more than the header says.
std::optional<std::vector<uint8_t>> ExtractEntry(std::span<const uint8_t> package,
                                                 const TPackageEntry& entry);

// Writing packages (the packing tool and tests).
// Appends one entry (header and compressed data); false when the path cannot be stored.
bool AppendEntry(std::vector<uint8_t>& package, std::string_view path,
                 std::span<const uint8_t> data);
// Appends the offset and marker that close a file whose package starts at `packageOffset`.
void AppendTrailer(std::vector<uint8_t>& file, uint32_t packageOffset);

uint32_t ReadU32(const uint8_t* p);
void PutU32(uint8_t* p, uint32_t v);

} // namespace skv::setup
