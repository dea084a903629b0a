/*
 * Looks up groups and users in the account files under a root directory and changes them by
 * running the system's account tools. Lookups read etc/group or etc/passwd afresh, line by line
 * through the parsers, so they see what an earlier change did. Changes all pass through Change,
 * which points the tool at the same root and turns a failure into a message.
 */
#include "driver/install/Accounts.h"

#include <algorithm>
#include <charconv>
#include <fstream>

namespace skv::install {

namespace {

constexpr std::chrono::seconds kToolTimeout{60};

// Empty fields are kept, so "skv:x:990:" gives four fields and the parsers can rely on positions.
std::vector<std::string> Fields(const std::string& line, char separator) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t at = line.find(separator, start);
        fields.push_back(line.substr(start, at == std::string::npos ? at : at - start));
        if (at == std::string::npos)
            return fields;
        start = at + 1;
    }
}

template <class T> std::optional<T> Number(const std::string& text) {
    T value{};
    // The whole text has to be a number that fits T: "12x", an empty field and an overflowing
    // value all give nullopt.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

template <class Entry, class Parse>
std::vector<Entry> ReadEntries(const std::filesystem::path& file, Parse parse) {
    std::vector<Entry> entries;
    std::ifstream in(file);
    std::string line;
    // Lines the parser rejects are skipped. A file that cannot be opened gives an empty list.
    while (std::getline(in, line))
        if (auto entry = parse(line))
            entries.push_back(std::move(*entry));
    return entries;
}

} // namespace

std::optional<GroupEntry> ParseGroupLine(const std::string& line) {
    const auto f = Fields(line, ':');
    if (f.size() != 4 || f[0].empty())
        return std::nullopt;
    const auto gid = Number<gid_t>(f[2]);
    if (!gid)
        return std::nullopt;
    GroupEntry g{f[0], *gid, {}};
    if (!f[3].empty())
        for (auto& member : Fields(f[3], ','))
            if (!member.empty())
                g.members.push_back(std::move(member));
    return g;
}

std::optional<UserEntry> ParseUserLine(const std::string& line) {
    const auto f = Fields(line, ':');
    if (f.size() != 7 || f[0].empty())
        return std::nullopt;
    const auto uid = Number<uid_t>(f[2]);
    const auto gid = Number<gid_t>(f[3]);
    if (!uid || !gid)
        return std::nullopt;
    return UserEntry{f[0], *uid, *gid, f[4], f[5], f[6]};
}

Accounts::Accounts(std::filesystem::path root, CommandRunner& runner)
    : root_(std::move(root)), runner_(runner) {}

std::optional<GroupEntry> Accounts::FindGroup(const std::string& name) const {
    for (auto& g : ReadEntries<GroupEntry>(root_ / "etc/group", ParseGroupLine))
        if (g.name == name)
            return g;
    return std::nullopt;
}

std::optional<UserEntry> Accounts::FindUser(const std::string& name) const {
    for (auto& u : ReadEntries<UserEntry>(root_ / "etc/passwd", ParseUserLine))
        if (u.name == name)
            return u;
    return std::nullopt;
}

// A user whose primary group this is need not appear in the group's own member list, so both files
// count. With members a and b in the group line, and a and c having its gid in passwd, the result
// is a, b, c.
std::vector<std::string> Accounts::MembersOf(const GroupEntry& group,
                                             const std::string& except) const {
    std::vector<std::string> members;
    for (const auto& m : group.members)
        if (m != except)
            members.push_back(m);
    for (const auto& u : ReadEntries<UserEntry>(root_ / "etc/passwd", ParseUserLine))
        if (u.gid == group.gid && u.name != except &&
            std::find(members.begin(), members.end(), u.name) == members.end())
            members.push_back(u.name);
    return members;
}

bool Accounts::Change(std::vector<std::string> argv, std::string& error) {
    const std::string tool = argv[0];
    // The option goes right after the tool's name: with the root /mnt, "userdel skv" becomes
    // "userdel --prefix /mnt skv".
    if (root_ != "/")
        argv.insert(argv.begin() + 1, {"--prefix", root_.string()});
    const CommandResult result = runner_.Run(argv, kToolTimeout);
    if (result.Ok())
        return true;
    error = tool + " " + result.Describe();
    return false;
}

// Without a gid, groupadd picks a free system one.
bool Accounts::AddSystemGroup(const std::string& name, std::optional<gid_t> gid,
                              std::string& error) {
    std::vector<std::string> argv = {"groupadd", "--system"};
    if (gid)
        argv.insert(argv.end(), {"--gid", std::to_string(*gid)});
    argv.push_back(name);
    return Change(argv, error);
}

// The group user.gid must exist already, or useradd refuses. Unless keepUid is set, user.uid is
// ignored and useradd picks a free system id.
bool Accounts::AddSystemUser(const UserEntry& user, bool keepUid, std::string& error) {
    // No home, no login, no lastlog entry: the user only runs the daemon.
    std::vector<std::string> argv = {
        "useradd",          "--system",   "--gid",      std::to_string(user.gid),
        "--no-create-home", "--home-dir", user.home,    "--shell",
        user.shell,         "--comment",  user.comment, "--no-log-init"};
    if (keepUid)
        argv.insert(argv.end(), {"--uid", std::to_string(user.uid)});
    argv.push_back(user.name);
    return Change(argv, error);
}

bool Accounts::DeleteUser(const std::string& name, std::string& error) {
    return Change({"userdel", name}, error);
}

// groupdel refuses a group that is still the primary group of a user, so that user has to be
// deleted first.
bool Accounts::DeleteGroup(const std::string& name, std::string& error) {
    return Change({"groupdel", name}, error);
}

} // namespace skv::install
