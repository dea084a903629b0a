/*
 * Derives the unit text for a layout by swapping the daemon path in the packaged text, and probes
 * the disk for an installed package and a running systemd.
 */
#include "driver/install/ServiceLayout.h"

#include "driver/install/UnitText.h"

#include <sstream>
#include <system_error>

namespace skv::install {

namespace fs = std::filesystem;

std::string_view PackagedUnitText() {
    return kPackagedUnitSource;
}

std::string UnitTextFor(const ServiceLayout& layout) {
    return UnitTextFor(layout, kPackagedUnitSource);
}

std::string UnitTextFor(const ServiceLayout& layout, std::string_view packagedText) {
    std::string text(packagedText);
    // Layout paths carry no leading slash, so it is added here; the trailing space stops a match
    // on a longer path. Without a match the text is returned unchanged.
    const std::string from = std::string("ExecStart=/") + kPackagedLayout.daemon + " ";
    const std::string to = std::string("ExecStart=/") + layout.daemon + " ";
    if (const size_t at = text.find(from); at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

bool PackagedLayoutPresent(const fs::path& root) {
    std::error_code ec;
    return fs::is_regular_file(root / kPackagedLayout.daemon, ec) &&
           fs::is_regular_file(root / kPackagedLayout.unit, ec);
}

// Any root but "/" gives false, even when the host runs systemd.
bool SystemdRuns(const fs::path& root) {
    std::error_code ec;
    return root == "/" && fs::is_directory("/run/systemd/system", ec);
}

std::vector<std::string> UnitCommandLine(std::string_view unitText) {
    std::istringstream in{std::string(unitText)};
    std::string line;
    std::vector<std::string> words;
    while (std::getline(in, line)) {
        if (line.rfind("ExecStart=", 0) != 0)
            continue;
        // Skips the 10 characters of "ExecStart="; splitting is on whitespace only, so quotes do
        // not group words.
        std::istringstream parts(line.substr(10));
        std::string word;
        while (parts >> word)
            words.push_back(word);
        break;
    }
    return words;
}

} // namespace skv::install
