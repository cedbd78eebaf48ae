// Reads TOML text the way a strict reader does (Python's tomllib), so tests see what Codex sees.
// A table of texts is read by one Python process (read_toml_strictly_all).
#pragma once

#include <string>
#include <vector>

#include "core/json.hpp"
#include "test_support.hpp"

namespace codex_test {

struct StrictToml {
    bool ok = false;
    core::Json doc;     // the document as JSON when ok
    std::string error;  // the reader's complaint otherwise
};

inline std::vector<StrictToml> read_toml_strictly_all(const std::vector<std::string>& texts) {
    testsupport::TempDir dir;
    std::vector<std::string> argv = {testsupport::python3(), "-c",
                                     "import sys, json, tomllib\n"
                                     "out = []\n"
                                     "for name in sys.argv[1:]:\n"
                                     "    try:\n"
                                     "        with open(name, 'rb') as f:\n"
                                     "            out.append({'doc': tomllib.load(f)})\n"
                                     "    except Exception as e:\n"
                                     "        out.append({'error': '%s: %s' % (type(e).__name__, e)})\n"
                                     "print(json.dumps(out, ensure_ascii=False))\n"};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto path = dir / (std::to_string(i) + ".toml");
        testsupport::write_file(path, texts[i]);
        argv.push_back(path.string());
    }
    std::vector<StrictToml> out(texts.size());
    auto r = testsupport::run(argv);
    const core::Json all = r.status == 0 ? core::Json::parse(r.out, nullptr, false) : core::Json();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (!all.is_array() || all.size() != texts.size()) {
            out[i].error = "reader failed: " + r.err + r.out;
        } else if (all[i].contains("doc")) {
            out[i].ok = true;
            out[i].doc = all[i]["doc"];
        } else {
            out[i].error = all[i]["error"].get<std::string>();
        }
    }
    return out;
}

inline StrictToml read_toml_strictly(const std::string& text) { return read_toml_strictly_all({text}).front(); }

}  // namespace codex_test
