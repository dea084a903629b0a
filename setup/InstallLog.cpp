/*
 * Collects the install log as text lines, saves them and parses them back. A line's form alone
 * carries its kind: a closing slash means a folder, the prefix "Reg:" a key, any other absolute
 * path a file, so the Add methods and ParseLogLine have to change together. Save and Load both
 * keep the order of the lines.
 */
#include "setup/InstallLog.h"

#include <cstdio>
#include <fstream>

namespace skv::setup {

namespace {
constexpr size_t kMaxLogBytes = 4 * 1024 * 1024; // a log is a few hundred lines
}

void TInstallLog::AddFolder(const std::filesystem::path& folder) {
    std::string text = folder.lexically_normal().string();
    if (text.empty() || text.back() != '/')
        text.push_back('/');
    FLines.push_back(text);
}

void TInstallLog::AddFile(const std::filesystem::path& file) {
    FLines.push_back(file.lexically_normal().string());
}

void TInstallLog::AddKey(bool machine, const std::string& key) {
    FLines.push_back(std::string("Reg:") + (machine ? "HKLM" : "HKCU") + "\\" + key);
}

bool TInstallLog::Save(const std::filesystem::path& file) const {
    const std::filesystem::path temp = file.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        for (const std::string& line : FLines)
            out << line << '\n';
        // Flushing first brings out write errors still hidden in the buffer; the end of the block
        // then closes the stream before the rename.
        out.flush();
        if (!out)
            return false;
    }
    std::error_code ec;
    std::filesystem::rename(temp, file, ec);
    if (ec)
        std::filesystem::remove(temp, ec);
    return !ec;
}

std::vector<TLogLine> TInstallLog::Load(const std::filesystem::path& file) {
    std::vector<TLogLine> lines;
    std::ifstream in(file, std::ios::binary);
    std::string line;
    size_t total = 0;
    while (in && std::getline(in, line)) {
        // The extra 1 counts the line end. Past the limit reading stops, and the lines parsed so
        // far are returned.
        total += line.size() + 1;
        if (total > kMaxLogBytes)
            break;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (auto parsed = ParseLogLine(line))
            lines.push_back(std::move(*parsed));
    }
    return lines;
}

std::optional<TLogLine> ParseLogLine(const std::string& line) {
    if (line.empty())
        return std::nullopt;
    TLogLine out;
    if (line.rfind("Reg:", 0) == 0) {
        const std::string root = line.substr(4, 4);
        if (root != "HKLM" && root != "HKCU")
            return std::nullopt;
        out.Kind = TLogLine::TKind::Key;
        out.Machine = root == "HKLM";
        // Index 8 is just past "Reg:HKLM". "Reg:HKLM\Software\X" gives "Software\X", while a bare
        // hive leaves an empty path and is refused.
        size_t from = 8;
        if (from < line.size() && line[from] == '\\')
            ++from;
        out.Path = line.substr(from);
        if (out.Path.empty())
            return std::nullopt;
        return out;
    }
    if (line.front() != '/')
        return std::nullopt;
    if (line.back() == '/') {
        out.Kind = TLogLine::TKind::Folder;
        // A lone "/" stays whole, as cutting it would leave an empty path.
        out.Path = line.size() > 1 ? line.substr(0, line.size() - 1) : line;
    } else {
        out.Kind = TLogLine::TKind::File;
        out.Path = line;
    }
    return out;
}

} // namespace skv::setup
