/*
 * Adds up what each clean-up removed and traces the total only when it is above zero. The list
 * file's temp goes its own way because its fixed name holds no process id to test.
 */
#include "program/app/StaleFiles.h"

#include "program/diagrams/DiagramList.h"
#include "program/foundation/Settings.h"
#include "program/foundation/Trace.h"
#include "program/platform/Folders.h"
#include "program/platform/Hive.h"

namespace skv {

int RemoveStaleListTemp(const std::filesystem::path& dataFolder) {
    std::error_code ec;
    const std::filesystem::path temp = dataFolder / "SKV.$$$";
    // The error_code forms answer false instead of throwing, so a missing temp or a failed removal
    // counts as 0.
    if (!std::filesystem::is_regular_file(temp, ec))
        return 0;
    if (TDiagramList::FindListFile(dataFolder).empty())
        return 0;
    return std::filesystem::remove(temp, ec) ? 1 : 0;
}

int RemoveStaleTempFiles() {
    const std::filesystem::path data = DataFolder();
    int removed = RemoveDeadTempFiles(HivePath(THiveRoot::CurrentUser));
    removed += RemoveDeadTempFiles(HivePath(THiveRoot::LocalMachine));
    removed += RemoveDeadTempFiles(data / "schemes.dat");
    removed += RemoveDeadTempFiles(PasswordFilePath());
    removed += RemoveStaleListTemp(data);
    if (removed > 0)
        Trace(QStringLiteral("Removed %1 temporary file(s) of ended processes").arg(removed));
    return removed;
}

} // namespace skv
