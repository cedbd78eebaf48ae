// Layout of the generated asset table (written at build time by frontend/tools/embed_assets).
#pragma once

#include <cstddef>

namespace app::asset_data {

struct Blob {
    const unsigned char* data;  // Brotli-compressed
    std::size_t size;
    std::size_t raw_size;
};

struct Entry {
    const char* key;  // absolute path from the front-end root, e.g. "/index.html"
    std::size_t blob;
    const char* mime;
};

struct PlainText {
    const char* key;
    const char* data;
    std::size_t size;
};

extern const Blob blobs[];
extern const std::size_t blob_count;
extern const Entry entries[];  // sorted by key
extern const std::size_t entry_count;
extern const PlainText plain_texts[];
extern const std::size_t plain_text_count;

}  // namespace app::asset_data
