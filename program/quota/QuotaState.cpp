#include "program/quota/QuotaState.h"

#include "program/platform/Folders.h"

#include <QFile>
#include <QSaveFile>
#include <QStringList>

#include <algorithm>

namespace skv {

namespace {

// The file: this header line, then one line per diagram:
//
// | field | meaning                                              |
// |-------|------------------------------------------------------|
// | 1     | diagram identifier, decimal                          |
// | 2     | period start, seconds since the epoch (UTC), decimal |
// | 3     | levels given, per cent, "," between them; may be "-" |
//
// Fields are separated by one space. Lines that do not read are skipped.
const char* const kHeader = "Skyvane quota warnings 1";

} // namespace

TQuotaStateFile::TQuotaStateFile(std::filesystem::path file) : FFile(std::move(file)) {
    QFile in(QString::fromStdString(FFile.string()));
    if (!in.open(QIODevice::ReadOnly | QIODevice::Text))
        return;
    if (in.readLine().trimmed() != kHeader)
        return;
    while (!in.atEnd()) {
        const QStringList f =
            QString::fromUtf8(in.readLine()).trimmed().split(u' ', Qt::SkipEmptyParts);
        if (f.size() != 3)
            continue;
        bool idOk = false;
        bool startOk = false;
        const int id = f[0].toInt(&idOk);
        TQuotaMark mark;
        mark.PeriodStart = f[1].toLongLong(&startOk);
        if (!idOk || !startOk)
            continue;
        bool levelsOk = true;
        if (f[2] != u"-") {
            for (const QString& item : f[2].split(u',')) {
                bool ok = false;
                const int level = item.toInt(&ok);
                levelsOk = levelsOk && ok && level > 0;
                mark.Warned.push_back(level);
            }
        }
        if (!levelsOk)
            continue;
        std::sort(mark.Warned.begin(), mark.Warned.end());
        FMarks[id] = std::move(mark);
    }
}

TQuotaMark TQuotaStateFile::Mark(int32_t diagramId) const {
    const auto it = FMarks.find(diagramId);
    return it == FMarks.end() ? TQuotaMark{} : it->second;
}

bool TQuotaStateFile::SetMark(int32_t diagramId, const TQuotaMark& mark) {
    FMarks[diagramId] = mark;
    return Write();
}

bool TQuotaStateFile::Forget(int32_t diagramId) {
    return FMarks.erase(diagramId) == 0 || Write();
}

bool TQuotaStateFile::Write() const {
    if (FFile.empty())
        return false;
    std::error_code ec;
    std::filesystem::create_directories(FFile.parent_path(), ec);
    QByteArray text = QByteArray(kHeader) + '\n';
    for (const auto& [id, mark] : FMarks) {
        QStringList levels;
        for (int level : mark.Warned)
            levels << QString::number(level);
        text += QByteArray::number(id) + ' ' + QByteArray::number(qint64(mark.PeriodStart)) + ' ' +
                (levels.isEmpty() ? QByteArray("-") : levels.join(u',').toUtf8()) + '\n';
    }
    // Written aside, synced and renamed over the old file: a crash leaves one or the other.
    QSaveFile out(QString::fromStdString(FFile.string()));
    if (!out.open(QIODevice::WriteOnly))
        return false;
    return out.write(text) == text.size() && out.commit();
}

std::filesystem::path DefaultQuotaStateFile() {
    return DataFolder() / "quota-warnings.txt";
}

} // namespace skv
