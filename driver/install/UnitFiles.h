// The service's unit file and enabling link as tarnbind finds them, and the changes it makes to
// them. tarnbind changes only what it wrote itself: a unit byte-identical to one tarnbind
// writes (this version's or an earlier version's text), and enabling links to a zetox.service.
// An administrator's own copy of the unit and a mask (a link to /dev/null) are left alone.
//
// | at the local unit path | UnitFileState | i, local layout | i, packaged layout | u        |
// |------------------------|---------------|-----------------|--------------------|----------|
// | nothing                | Missing       | writes it       | —                  | —        |
// | this version's text    | Ours          | keeps it        | removes it         | removes  |
// | an earlier version's   | Earlier       | replaces it     | removes it         | removes  |
// | a link to /dev/null    | Masked        | refuses         | keeps it           | keeps it |
// | anything else          | Foreign       | keeps it        | keeps it           | keeps it |
//
// The local daemon (usr/local/sbin/zetoxd) goes only together with a unit tarnbind wrote.
#pragma once

#include "driver/install/InstallSteps.h"

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace skv::install {

enum class UnitFileState { Missing, Ours, Earlier, Masked, Foreign };

// The unit texts earlier versions of tarnbind wrote, in the package's form.
std::span<const std::string_view> EarlierUnitSources();

// What lies at the local layout's unit path below the root.
UnitFileState ExamineLocalUnit(const std::filesystem::path& root);

// Whether `link` is a symbolic link that enables zetox.service: its target names a
// zetox.service and is not /dev/null.
bool IsEnablingLink(const std::filesystem::path& link);

// The enabling link below the root (kWantsLink) made to point at target. A link that already
// enables the unit is kept, unless it points at one of tarnbind's own unit paths that no longer
// exists; another link of that name is left alone; anything other than a link is an error. No
// copy of the old link is left beside it: its target is kept in memory for undoing, so the
// wants folder holds only unit names whenever systemd reads it.
bool PutEnablingLink(Transaction& tx, const std::filesystem::path& root,
                     const std::filesystem::path& target, bool& changed, std::string& error);
// Removes the enabling link below the root when it enables the unit (IsEnablingLink);
// anything else is left. Undone by making the link again.
bool RemoveEnablingLink(Transaction& tx, const std::filesystem::path& root, bool& changed,
                        std::string& error);

} // namespace skv::install
