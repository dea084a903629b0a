// The steps of an installation or removal and their undoing: each step that changes the file
// system registers how to put back what was there, and a failure later on puts it all back
// in reverse order. Replaced and removed files stay aside (as "<name>.tarnbind-old") until
// the whole change is committed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace skv::install {

class Transaction {
public:
    Transaction() = default;
    ~Transaction(); // rolls back whatever was not committed
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void OnUndo(std::function<void()> undo);
    void OnCommit(std::function<void()> done);
    void Commit();
    void Rollback();

private:
    std::vector<std::function<void()>> undo_;
    std::vector<std::function<void()>> commit_;
};

// Each step answers false with a message in error. `changed` tells whether it did anything.

// Creates the missing folders of the path (mode as given, before the umask).
bool MakeFolders(Transaction& tx, const std::filesystem::path& folder, mode_t mode,
                 std::string& error);
// Remembers a file (or link) as it is now, or that it is absent, to be restored on rollback.
bool KeepForUndo(Transaction& tx, const std::filesystem::path& file, std::string& error);
// Puts the content there with the mode, atomically; an identical file is left alone.
bool PutFile(Transaction& tx, const std::filesystem::path& file, std::string_view content,
             mode_t mode, bool& changed, std::string& error);
// Makes `link` a symbolic link to target; a link that already points there is left alone.
bool PutLink(Transaction& tx, const std::filesystem::path& link,
             const std::filesystem::path& target, bool& changed, std::string& error);
// Removes a file or link (never a folder); a missing one is no error.
bool RemoveEntry(Transaction& tx, const std::filesystem::path& path, bool& changed,
                 std::string& error);
// Changes a file's owner without following links, restored on rollback.
bool ChangeOwner(Transaction& tx, const std::filesystem::path& path, uid_t uid, gid_t gid,
                 std::string& error);

} // namespace skv::install
