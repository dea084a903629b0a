// Building packages and ZIP archives for the setup tests.
#pragma once

#include "setup/Package.h"

#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace skv::setup::test {

struct TMemberSpec {
    std::string Name;
    std::string Content;
    uint32_t UnixMode = 0; // 0: no Unix attributes
};

// A ZIP archive built by libzip with the given members.
inline std::vector<uint8_t> MakeZip(const std::vector<TMemberSpec>& members) {
    char tmpl[] = "/tmp/skv-zip-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    ::close(fd);
    int err = 0;
    zip_t* z = zip_open(tmpl, ZIP_TRUNCATE, &err);
    for (const auto& m : members) {
        zip_int64_t idx;
        if (!m.Name.empty() && m.Name.back() == '/') {
            idx = zip_dir_add(z, m.Name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* s = zip_source_buffer(z, m.Content.data(), m.Content.size(), 0);
            idx = zip_file_add(z, m.Name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        }
        if (m.UnixMode)
            zip_file_set_external_attributes(z, zip_uint64_t(idx), 0, ZIP_OPSYS_UNIX,
                                             zip_uint32_t(m.UnixMode) << 16);
    }
    zip_close(z);
    std::ifstream in(tmpl, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(tmpl);
    return bytes;
}

struct TEntrySpec {
    std::string Path;
    std::vector<uint8_t> Data;
};

// A package of the entries, written without the path check so that hostile ones can be made.
inline std::vector<uint8_t> MakePackage(const std::vector<TEntrySpec>& entries) {
    std::vector<uint8_t> pkg;
    for (const auto& e : entries) {
        if (AppendEntry(pkg, e.Path, e.Data))
            continue;
        // A path the writer refuses: store it raw with a valid stream.
        std::vector<uint8_t> scratch;
        AppendEntry(scratch, "x", e.Data);
        scratch[0] = uint8_t(std::min<size_t>(e.Path.size(), kMaxEntryName));
        std::fill(scratch.begin() + 1, scratch.begin() + 104, 0);
        std::copy_n(e.Path.begin(), scratch[0], scratch.begin() + 1);
        pkg.insert(pkg.end(), scratch.begin(), scratch.end());
    }
    return pkg;
}

inline std::vector<uint8_t> Bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

inline std::string ReadText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A fresh folder under /tmp, removed with everything in it.
class TScratch {
public:
    TScratch() {
        char tmpl[] = "/tmp/skv-setup-XXXXXX";
        Root = ::mkdtemp(tmpl);
    }
    ~TScratch() {
        std::error_code ec;
        std::filesystem::remove_all(Root, ec);
    }
    std::filesystem::path Root;
};

} // namespace skv::setup::test
