// Names of the string-table entries that the program's code composes texts from. Files that use
// only a few entries of their own keep them beside their use; shared ones live here.
#pragma once

namespace skv {

enum TStringId : int {
    sUnitAuto = 25,            // "Auto"
    sUnitBytes = 26,           // "Bytes"
    sUnitKilobytes = 27,       // "Kilobytes (KB)"
    sUnitMegabytes = 28,       // "Megabytes (MB)"
    sUnitGigabytes = 29,       // "Gigabytes (GB)"
    sPageDiagrams = 50,        // "Diagrams list"
    sPageDiagramsText = 51,    // "You can add and remove diagrams or edit their properties"
    sPageSettings = 52,        // "Program settings"
    sPageSettingsText = 53,    // "Please specify program behavior"
    sPageAdvancedText = 54,    // "Please specify common diagram behavior"
    sSeconds = 60,             // "Seconds"
    sSpeedBits = 61,           // "Bits per sec (bps)"
    sSpeedKilobits = 62,       // "Kilobits per sec (kbps)"
    sSpeedMegabits = 63,       // "Megabits per sec (mbps)"
    sSpeedGigabits = 64,       // "Gigabits per sec (gbps)"
    sMinute = 107,             // "Minute"
    sOutput = 129,             // "Output"
    sInput = 130,              // "Input"
    sHour = 108,               // "Hour"
    sScaleBits = 109,          // "Bits (b)"
    sScaleKilobits = 110,      // "Kilobits (kb)"
    sScaleAuto = 111,          // "Auto"
    sLeftToRight = 146,        // "Left to Right"
    sRightToLeft = 147,        // "Right to Left"
    sPageAdvanced = 148,       // "Advanced settings"
    sMinutes = 163,            // "Minutes"
    sHours = 164,              // "Hours"
    sDay = 165,                // "Day"
    sResetNever = 167,         // "Never"
    sResetAtStart = 168,       // "Every time program starts"
    sResetDaily = 169,         // "Every day at 12 AM"
    sResetMonthly = 170,       // "Every month on 1st at 12 AM"
    sResetYearly = 171,        // "Every year on 1st of January at 12 AM"
    sAllAdapters = 185,        // "All adapters"
    sScaleMegabits = 283,      // "Megabits (mb)"
    sPageStatistics = 292,     // "Statistics"
    sPageStatisticsText = 293, // "Please specify statistics settings"
    sDriverAccessDenied = 294, // "Your user account may not use the Sievra® capture service..."
    sFilterTooLarge = 295,     // "This filter needs %s rule records of the Sievra® engine, but..."
    sAddressZone = 296,        // "An address in a filtering rule cannot name a zone (%eth0)..."
    sIecBytes = 297,           // "B"; then "KiB" ... "EiB" in order
    sSiBitsPerSecond = 304,    // "bit/s"; then "kbit/s", "Mbit/s", "Gbit/s"
    sUnitsClassic = 308,       // "Skyvane's own (1024-based: KB, mbps)"
    sUnitsSi = 309,            // "SI and IEC (KiB, Mbit/s)"
    sQuotaSummary = 310,       // "Quota of '%1': %2 % used"
    sQuotaUsed = 311,          // "%1 of %2 used since %3."
    sQuotaProjection = 312,    // "At this pace: %1 by %2."
    sQuotaReachedOn = 313,     // "The limit is reached on %1."
    sQuotaNotReached = 314,    // "At this pace the limit is not reached this period."
};

} // namespace skv
