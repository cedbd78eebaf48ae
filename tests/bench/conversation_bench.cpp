// conversation_bench backup <codex_home> <backup_dir>   writes one backup archive
// conversation_bench merge <target.sqlite> <backup.sqlite>   merges the second into the first
// conversation_bench usage <codex_home> <thread_id>   prints the thread's context usage
#include <cstdio>
#include <cstring>
#include <string>

#include "codex/conversation_archive.hpp"
#include "codex/conversation_restore.hpp"
#include "codex/thread_data.hpp"
#include "core/files.hpp"
#include "core/json.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s backup <codex_home> <backup_dir> | merge <target> <backup> | usage <codex_home> <thread_id>\n", argv[0]);
        return 64;
    }
    if (std::strcmp(argv[1], "backup") == 0) {
        auto made = codex::create_backup_archive(argv[2], argv[3], codex::kBackupArchivePrefix);
        if (!made) {
            std::fprintf(stderr, "%s\n", made.error().c_str());
            return 1;
        }
        std::printf("%s\n", made->to_json().dump().c_str());
        return 0;
    }
    if (std::strcmp(argv[1], "usage") == 0) {
        std::printf("%s\n", codex::thread_context_usage(argv[2], argv[3]).dump().c_str());
        return 0;
    }
    if (std::strcmp(argv[1], "merge") == 0) {
        auto bytes = core::read_file(argv[3]);
        if (!bytes) {
            std::fprintf(stderr, "cannot read %s\n", argv[3]);
            return 1;
        }
        auto merged = codex::merge_conversation_database(argv[2], *bytes);
        if (!merged) {
            std::fprintf(stderr, "%s\n", merged.error().c_str());
            return 1;
        }
        std::printf("%llu\n", static_cast<unsigned long long>(*merged));
        return 0;
    }
    return 64;
}
