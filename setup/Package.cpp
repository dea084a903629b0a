/*
 * Finds a package inside a file's bytes, lists and unpacks its entries, and builds such files.
 * Reading runs from FindPackage, which yields the span between program and trailer, through
 * ReadPackageIndex, which checks the chain of headers, to ExtractEntry, which unpacks one entry at
 * the offset the index noted. Writing takes AppendEntry for each file, then AppendTrailer last.
 * Nothing is remembered between calls, so an index must be used with the package bytes it was read
 * from.
 */
#include "setup/Package.h"

#include "setup/Lzhuf.h"

#include <algorithm>
#include <cstring>

namespace skv::setup {

namespace {

// kPackageMarker as it lies in the file, low byte first; the two must change together.
constexpr uint8_t kMarkerBytes[4] = {0x73, 0x19, 0xC0, 0xAB};
constexpr size_t kTrailerSize = 8;
// The most bytes LZHUF can make per compressed byte (60 bytes from 10 bits), with room for the
// last symbol: a header that claims more is not believed.
constexpr uint64_t kMaxExpansion = 48;
constexpr uint64_t kExpansionSlack = 64;

bool EndsWith(std::string_view s, std::string_view tail) {
    if (s.size() < tail.size())
        return false;
    for (size_t i = 0; i < tail.size(); ++i) {
        char a = s[s.size() - tail.size() + i];
        if (a >= 'A' && a <= 'Z')
            a = char(a - 'A' + 'a');
        if (a != tail[i])
            return false;
    }
    return true;
}

} // namespace

uint32_t ReadU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

bool TPackageEntry::IsArchive() const {
    return EndsWith(Path, ".iuz");
}

std::optional<TPackageSpan> FindPackage(std::span<const uint8_t> file) {
    const size_t size = file.size();
    if (size < kTrailerSize)
        return std::nullopt;
    const uint32_t last = ReadU32(&file[size - 4]);
    if (last == kNoPackageMarker)
        return std::nullopt;
    uint64_t offsetAt = 0;
    if (last == kPackageMarker) {
        offsetAt = size - kTrailerSize;
    } else {
        // A file of 10000 bytes is tried from 4500 up to but not including 6000, one of 600 bytes
        // from 0 up to 596. The bound size - 4 keeps the 4-byte compare inside the file; that last
        // position was already tested above.
        const size_t start = size > kMarkerWindow ? size - kMarkerWindow : 0;
        const size_t stop = std::min(start + kMarkerSearch, size - 4);
        bool found = false;
        for (size_t pos = start; pos < stop; ++pos)
            if (pos >= 4 && std::memcmp(&file[pos], kMarkerBytes, 4) == 0) {
                offsetAt = pos - 4;
                found = true;
                break;
            }
        if (!found)
            return std::nullopt;
    }
    const uint32_t offset = ReadU32(&file[offsetAt]);
    // Equality is allowed and gives an empty package; a larger offset would make End - Offset wrap
    // around for users of the span.
    if (offset > offsetAt)
        return std::nullopt;
    return TPackageSpan{offset, offsetAt};
}

std::optional<std::vector<std::string>> SplitEntryPath(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.front() == '\\')
        return std::nullopt;
    if (path.size() >= 2 && path[1] == ':')
        return std::nullopt; // a drive letter
    std::vector<std::string> parts;
    std::string part;
    // Ends the name gathered so far. It runs at each separator and once after the loop, so "a//b"
    // and "a/" both fail on an empty name.
    auto close = [&]() -> bool {
        if (part.empty() || part == "." || part == "..")
            return false;
        parts.push_back(part);
        part.clear();
        return true;
    };
    for (const char c : path) {
        // Without the cast, bytes of 0x80 and above would be negative where char is signed, and
        // UTF-8 names would be refused as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return std::nullopt;
        if (c == '/' || c == '\\') {
            if (!close())
                return std::nullopt;
        } else {
            part.push_back(c);
        }
    }
    if (!close())
        return std::nullopt;
    return parts;
}

