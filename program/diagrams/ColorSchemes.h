// Named colour schemes: the fixed default at position 0, then the user's schemes kept in
// "schemes.dat" in the data folder.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

namespace skv {

// 0x00BBGGRR, stored and compared as a signed 32-bit value.
using TColor = int32_t;

struct TColorScheme {
    QString Name;
    TColor InputColor = 0;
    TColor OutputColor = 0;
    TColor AverageColor = 0;
    TColor BackgroundColor = 0;
    TColor FrameColor = 0;

    void Assign(const TColorScheme& other) { *this = other; }
    bool operator==(const TColorScheme&) const = default;
};

extern const char* const DefaultSchemeName; // "<Default>"

class TColorSchemes {
public:
    // `file` empty: "schemes.dat" in the data folder. Loads the file, or offers the
    // ready-made schemes when there is none.
    explicit TColorSchemes(QString file = {});

    int Count() const { return static_cast<int>(FItems.size()); }
    TColorScheme& Items(int position) { return *FItems.at(position); }
    const TColorScheme& Items(int position) const { return *FItems.at(position); }

    TColorScheme* FindByName(const QString& name);
    TColorScheme& FindByNameOrDefault(const QString& name);
    TColorScheme* FindByColors(TColor input, TColor output, TColor average, TColor background,
                               TColor frame);
    void MakeUniqueName(TColorScheme& scheme);

    // Appends a user scheme and answers it.
    TColorScheme& Add(const TColorScheme& scheme);
    // Removes the user scheme at a position (the default at 0 stays).
    bool Delete(int position);

    void AddBuiltIns();
    // Appends the schemes read from the file; false when it cannot be read.
    bool Load();
    // Writes the user schemes; the previous file stays intact when writing fails.
    bool Save() const;

    const QString& FileName() const { return FFile; }

private:
    QString FFile;
    std::vector<std::unique_ptr<TColorScheme>> FItems;
};

} // namespace skv
