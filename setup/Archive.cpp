/*
 * Unpacks a ZIP held in memory into a target folder, in two passes. ListMembers first turns the
 * archive's directory into a list of TMember and refuses the whole archive at the first entry it
 * rejects. CheckArchive stops there and hands out the names, while ExtractArchive goes on to write
 * from such a list. The bytes behind the span are not copied, so they must stay alive as long as
 * the zip handle.
 */
#include "setup/Archive.h"

#include "setup/Package.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <memory>
#include <new>

namespace skv::setup {

namespace {

struct TMember {
    zip_uint64_t Index = 0;
    std::vector<std::string> Parts;
    bool Folder = false;
    uint64_t Size = 0;
    mode_t Mode = 0644;
};

// Discarding frees the handle and its source without trying to write changes back.
struct TZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};

using TZip = std::unique_ptr<zip_t, TZipCloser>;

TZip OpenArchive(std::span<const uint8_t> archive, std::string& error) {
    zip_error_t zerr;
    zip_error_init(&zerr);
    zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &zerr);
    if (!source) {
        error = "the archive cannot be read";
        zip_error_fini(&zerr);
        return nullptr;
    }
    // Once this succeeds the handle owns the source; on failure the source still belongs to this
    // function, hence the zip_source_free below.
    TZip zip(zip_open_from_source(source, ZIP_RDONLY, &zerr));
    if (!zip) {
        zip_source_free(source);
        // The text belongs to zerr, so it is copied before zip_error_fini releases it.
        error = std::string("damaged archive: ") + zip_error_strerror(&zerr);
    }
    zip_error_fini(&zerr);
    return zip;
}

// Every member checked, before the first is written.
bool ListMembers(zip_t* zip, std::vector<TMember>& members, std::string& error) {
    uint64_t total = 0;
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    if (count < 0 || uint64_t(count) > kMaxArchiveMembers) {
        error = "the archive holds more than " + std::to_string(kMaxArchiveMembers) + " members";
        return false;
    }
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip, zip_uint64_t(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
            !(st.valid & ZIP_STAT_SIZE)) {
            error = "damaged archive member " + std::to_string(i);
            return false;
        }
        TMember m;
        m.Index = zip_uint64_t(i);
        std::string name = st.name;
        // A trailing separator marks a folder and is cut off before the split: "docs/" becomes the
        // folder "docs".
        if (!name.empty() && (name.back() == '/' || name.back() == '\\')) {
            m.Folder = true;
            name.pop_back();
        }
        auto parts = SplitEntryPath(name);
        if (!parts) {
            error = "archive member \"" + std::string(st.name) + "\" leaves its folder";
            return false;
        }
        m.Parts = std::move(*parts);
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(zip, m.Index, 0, &opsys, &attributes) == 0 &&
            opsys == ZIP_OPSYS_UNIX) {
            // Unix archivers keep the st_mode value in the upper 16 bits, so file type and
            // permissions both come from there. Members from other systems keep 0644 and are
            // folders by name only.
            const mode_t mode = mode_t(attributes >> 16);
            if (S_ISLNK(mode)) {
                error = "archive member \"" + std::string(st.name) + "\" is a link";
                return false;
            }
            if (S_ISDIR(mode))
                m.Folder = true;
            // Without permission bits the default 0644 stays. Otherwise the masks drop the set-id
            // and sticky bits and write access for group and others: 04775 becomes 0755.
            if (mode & 0777)
                m.Mode = mode & 0777 & ~mode_t(S_IWGRP | S_IWOTH);
        }
        m.Size = st.size;
        total += m.Size;
        if (total > kMaxArchiveBytes) {
            error = "the archive unpacks to more than allowed";
            return false;
        }
        members.push_back(std::move(m));
    }
    return true;
}

} // namespace

bool CheckArchive(std::span<const uint8_t> archive, std::vector<std::vector<std::string>>& files,
                  std::string& error) {
    TZip zip = OpenArchive(archive, error);
    std::vector<TMember> members;
    if (!zip || !ListMembers(zip.get(), members, error))
        return false;
    // Appends to `files`, which is left untouched when the check fails.
    for (TMember& m : members)
        if (!m.Folder)
            files.push_back(std::move(m.Parts));
    return true;
}

bool ExtractArchive(std::span<const uint8_t> archive, const TTargetFolder& target,
                    std::span<const std::string> folderParts, TArchiveResult& result,
                    std::string& error) {
    TZip zip = OpenArchive(archive, error);
    std::vector<TMember> members;
    if (!zip || !ListMembers(zip.get(), members, error))
        return false;

    for (const TMember& m : members) {
        std::vector<std::string> parts(folderParts.begin(), folderParts.end());
        parts.insert(parts.end(), m.Parts.begin(), m.Parts.end());
        if (m.Folder) {
            // Opening also makes the folder, which is all that is wanted here, so the descriptor
            // is closed at once.
            const int fd = target.OpenSubfolder(parts, result.Folders, error);
            if (fd < 0)
                return false;
            ::close(fd);
            continue;
        }
        zip_file_t* file = zip_fopen_index(zip.get(), m.Index, 0);
        if (!file) {
            error = "archive member \"" + parts.back() + "\" cannot be read";
            return false;
        }
        std::vector<uint8_t> data;
        try {
            data.resize(m.Size);
        } catch (const std::bad_alloc&) {
            zip_fclose(file);
            error = "archive member \"" + parts.back() + "\" does not fit in memory";
            return false;
        }
        // Asks for the declared size, the one ListMembers counted against the limit. An empty
        // member skips this read, as data.data() may be null then.
        const zip_int64_t got = m.Size ? zip_fread(file, data.data(), m.Size) : 0;
        uint8_t extra = 0;
        const bool longer = zip_fread(file, &extra, 1) > 0; // more than its header said
        zip_fclose(file);
        if (got < 0 || uint64_t(got) != m.Size || longer) {
            error = "archive member \"" + parts.back() + "\" is damaged";
            return false;
        }
        if (!target.PutFile(parts, data, m.Mode, std::nullopt, result.Folders, error))
            return false;
        // Listed only once PutFile has succeeded, so after a later failure `result` still names
        // the files that were finished.
        result.Files.push_back(target.PathOf(parts));
    }
    return true;
}

} // namespace skv::setup