// On an error Entries still holds the entries before the bad one, so callers must look at Error
// first. An empty package gives no entries and no error.
TPackageIndex ReadPackageIndex(std::span<const uint8_t> package) {
    TPackageIndex index;
    uint64_t pos = 0;
    while (pos < package.size()) {
        if (package.size() - pos < kEntryHeaderSize) {
            index.Error = TPackageError::Damaged;
            index.Detail = "header cut short at " + std::to_string(pos);
            return index;
        }
        const uint8_t* h = &package[pos];
        TPackageEntry entry;
        const size_t nameLength = h[0];
        // The name field ends at 1 + 103 = 104, so a longer name would run into the sizes.
        if (nameLength > kMaxEntryName) {
            index.Error = TPackageError::Damaged;
            index.Detail =
                "name length " + std::to_string(nameLength) + " at " + std::to_string(pos);
            return index;
        }
        entry.Path.assign(reinterpret_cast<const char*>(h + 1), nameLength);
        entry.CompressedSize = ReadU32(h + 104);
        entry.Size = ReadU32(h + 108);
        entry.DataOffset = pos + kEntryHeaderSize;
        auto parts = SplitEntryPath(entry.Path);
        if (!parts) {
            index.Error = TPackageError::BadPath;
            index.Detail = "path \"" + entry.Path + "\"";
            return index;
        }
        entry.Parts = std::move(*parts);
        if (package.size() - entry.DataOffset < entry.CompressedSize) {
            index.Error = TPackageError::Damaged;
            index.Detail = "data of \"" + entry.Path + "\" cut short";
            return index;
        }
        // Ten compressed bytes may claim up to 10 * 48 + 64 = 544 bytes; zero compressed bytes may
        // claim none. The sum is done in 64 bits because the product can exceed 32.
        if (uint64_t(entry.Size) > uint64_t(entry.CompressedSize) * kMaxExpansion +
                                       (entry.CompressedSize ? kExpansionSlack : 0)) {
            index.Error = TPackageError::Damaged;
            index.Detail = "size of \"" + entry.Path + "\" beyond its data";
            return index;
        }
        // The check above keeps pos within the package, so the subtractions cannot wrap, and each
        // round moves on by at least 112 bytes, so the loop ends.
        pos = entry.DataOffset + entry.CompressedSize;
        index.Entries.push_back(std::move(entry));
    }
    return index;
}

std::optional<std::vector<uint8_t>> ExtractEntry(std::span<const uint8_t> package,
                                                 const TPackageEntry& entry) {
    if (entry.DataOffset > package.size() ||
        package.size() - entry.DataOffset < entry.CompressedSize)
        return std::nullopt;
    std::vector<uint8_t> out;
    if (LzhufDecompress(package.subspan(entry.DataOffset, entry.CompressedSize), entry.Size, out) !=
        TLzResult::Ok)
        return std::nullopt;
    return out;
}

bool AppendEntry(std::vector<uint8_t>& package, std::string_view path,
                 std::span<const uint8_t> data) {
    // Each refusal comes before the first insert, so false leaves `package` as it was.
    if (path.size() > kMaxEntryName || !SplitEntryPath(path) || data.size() > UINT32_MAX)
        return false;
    const std::vector<uint8_t> packed = LzhufCompress(data);
    if (packed.size() > UINT32_MAX)
        return false;
    uint8_t header[kEntryHeaderSize] = {};
    header[0] = uint8_t(path.size());
    std::memcpy(header + 1, path.data(), path.size());
    PutU32(header + 104, uint32_t(packed.size()));
    PutU32(header + 108, uint32_t(data.size()));
    package.insert(package.end(), header, header + kEntryHeaderSize);
    package.insert(package.end(), packed.begin(), packed.end());
    return true;
}

// With 1000 program bytes and 500 bytes of entries, the offset 1000 is stored at 1500, and
// FindPackage answers [1000, 1500).
void AppendTrailer(std::vector<uint8_t>& file, uint32_t packageOffset) {
    uint8_t trailer[kTrailerSize];
    PutU32(trailer, packageOffset);
    PutU32(trailer + 4, kPackageMarker);
    file.insert(file.end(), trailer, trailer + kTrailerSize);
}

} // namespace skv::setup
