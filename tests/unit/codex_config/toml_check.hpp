// Reads TOML text the way a strict reader does (Python's tomllib), so tests see what Codex sees.
#pragma once

#include <string>

#include "core/json.hpp"
#include "test_support.hpp"

namespace codex_test {

struct StrictToml {
    bool ok = false;
    core::Json doc;     // the document as JSON when ok
    std::string error;  // the reader's complaint otherwise
};

inline StrictToml read_toml_strictly(const std::string& text) {
    testsupport::TempDir dir;
    const auto path = dir / "config.toml";
    testsupport::write_file(path, text);
    static const char* script =
        "import sys, json, tomllib\n"
        "with open(sys.argv[1], 'rb') as f:\n"
        "    print(json.dumps(tomllib.load(f), ensure_ascii=False))\n";
    auto r = testsupport::run({"python3", "-c", script, path.string()});
    StrictToml out;
    if (r.status != 0) {
        out.error = r.err;
        return out;
    }
    out.doc = core::Json::parse(r.out, nullptr, false);
    out.ok = !out.doc.is_discarded();
    if (!out.ok) out.error = "unreadable reader output: " + r.out;
    return out;
}

}  // namespace codex_test
