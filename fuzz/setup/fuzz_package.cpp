// The package reader on arbitrary program files: the trailer search, every entry header and the
// LZHUF data of each entry, bounded by its header.
#include "setup/Package.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace skv::setup;
    const std::span<const uint8_t> file(data, size);
    // Both ways in: as a whole program file, and as bare package bytes.
    std::span<const uint8_t> package = file;
    if (const auto span = FindPackage(file))
        package = file.subspan(span->Offset, span->End - span->Offset);
    for (const auto bytes : {package, file}) {
        const TPackageIndex index = ReadPackageIndex(bytes);
        for (const auto& entry : index.Entries) {
            const auto out = ExtractEntry(bytes, entry);
            if (out && out->size() != entry.Size)
                __builtin_trap();
        }
    }
    return 0;
}
