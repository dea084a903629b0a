// Amounts and speeds as the whole program shows them, in the chosen unit style, the locale's
// separators, two decimals (none for plain bytes and bits).
#pragma once

#include <QString>
#include <cstdint>

namespace skv {

// Skyvane's own units: sizes and rates 1024-based, "KB", "mbps" (scale labels "mb"). SI and
// IEC, as Linux tools write them: sizes 1024-based with IEC names ("KiB", "MiB"), rates
// 1000-based ("kbit/s", "Mbit/s"). The style is process-wide; settings load and save it.
enum class TUnitStyle : int { Classic = 0, SiIec = 1 };
TUnitStyle UnitStyle();
void SetUnitStyle(TUnitStyle style);

// Byte units: 1 bytes, 2 KB, 3 MB, 4 GB, 5 TB, 6 PB, 7 EB; 0 = the "ShowValuesIn" setting,
// automatic when that is 0 too.
enum TByteUnit : int { buAuto = 0, buBytes = 1, buKB, buMB, buGB, buTB, buPB, buEB };

// Every amount but 0 carries its unit ("999 bytes", "999 B"). With `unitText` the unit is
// handed back separately and the text is the bare number.
QString FormatBytes(int unit, int* chosenUnit, QString* unitText, int64_t value);
inline QString FormatBytes(int unit, int64_t value) {
    return FormatBytes(unit, nullptr, nullptr, value);
}

struct TBytePair {
    QString Received;
    QString Sent;
    int Unit = buBytes;
};

// Both values in the unit that the larger one needs.
TBytePair FormatBytePair(int64_t received, int64_t sent, QString* unitText = nullptr);

// Bits per second from bytes per second; the unit is the "ShowSpeedIn" setting
// (1 bps, 2 kbps, 3 mbps, 4 gbps, or their SI forms), automatic when 0.
QString FormatSpeed(int64_t bytesPerSecond);

// A count (packets, connections) in the locale's writing, without a unit.
QString FormatCount(int64_t value);

// The unit a speed scale labels `bitsPerSecond` in: its size in bits per second and its text
// ("mb" / "Mbit/s"). Below the second unit, bits.
struct TRateUnit {
    double Bits = 1;
    QString Text;
};
TRateUnit ScaleRateUnit(double bitsPerSecond);

// Whether numbers in the default locale are written without asking the locale (the digits
// and signs learnt from it matched the locale's own writing); for tests.
bool NumbersWrittenByHand();

} // namespace skv
