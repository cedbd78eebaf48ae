/*
 * Checks the asset table compiled into the program against the staged frontend/dist folder in the
 * build tree: every file must be found by its slash-rooted path with the same bytes, the key list
 * must equal the folder's sorted paths, and files with equal bytes must share one stored copy.
 * Further cases check the MIME types, the program version in module pages and the plain-text form
 * of the injected scripts.
 */
#include "app/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "app/config.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

// The staged folder the table was generated from.
std::map<std::string, std::string> staged_files() {
    std::map<std::string, std::string> files;
    fs::path dist = testsupport::binary_path("frontend/dist");
    for (auto& e : fs::recursive_directory_iterator(dist)) {
        if (!e.is_regular_file() || e.path().filename() == ".staged") continue;
        // Keys use forward slashes with a leading one, and the map keeps them sorted, which is the
        // order keys() must return.
        files["/" + fs::relative(e.path(), dist).generic_string()] = testsupport::read_file(e.path());
    }
    return files;
}

TEST(Assets, EveryStagedFileIsEmbeddedByteForByte) {
    auto files = staged_files();
    ASSERT_TRUE(files.count("/index.html"));
    ASSERT_TRUE(files.count("/bridge.js"));
    std::vector<std::string> expected_keys;
    for (auto& [key, bytes] : files) {
        expected_keys.push_back(key);
        auto asset = app::assets::find(key);
        ASSERT_TRUE(asset) << key;
        EXPECT_TRUE(asset->bytes == bytes) << key;
    }
    EXPECT_EQ(app::assets::keys(), expected_keys);
    EXPECT_EQ(app::assets::find("/index.html")->mime, "text/html; charset=utf-8");
    EXPECT_EQ(app::assets::find("/bridge.js")->mime, "text/javascript; charset=utf-8");
    EXPECT_FALSE(app::assets::find("/missing.html"));
    // A path without its leading slash is not found.
    EXPECT_FALSE(app::assets::find("index.html"));
}

TEST(Assets, IdenticalFilesShareOneStoredCopy) {
    auto files = staged_files();
    for (auto& [a, bytes_a] : files)
        for (auto& [b, bytes_b] : files) {
            // Each unordered pair is checked once; storage ids match exactly when the bytes do.
            if (a >= b) continue;
            EXPECT_EQ(app::assets::storage_id(a) == app::assets::storage_id(b), bytes_a == bytes_b) << a << " " << b;
        }
}

TEST(Assets, ModulePagesShowTheProgramsVersion) {
    int pages = 0;
    for (const char* key : {"/codex/index.html", "/zcode/index.html", "/claude/index.html"}) {
        auto page = app::assets::find(key);
        if (!page) continue;  // a build without the module pages
        ++pages;
        EXPECT_NE(page->bytes.find(app::kVersion), std::string::npos) << key;
    }
    if (pages == 0) GTEST_SKIP() << "no module pages in this build";
}

TEST(Assets, InjectedScriptsArePlainTextsEqualToTheirAssets) {
    for (const char* key :
         {"/codex/inject/bridge.js", "/codex/inject/composer-balance.js", "/codex/inject/thread-delete.js"}) {
        SCOPED_TRACE(key);
        auto asset = app::assets::find(key);
        auto text = app::assets::plain_text(key);
        // An injected script has a plain text exactly when it is embedded; a page such as
        // index.html has none.
        ASSERT_EQ(asset.has_value(), text.has_value());
        if (asset) EXPECT_TRUE(std::string(*text) == asset->bytes);
    }
    EXPECT_FALSE(app::assets::plain_text("/index.html"));
}

}  // namespace
