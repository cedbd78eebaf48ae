// conversation_bench idle   does nothing (its peak memory is the floor of the others)
// conversation_bench backup <codex_home> <backup_dir>   writes one backup archive
// conversation_bench restore <codex_home> <backup_dir>   restores the newest backup archive
// conversation_bench merge <target.sqlite> <backup.sqlite>   merges the second into the first
// conversation_bench usage <codex_home> <thread_id>   prints the thread's context usage
#include <cstdio>
#include <cstring>
#include <string>

#include "codex/conversation_archive.hpp"
#include "codex/conversation_restore.hpp"
#include "codex/thread_data.hpp"
#include "core/json.hpp"

int main(int argc, char** argv) {
    // Starts and ends without work: the floor of the driver's memory.
    if (argc == 2 && std::strcmp(argv[1], "idle") == 0) return 0;
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s idle | backup|restore <codex_home> <backup_dir> | merge <target> <backup> | usage <codex_home> <thread_id>\n", argv[0]);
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
    if (std::strcmp(argv[1], "restore") == 0) {
        auto restored = codex::run_conversation_operation(argv[2], argv[3], {});
        if (!restored) {
            std::fprintf(stderr, "%s\n", restored.error().c_str());
            return 1;
        }
        std::printf("%s\n", restored->dump().c_str());
        return 0;
    }
    if (std::strcmp(argv[1], "usage") == 0) {
        std::printf("%s\n", codex::thread_context_usage(argv[2], argv[3]).dump().c_str());
        return 0;
    }
    if (std::strcmp(argv[1], "merge") == 0) {
        auto merged = codex::merge_conversation_database(argv[2], argv[3]);
        if (!merged) {
            std::fprintf(stderr, "%s\n", merged.error().c_str());
            return 1;
        }
        std::printf("%llu\n", static_cast<unsigned long long>(*merged));
        return 0;
    }
    return 64;
}
