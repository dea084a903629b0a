// Writing a whole package into the installation folder, and opening the package appended to a
// program file.
#pragma once

#include "setup/InstallLog.h"
#include "setup/Package.h"
#include "setup/TargetFolder.h"

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace skv::setup {

// A program file mapped read-only, with its package when it carries one.
class TPackageFile {
public:
    explicit TPackageFile(const std::filesystem::path& file);
    ~TPackageFile();
    TPackageFile(const TPackageFile&) = delete;
    TPackageFile& operator=(const TPackageFile&) = delete;

    bool HasPackage() const { return FSpan.has_value(); }
    std::span<const uint8_t> Package() const;
    // The file's last-write time, given to every file setup writes.
    const timespec& ModifiedTime() const { return FModified; }

private:
    const uint8_t* FData = nullptr;
    size_t FSize = 0;
    std::optional<TPackageSpan> FSpan;
    timespec FModified{};
};

struct TUnpackOptions {
    std::optional<timespec> ModifiedTime;
    // Called before each entry: its path, its index and the number of entries.
    std::function<void(const std::string& path, size_t index, size_t count)> Progress;
    // Asked for each file the package would write over an existing one (full path): false
    // refuses the whole package. Unset: every file may be replaced.
    std::function<bool(const std::filesystem::path&)> MayReplace;
    // The caller ran CheckPackage with these options already (it decompresses everything).
    bool Checked = false;
};

// Everything checked before the first byte is written: every entry's data makes exactly the
// size its header gives ("damaged" otherwise), every archive passes CheckArchive, and no file
// that exists is to be replaced unless `options.MayReplace` allows it.
bool CheckPackage(std::span<const uint8_t> package, const TPackageIndex& index,
                  const TTargetFolder& target, const TUnpackOptions& options, std::string& error);

// Checks the package (CheckPackage), then writes every entry of the index below `target`, unpacking
// ".iuz" archives (which are deleted afterwards), and logs each folder made and file written. On
// failure `error` says why; the log then still lists everything written so far, and no file is left
// half-written.
bool UnpackPackage(std::span<const uint8_t> package, const TPackageIndex& index,
                   const TTargetFolder& target, TInstallLog& log, const TUnpackOptions& options,
                   std::string& error);

} // namespace skv::setup
