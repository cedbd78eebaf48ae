// Walking a folder tree without collecting it first and without following symbolic links.
#pragma once

#include <filesystem>
#include <system_error>
#include <vector>

namespace core {

// Calls `visit` with every regular file anywhere below `root` (symbolic links are not
// followed), depth first in the order the file system lists each folder, without collecting
// the tree first: folders may hold many thousands of files. One folder is open per level of
// depth. A folder that cannot be opened, or that fails part-way, is passed over; the rest of the
// tree is still walked. A missing root gives nothing.
template <class Visit>
void for_each_regular_file(const std::filesystem::path& root, Visit&& visit) {
    namespace fs = std::filesystem;
    std::vector<fs::directory_iterator> open;  // one open folder per level
    std::error_code ec;
    fs::directory_iterator first(root, ec);
    if (ec) return;
    open.push_back(std::move(first));
    while (!open.empty()) {
        if (open.back() == fs::directory_iterator()) {
            open.pop_back();
            continue;
        }
        fs::path folder;
        {
            // The type the folder listing gives, so an entry costs no look-up of its own (one only
            // where the file system does not say); a link is neither a file nor a folder here.
            const fs::directory_entry& entry = *open.back();
            std::error_code type_ec;
            if (!entry.is_symlink(type_ec) && !type_ec) {
                if (entry.is_regular_file(type_ec) && !type_ec) visit(entry.path());
                else if (!type_ec && entry.is_directory(type_ec) && !type_ec) folder = entry.path();
            }
        }
        std::error_code next_ec;
        open.back().increment(next_ec);
        if (next_ec) open.pop_back();
        if (!folder.empty()) {
            std::error_code open_ec;
            fs::directory_iterator sub(folder, open_ec);
            if (!open_ec) open.push_back(std::move(sub));
        }
    }
}

}  // namespace core
