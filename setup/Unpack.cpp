/*
 * Maps a program file, tests the package in it and writes its entries into the target folder.
 * TPackageFile owns the mapping, so the span from Package() is good only while that object lives.
 * CheckPackage unpacks the entries in memory and writes nothing; UnpackPackage runs it first
 * unless options.Checked is set, then unpacks them again one at a time, writing each and logging
 * the results. An archive entry is written, extracted into its own folder and removed again.
 */
#include "setup/Unpack.h"

#include "setup/Archive.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace skv::setup {

// Reports no error: if the file cannot be opened or mapped, or holds no package, FSpan stays empty
// and so does Package(). Empty files are skipped because mmap refuses a length of zero.
TPackageFile::TPackageFile(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        FModified = st.st_mtim;
        void* p = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (p != MAP_FAILED) {
            FData = static_cast<const uint8_t*>(p);
            FSize = size_t(st.st_size);
            FSpan = FindPackage({FData, FSize});
        }
    }
    ::close(fd);
}

TPackageFile::~TPackageFile() {
    if (FData)
        ::munmap(const_cast<uint8_t*>(FData), FSize);
}

std::span<const uint8_t> TPackageFile::Package() const {
    if (!FSpan)
        return {};
    return {FData + FSpan->Offset, size_t(FSpan->End - FSpan->Offset)};
}

bool CheckPackage(std::span<const uint8_t> package, const TPackageIndex& index,
                  const TTargetFolder& target, const TUnpackOptions& options, std::string& error) {
    if (index.Error != TPackageError::None) {
        error = "damaged package: " + index.Detail;
        return false;
    }
    auto mayWrite = [&](std::span<const std::string> parts) {
        if (!options.MayReplace)
            return true;
        const std::filesystem::path path = target.PathOf(parts);
        struct stat st {};
        // lstat looks at a link itself, so even a dangling one counts as present and is put to
        // MayReplace. A failed lstat is taken to mean that nothing is there.
        if (::lstat(path.c_str(), &st) != 0 || options.MayReplace(path))
            return true;
        error = path.string() + " is there already and was not installed by setup";
        return false;
    };
    for (const TPackageEntry& entry : index.Entries) {
        const auto data = ExtractEntry(package, entry);
        if (!data) {
            error = "damaged package: the data of \"" + entry.Path + "\" does not match its header";
            return false;
        }
        if (!mayWrite(entry.Parts))
            return false;
        if (!entry.IsArchive())
            continue;
        std::vector<std::vector<std::string>> members;
        if (!CheckArchive(*data, members, error)) {
            error = "\"" + entry.Path + "\": " + error;
            return false;
        }
        for (const auto& member : members) {
            // For an entry "tools/x.iuz" with a member "bin/a" the path tested is "tools/bin/a",
            // in line with the folder UnpackPackage hands to ExtractArchive.
            std::vector<std::string> parts(entry.Parts.begin(), entry.Parts.end() - 1);
            parts.insert(parts.end(), member.begin(), member.end());
            if (!mayWrite(parts))
                return false;
        }
    }
    return true;
}

bool UnpackPackage(std::span<const uint8_t> package, const TPackageIndex& index,
                   const TTargetFolder& target, TInstallLog& log, const TUnpackOptions& options,
                   std::string& error) {
    if (!options.Checked && !CheckPackage(package, index, target, options, error))
        return false;
    const size_t count = index.Entries.size();
    for (size_t i = 0; i < count; ++i) {
        const TPackageEntry& entry = index.Entries[i];
        if (options.Progress)
            options.Progress(entry.Path, i, count);
        const auto data = ExtractEntry(package, entry);
        if (!data) {
            error = "damaged package: data of \"" + entry.Path + "\"";
            return false;
        }
        std::vector<std::filesystem::path> folders;
        const bool written = target.PutFile(entry.Parts, *data, ModeForContent(*data),
                                            options.ModifiedTime, folders, error);
        // Logged before `written` is tested, since PutFile may have made folders and then failed
        // on the file.
        for (const auto& f : folders)
            log.AddFolder(f);
        if (!written)
            return false;
        if (!entry.IsArchive()) {
            log.AddFile(target.PathOf(entry.Parts));
            continue;
        }
        // The archive goes once its members are out; only they are logged.
        TArchiveResult unpacked;
        const std::span<const std::string> parts(entry.Parts);
        const bool ok =
            ExtractArchive(*data, target, parts.first(parts.size() - 1), unpacked, error);
        // Likewise logged before `ok` is tested, so that members reported by a failed extraction
        // are recorded too.
        for (const auto& f : unpacked.Folders)
            log.AddFolder(f);
        for (const auto& f : unpacked.Files)
            log.AddFile(f);
        // The archive is removed after a failed extraction as well; the separate string keeps
        // RemoveFile from overwriting the reason in `error`.
        std::string ignored;
        target.RemoveFile(entry.Parts, ignored);
        if (!ok)
            return false;
    }
    return true;
}

} // namespace skv::setup
