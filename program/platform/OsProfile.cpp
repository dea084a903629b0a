/*
 * Keeps one process-wide set of system flags and builds the presets that can replace it. Presets
 * start from the struct's defaults, which are also the Linux profile, so changing a default
 * changes every preset that does not set that flag itself.
 */
#include "program/platform/OsProfile.h"

namespace skv {

namespace {
TOsProfile gProfile = TOsProfile::Linux();
}

TOsProfile TOsProfile::Linux() {
    return TOsProfile{};
}

TOsProfile TOsProfile::Win2000() {
    TOsProfile p;
    p.IsXPPlus = false;
    return p;
}

TOsProfile TOsProfile::NT4() {
    TOsProfile p;
    p.Is2000Plus = p.IsXPPlus = false;
    p.NTMajor = 4;
    return p;
}

TOsProfile TOsProfile::Vista() {
    TOsProfile p;
    p.NTMajor = 6;
    return p;
}

TOsProfile TOsProfile::Win95() {
    TOsProfile p;
    p.IsNT = p.Is2000Plus = p.IsXPPlus = false;
    p.Is9x = true;
    p.NTMajor = 0;
    return p;
}

TOsProfile TOsProfile::Win98() {
    TOsProfile p = Win95();
    p.Is98Plus = true;
    return p;
}

TOsProfile TOsProfile::WinMe() {
    // Flags add up along Win95, Win98 and WinMe.
    TOsProfile p = Win98();
    p.IsMe = true;
    return p;
}

const TOsProfile& OsProfile() {
    return gProfile;
}
void SetOsProfile(const TOsProfile& profile) {
    gProfile = profile;
}

} // namespace skv
