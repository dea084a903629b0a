// A throw-away root directory with the account files a system starts with, and a picture of
// everything below it, to tell exactly what a run changed.
#pragma once

#include "tests/driver/linux/TestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

namespace skv::install::test {

using zetox::test::IsRoot;
using zetox::test::TempDir;

inline std::string ReadText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteText(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// A root with root, nobody, the users group and their shadow entries.
class TempRoot {
public:
    TempRoot() {
        WriteText(Path() / "etc/passwd",
                  "root:x:0:0:root:/root:/bin/bash\n"
                  "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n");
        WriteText(Path() / "etc/group", "root:x:0:\nusers:x:100:\nnogroup:x:65534:\n");
        WriteText(Path() / "etc/shadow",
                  "root:*:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\n");
        WriteText(Path() / "etc/gshadow", "root:*::\nusers:*::\nnogroup:*::\n");
        ::chmod((Path() / "etc/shadow").c_str(), 0640);
        ::chmod((Path() / "etc/gshadow").c_str(), 0640);
    }
    const std::filesystem::path& Path() const { return dir_.Path(); }
    std::filesystem::path operator/(const std::string& below) const { return Path() / below; }

private:
    TempDir dir_;
};

// Every entry below the root with its type, mode, owner and content (or link target). The
// account tools' own backups ("etc/group-" and the like) are left out.
inline std::map<std::string, std::string> Picture(const std::filesystem::path& root) {
    std::map<std::string, std::string> picture;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string below = entry.path().lexically_relative(root).string();
        if (below.rfind("etc/", 0) == 0 && below.back() == '-')
            continue;
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        std::string text = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                           std::to_string(st.st_gid);
        if (S_ISLNK(st.st_mode))
            text += " -> " + std::filesystem::read_symlink(entry.path()).string();
        else if (S_ISREG(st.st_mode))
            text += " " + std::to_string(std::hash<std::string>{}(ReadText(entry.path())));
        picture[below] = text;
    }
    return picture;
}

// The first difference between two pictures, for a failure message.
inline std::string Difference(const std::map<std::string, std::string>& before,
                              const std::map<std::string, std::string>& after) {
    for (const auto& [path, text] : before) {
        const auto it = after.find(path);
        if (it == after.end())
            return path + " went";
        if (it->second != text)
            return path + " changed";
    }
    for (const auto& [path, text] : after)
        if (!before.count(path))
            return path + " came";
    return "";
}

} // namespace skv::install::test
