// Any bytes as a hive file: parsing never crashes, and what parses writes back to text
// that parses to the same data.
#include "hive/HiveText.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = skv::ParseHive(text, "HKEY_CURRENT_USER");
    if (!parsed)
        return 0;
    std::string written = skv::FormatHive(*parsed, "HKEY_CURRENT_USER");
    auto again = skv::ParseHive(written, "HKEY_CURRENT_USER");
    if (!again || skv::FormatHive(*again, "HKEY_CURRENT_USER") != written)
        std::abort();
    return 0;
}
