/*
 * Turns waiting statistics rows into one checksummed byte string and back. Writing builds the
 * whole image in memory, seals it with a hash and swaps it in through a temporary file. Reading
 * loads the whole file and checks its size, header, count and hash before it takes a single row.
 * No state is kept between calls; the two directions share only the layout constants, so a changed
 * field must change in both.
 */
#include "program/stats/StatCarry.h"

#include "program/stats/StatDatabase.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace skv {

namespace fs = std::filesystem;

namespace {

// Put and Get copy values in the machine's own byte order, which matches the file only on a
// little-endian platform.
static_assert(std::endian::native == std::endian::little, "the side file is little-endian");

constexpr char kMagic[8] = {'S', 'K', 'V', 'C', 'A', 'R', 'R', 'Y'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderSize = 16;
// The fields are stored one after another without padding: 8 + 8 + 4 + 4 + 4 × 8 = 56.
constexpr size_t kRecordSize = 56;
constexpr size_t kTrailerSize = 8;
constexpr uint32_t kToldFlag = 1;
constexpr const char* kFileName = "stat_pending.bin";
constexpr const char* kTempSuffix = ".tmp";

// Takes the size apart from the data so that the reader can hash the body and leave out the
// trailer that holds the expected value.
uint64_t Fnv1a(const std::string& data, size_t size) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < size; ++i) {
        // Without the cast a signed char of 0x80 or more would be sign-extended and change the
        // upper bits of the hash.
        h ^= uint8_t(data[i]);
        h *= 0x100000001b3ull;
    }
    return h;
}

template <typename T> void Put(std::string& out, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

// Does no bounds check: the caller must have compared the size first. The copy also allows offsets
// that are not aligned for T.
template <typename T> T Get(const std::string& in, size_t offset) {
    T value;
    std::memcpy(&value, in.data() + offset, sizeof(T));
    return value;
}

bool ReadWhole(const fs::path& file, std::string& data, bool& missing) {
    missing = false;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // Only an absent file counts as missing; a symbolic link or a refused access ends up as
        // Damaged in ReadCarryFile.
        missing = errno == ENOENT;
        return false;
    }
    struct stat st {};
    // Bounded by the largest file the layout allows, so a foreign file cannot eat the memory.
    constexpr off_t kMaxSize = off_t(kHeaderSize + kRecordSize * kMaxCarried + kTrailerSize);
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxSize;
    if (ok) {
        data.resize(size_t(st.st_size));
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            // Zero means the file became shorter after fstat; the short count then fails the
            // comparison below.
            if (n <= 0)
                break;
            done += size_t(n);
        }
        ok = done == data.size();
    }
    ::close(fd);
    return ok;
}

bool WriteAllFd(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

} // namespace

fs::path StatCarryFile(const fs::path& folder) {
    return folder / kFileName;
}

TCarryRead ReadCarryFile(const fs::path& file, std::vector<TStatCarried>& rows) {
    rows.clear();
    std::string data;
    bool missing = false;
    if (!ReadWhole(file, data, missing))
        return missing ? TCarryRead::Missing : TCarryRead::Damaged;
    // The size test must stay first: it guarantees 24 bytes, so the reads at offsets 0, 8 and 12
    // stay inside the data.
    if (data.size() < kHeaderSize + kTrailerSize || std::memcmp(data.data(), kMagic, 8) != 0 ||
        Get<uint32_t>(data, 8) != kVersion)
        return TCarryRead::Damaged;
    const uint32_t count = Get<uint32_t>(data, 12);
    // The length must match exactly: two records need 16 + 112 + 8 = 136 bytes, and a file of 135
    // or 137 is refused.
    if (count > kMaxCarried || data.size() != kHeaderSize + kRecordSize * count + kTrailerSize)
        return TCarryRead::Damaged;
    const size_t body = data.size() - kTrailerSize;
    if (Get<uint64_t>(data, body) != Fnv1a(data, body))
        return TCarryRead::Damaged;
    rows.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = kHeaderSize + kRecordSize * i;
        TStatCarried r;
        r.Id = Get<int64_t>(data, at);
        r.DropTime = Get<double>(data, at + 8);
        r.Period = Get<int32_t>(data, at + 16);
        r.Told = (Get<uint32_t>(data, at + 20) & kToldFlag) != 0;
        r.BytesIn = Get<int64_t>(data, at + 24);
        r.BytesOut = Get<int64_t>(data, at + 32);
        r.PacketsIn = Get<int64_t>(data, at + 40);
        r.PacketsOut = Get<int64_t>(data, at + 48);
        rows.push_back(r);
    }
    return TCarryRead::Read;
}

bool WriteCarryFile(const fs::path& file, const std::vector<TStatCarried>& rows) {
    // ReadCarryFile refuses a larger count, so such a file could never be read back.
    if (rows.size() > kMaxCarried)
        return false;
    std::string data;
    data.reserve(kHeaderSize + kRecordSize * rows.size() + kTrailerSize);
    data.append(kMagic, 8);
    Put<uint32_t>(data, kVersion);
    Put<uint32_t>(data, uint32_t(rows.size()));
    for (const TStatCarried& r : rows) {
        Put<int64_t>(data, r.Id);
        Put<double>(data, r.DropTime);
        Put<int32_t>(data, r.Period);
        Put<uint32_t>(data, r.Told ? kToldFlag : 0);
        Put<int64_t>(data, r.BytesIn);
        Put<int64_t>(data, r.BytesOut);
        Put<int64_t>(data, r.PacketsIn);
        Put<int64_t>(data, r.PacketsOut);
    }
    Put<uint64_t>(data, Fnv1a(data, data.size()));

    const fs::path temp = fs::path(file.string() + kTempSuffix);
    ::unlink(temp.c_str()); // one a crash left behind is ours
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kStatFileMode);
    if (fd < 0)
        return false;
    // Synced before the rename, so that a crash cannot leave the final name on data that never
    // reached the disk.
    bool ok = WriteAllFd(fd, data) && ::fsync(fd) == 0;
    // close stands first so that the descriptor is released even when the write failed.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), file.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // Syncing the folder makes the rename itself durable. A failure here is not reported, because
    // the new file is already in place.
    const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

} // namespace skv
