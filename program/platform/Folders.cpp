/*
 * Works out the per-user folders from the XDG variables, with the home folder as fallback, and the
 * program folder from the link to the running binary. Data and state folders are created on each
 * call, the configuration folder is only named.
 */
#include "program/platform/Folders.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace skv {

namespace {

std::filesystem::path Home() {
    // An empty HOME counts as unset, so the password database is asked next.
    if (const char* h = std::getenv("HOME"); h && *h)
        return h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return "/tmp";
}

// An XDG base folder: the variable when it names an absolute path, else HOME + fallback.
std::filesystem::path XdgDir(const char* var, const char* fallback) {
    if (const char* v = std::getenv(var); v && *v == '/')
        return v;
    return Home() / fallback;
}

std::filesystem::path Created(std::filesystem::path p) {
    std::error_code ec;
    // A failure is swallowed: the path comes back even when the folder could not be made.
    std::filesystem::create_directories(p, ec);
    return p;
}

} // namespace

std::filesystem::path ConfigHome() {
    return XdgDir("XDG_CONFIG_HOME", ".config");
}

std::filesystem::path DataFolder() {
    return Created(XdgDir("XDG_DATA_HOME", ".local/share") / "Corvantis" / "SKV");
}

std::filesystem::path StateFolder() {
    return Created(XdgDir("XDG_STATE_HOME", ".local/state") / "Corvantis");
}

std::filesystem::path ProgramFolder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::filesystem::current_path(ec);
    return exe.parent_path();
}

} // namespace skv
