// Operating-system flags, computed once at start. Linux runs as "XP or later"; tests
// install other profiles to reach the 9x and pre-XP branches.
#pragma once

namespace skv {

struct TOsProfile {
    bool IsNT = true;       // Windows NT family
    bool Is2000Plus = true; // NT 5.0 and later
    bool IsXPPlus = true;   // NT 5.1 and later
    bool Is9x = false;
    bool Is98Plus = false; // 98 or later within 9x
    bool IsMe = false;
    int NTMajor = 5; // decides the UseDriver default (true on NT 5 and on 98/Me)

    static TOsProfile Linux();
    static TOsProfile Win98();
    static TOsProfile WinMe();
    static TOsProfile Win95();
    static TOsProfile NT4();
    static TOsProfile Win2000();
    static TOsProfile Vista();
};

const TOsProfile& OsProfile();
void SetOsProfile(const TOsProfile& profile); // tests only

} // namespace skv
