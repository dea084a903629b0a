// skv-pack: makes the self-installing program file. A copy of the program is followed by a
// package of the given files (each compressed on its own) and the trailer that points to it.
//
//   skv-pack --program PATH --out FILE [--file SOURCE=NAME]... [--archive FOLDER=NAME.iuz]...
//
// --file stores one file under NAME (a path relative to the installation folder); --archive
// stores a ZIP archive of every file below FOLDER, unpacked by setup into NAME's folder.
#include "setup/Package.h"

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace skv::setup;

namespace {

// No value means that the file could not be opened; an empty file gives an empty vector, so
// callers can tell the two apart.
std::optional<std::vector<uint8_t>> ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

// A ZIP of every regular file below `folder`, names relative to it, permission bits kept.
std::optional<std::vector<uint8_t>> ZipFolder(const fs::path& folder, std::string& error) {
    if (!fs::is_directory(folder)) {
        error = folder.string() + " is not a folder";
        return std::nullopt;
    }
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file())
            files.push_back(e.path());
    std::sort(files.begin(), files.end()); // the same input makes the same archive
    zip_error_t zerr;
    zip_error_init(&zerr);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &zerr);
    zip_t* zip = buffer ? zip_open_from_source(buffer, ZIP_TRUNCATE, &zerr) : nullptr;
    if (!zip) {
        error = "cannot make an archive";
        return std::nullopt;
    }
    // Closing or discarding the archive releases its reference to the buffer. This extra one keeps
    // the buffer alive so that the finished bytes can be read below.
    zip_source_keep(buffer);
    std::vector<std::vector<uint8_t>> contents; // alive until the archive is closed
    contents.reserve(files.size());
    for (const fs::path& f : files) {
        auto data = ReadFile(f);
        if (!data) {
            error = "cannot read " + f.string();
            zip_discard(zip);
            return std::nullopt;
        }
        contents.push_back(std::move(*data));
        const std::string name = fs::relative(f, folder).generic_string();
        // libzip takes a pointer and makes no copy; the bytes are read when zip_close writes the
        // archive. The final 0 tells it not to free them.
        zip_source_t* src =
            zip_source_buffer(zip, contents.back().data(), contents.back().size(), 0);
        const zip_int64_t idx = zip_file_add(zip, name.c_str(), src, ZIP_FL_ENC_UTF_8);
        // After a failed add the source still belongs to the caller; after a successful one the
        // archive owns it.
        if (idx < 0) {
            zip_source_free(src);
            error = "cannot add " + name;
            zip_discard(zip);
            return std::nullopt;
        }
        const auto perms = fs::status(f).permissions() & fs::perms::mask;
        // The Unix mode goes into the upper 16 bits of the attributes. A regular file with 0755
        // gives 0100755, or 0x81ED, which is stored as 0x81ED0000.
        zip_file_set_external_attributes(zip, zip_uint64_t(idx), 0, ZIP_OPSYS_UNIX,
                                         zip_uint32_t(0100000 | unsigned(perms)) << 16);
        zip_file_set_mtime(zip, zip_uint64_t(idx), 0, 0); // reproducible archives
    }
    if (zip_close(zip) != 0) {
        error = "cannot finish the archive";
        zip_source_free(buffer);
        return std::nullopt;
    }
    std::vector<uint8_t> out;
    zip_stat_t st;
    if (zip_source_stat(buffer, &st) == 0 && zip_source_open(buffer) == 0) {
        out.resize(size_t(st.size));
        // A short read empties `out`, so it ends in the same error below as a failed stat or open.
        if (zip_source_read(buffer, out.data(), out.size()) != zip_int64_t(out.size()))
            out.clear();
        zip_source_close(buffer);
    }
    zip_source_free(buffer);
    if (out.empty()) {
        error = "cannot read the archive back";
        return std::nullopt;
    }
    return out;
}

// Splits at the last '=', so the source may contain one but the name may not: "a=b.txt=help/b.txt"
// gives "a=b.txt" and "help/b.txt". An empty source or name is refused.
bool SplitPair(const std::string& arg, std::string& source, std::string& name) {
    const size_t eq = arg.rfind('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == arg.size())
        return false;
    source = arg.substr(0, eq);
    name = arg.substr(eq + 1);
    return true;
}

int Usage() {
    std::fputs("usage: skv-pack --program PATH --out FILE [--file SOURCE=NAME]... "
               "[--archive FOLDER=NAME.iuz]...\n",
               stderr);
    // Wrong usage exits with 2, while failures during the work exit with 1.
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string program, out, error;
    std::vector<uint8_t> package;
    size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        // Every option takes a value, so one that stands last on the command line is a usage
        // error.
        if (i + 1 >= argc)
            return Usage();
        const std::string value = argv[++i];
        if (opt == "--program") {
            program = value;
        } else if (opt == "--out") {
            out = value;
        } else if (opt == "--file" || opt == "--archive") {
            std::string source, name;
            if (!SplitPair(value, source, name))
                return Usage();
            // Entries are read and appended as their options are met, so the package keeps the
            // order of the command line.
            std::optional<std::vector<uint8_t>> data =
                opt == "--file" ? ReadFile(source) : ZipFolder(source, error);
            if (!data) {
                // ZipFolder fills in `error` and ReadFile does not, so an empty text means that a
                // plain file could not be read.
                std::fprintf(stderr, "skv-pack: %s\n",
                             error.empty() ? ("cannot read " + source).c_str() : error.c_str());
                return 1;
            }
            if (!AppendEntry(package, name, *data)) {
                std::fprintf(stderr, "skv-pack: cannot store %s as \"%s\"\n", source.c_str(),
                             name.c_str());
                return 1;
            }
            ++count;
        } else {
            return Usage();
        }
    }
    if (program.empty() || out.empty())
        return Usage();
    auto file = ReadFile(program);
    if (!file) {
        std::fprintf(stderr, "skv-pack: cannot read %s\n", program.c_str());
        return 1;
    }
    // A program that already has a package is refused, so packing must start from the bare program
    // and not from an earlier output.
    if (FindPackage(*file)) {
        std::fprintf(stderr, "skv-pack: %s already carries a package\n", program.c_str());
        return 1;
    }
    if (file->size() > UINT32_MAX) {
        std::fprintf(stderr, "skv-pack: %s is too large for a package offset\n", program.c_str());
        return 1;
    }
    // Taken before the package is inserted, because the old end of the program is where the
    // package starts. With a 4000-byte program and a 300-byte package, the trailer stores 4000 and
    // begins at 4300.
    const uint32_t offset = uint32_t(file->size());
    file->insert(file->end(), package.begin(), package.end());
    AppendTrailer(*file, offset);
    // The output is built under a temporary name in the same folder and then renamed, so an
    // existing file at `out` stays in place until the new one is written.
    const fs::path temp = out + ".part";
    {
        // The block closes the stream, which flushes it, before the mode is set and the file
        // renamed.
        std::ofstream o(temp, std::ios::binary | std::ios::trunc);
        o.write(reinterpret_cast<const char*>(file->data()), std::streamsize(file->size()));
        if (!o) {
            std::fprintf(stderr, "skv-pack: cannot write %s\n", temp.c_str());
            return 1;
        }
    }
    // Sets mode 0755 whatever the umask is, since a newly created file has no execute bits.
    fs::permissions(temp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::rename(temp, out);
    std::printf("skv-pack: %s: %zu entries, program %u bytes, package %zu bytes\n", out.c_str(),
                count, offset, package.size());
    return 0;
}
