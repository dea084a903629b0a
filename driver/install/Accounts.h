// The service's group and system user in the account files of a root directory. Changes go
// through the system's own tools (groupadd, useradd, userdel, groupdel; with --prefix below a
// root other than /), which keep the shadow files and their locks right; reading is plain
// parsing of <root>/etc/group and <root>/etc/passwd.
#pragma once

#include "driver/install/CommandRunner.h"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace skv::install {

struct GroupEntry {
    std::string name;
    gid_t gid = 0;
    std::vector<std::string> members; // the supplementary members listed in the group file
};

struct UserEntry {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string comment, home, shell;
};

// Parsing single lines, for the two file formats ("name:x:gid:a,b" and
// "name:x:uid:gid:comment:home:shell"); none for a line that is not one.
std::optional<GroupEntry> ParseGroupLine(const std::string& line);
std::optional<UserEntry> ParseUserLine(const std::string& line);

class Accounts {
public:
    Accounts(std::filesystem::path root, CommandRunner& runner);

    std::optional<GroupEntry> FindGroup(const std::string& name) const;
    std::optional<UserEntry> FindUser(const std::string& name) const;
    // Everyone who belongs to the group other than `except`: listed members and users whose
    // primary group it is.
    std::vector<std::string> MembersOf(const GroupEntry& group, const std::string& except) const;

    // Each answers false with a message in error.
    bool AddSystemGroup(const std::string& name, std::optional<gid_t> gid, std::string& error);
    bool AddSystemUser(const UserEntry& user, bool keepUid, std::string& error);
    bool DeleteUser(const std::string& name, std::string& error);
    bool DeleteGroup(const std::string& name, std::string& error);

private:
    bool Change(std::vector<std::string> argv, std::string& error);

    std::filesystem::path root_;
    CommandRunner& runner_;
};

} // namespace skv::install
