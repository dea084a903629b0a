// Shared by the statistics tests: a count manager over fake counters with a statistics store on
// real SQLite files in a private folder, and direct reads and writes of those files.
#pragma once

#include "program/stats/StatEngine.h"
#include "program/stats/StatFiles.h"
#include "tests/program/engine/EngineFixture.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace skv::test {

// The local zone for one test, as the user's desktop would set it.
class TZoneForTest {
public:
    explicit TZoneForTest(const char* zone) {
        if (const char* old = ::getenv("TZ"))
            FOld = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~TZoneForTest() {
        if (FOld)
            ::setenv("TZ", FOld->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> FOld;
};

struct TRawRow {
    double DropTime = 0;
    int64_t Period = 0;
    int64_t BytesIn = 0;
    int64_t BytesOut = 0;
    int64_t PacketsIn = 0;
    int64_t PacketsOut = 0;
};

// The rows of a table file in order of drop time, read without the store; empty when the
// file cannot be read.
inline std::vector<TRawRow> RawRows(const std::filesystem::path& file) {
    std::vector<TRawRow> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        const std::string sql = "select drop_time, period, bytes_in, bytes_out, packets_in, "
                                "packets_out from " +
                                file.stem().string() + " order by drop_time";
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW)
                rows.push_back({sqlite3_column_double(st, 0), sqlite3_column_int64(st, 1),
                                sqlite3_column_int64(st, 2), sqlite3_column_int64(st, 3),
                                sqlite3_column_int64(st, 4), sqlite3_column_int64(st, 5)});
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return rows;
}

inline bool RawInsert(const std::filesystem::path& file, const TRawRow& r) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    sqlite3_busy_timeout(db, 5000); // a reader on another thread may hold the file a moment
    sqlite3_stmt* st = nullptr;
    const std::string sql = "insert into " + file.stem().string() + " values (?, ?, ?, ?, ?, ?)";
    ok = ok && sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_bind_double(st, 1, r.DropTime);
        sqlite3_bind_int64(st, 2, r.Period);
        sqlite3_bind_int64(st, 3, r.BytesIn);
        sqlite3_bind_int64(st, 4, r.BytesOut);
        sqlite3_bind_int64(st, 5, r.PacketsIn);
        sqlite3_bind_int64(st, 6, r.PacketsOut);
        ok = sqlite3_step(st) == SQLITE_DONE;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return ok;
}

// Many rows in one transaction.
inline bool RawInsertAll(const std::filesystem::path& file, const std::vector<TRawRow>& rows) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
              sqlite3_exec(db, "begin", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt* st = nullptr;
    const std::string sql = "insert into " + file.stem().string() + " values (?, ?, ?, ?, ?, ?)";
    ok = ok && sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK;
    for (size_t i = 0; ok && i < rows.size(); ++i) {
        const TRawRow& r = rows[i];
        sqlite3_bind_double(st, 1, r.DropTime);
        sqlite3_bind_int64(st, 2, r.Period);
        sqlite3_bind_int64(st, 3, r.BytesIn);
        sqlite3_bind_int64(st, 4, r.BytesOut);
        sqlite3_bind_int64(st, 5, r.PacketsIn);
        sqlite3_bind_int64(st, 6, r.PacketsOut);
        ok = sqlite3_step(st) == SQLITE_DONE && sqlite3_reset(st) == SQLITE_OK;
    }
    sqlite3_finalize(st);
    ok = ok && sqlite3_exec(db, "commit", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

inline void WriteFile(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

inline std::string ReadFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class TStatTest : public TEngineTest {
protected:
    void SetUp() override {
        TEngineTest::SetUp();
        Folder = Dir / "stats";
        DataRec().StatPath = QString::fromStdString(Folder.string()) + QLatin1Char('/');
        DataRec().StatPeriod = 25;
        Source.AddRow(2, "eth0");
    }
    void TearDown() override {
        if (Manager)
            Manager->SetStatistics(nullptr);
        Store.reset();
        TEngineTest::TearDown();
    }

    // The store over the count manager, as start-up creates it.
    TStatEngine& OpenStore() {
        Store = std::make_unique<TStatEngine>(Manager.get());
        Manager->SetStatistics(Store.get());
        return *Store;
    }
    std::filesystem::path Table(int64_t id) const { return StatTableFile(Folder, id); }

    // Ticks of the count manager with the wall clock moving along.
    void Run(int ticks) {
        for (int i = 0; i < ticks; ++i) {
            Time.Advance(std::chrono::milliseconds(200));
            Manager->Timer();
        }
    }

    std::filesystem::path Folder;
    std::unique_ptr<TStatEngine> Store;
};

} // namespace skv::test
