// Every folder the program touches, below one temporary folder; and reading a whole file.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>

namespace skv::testing {

// The whole content of a file, empty when it cannot be read.
inline std::string FileText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every folder the program touches, below one temporary folder.
class TTempHome {
public:
    TTempHome() {
        char tmpl[] = "/tmp/skv-startup-XXXXXX";
        Root = ::mkdtemp(tmpl);
        Set("HOME", Root / "home");
        Set("XDG_CONFIG_HOME", Root / "home/.config");
        Set("XDG_DATA_HOME", Root / "home/.local/share");
        Set("XDG_STATE_HOME", Root / "home/.local/state");
        Set("SKV_LOCK_DIR", Root / "lock");
        Set("SKV_MACHINE_DIR", Root / "machine");
        std::filesystem::create_directories(Root / "run");
        ::chmod((Root / "run").c_str(), 0700);
        Set("XDG_RUNTIME_DIR", Root / "run");
    }
    ~TTempHome() {
        std::error_code ec;
        std::filesystem::remove_all(Root, ec);
    }
    void Set(const char* name, const std::filesystem::path& p) {
        std::filesystem::create_directories(p);
        ::setenv(name, p.c_str(), 1);
    }
    std::filesystem::path Root;
};

} // namespace skv::testing
