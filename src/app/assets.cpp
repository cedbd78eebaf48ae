#include "app/assets.hpp"

#include <algorithm>
#include <cstring>

#include <brotli/decode.h>

#include "app/asset_table.hpp"

namespace app::assets {
namespace {

const asset_data::Entry* entry(std::string_view key) {
    const auto* begin = asset_data::entries;
    const auto* end = begin + asset_data::entry_count;
    const auto* it = std::lower_bound(begin, end, key, [](const asset_data::Entry& e, std::string_view k) {
        return std::string_view(e.key) < k;
    });
    if (it == end || std::string_view(it->key) != key) return nullptr;
    return it;
}

}  // namespace

std::optional<Asset> find(std::string_view key) {
    const asset_data::Entry* e = entry(key);
    if (!e) return std::nullopt;
    const asset_data::Blob& blob = asset_data::blobs[e->blob];
    Asset asset;
    asset.mime = e->mime;
    asset.bytes.resize(blob.raw_size);
    std::size_t size = blob.raw_size;
    BrotliDecoderResult r = BrotliDecoderDecompress(blob.size, blob.data, &size,
                                                    reinterpret_cast<std::uint8_t*>(asset.bytes.data()));
    if (r != BROTLI_DECODER_RESULT_SUCCESS || size != blob.raw_size) return std::nullopt;
    return asset;
}

std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < asset_data::entry_count; ++i) out.emplace_back(asset_data::entries[i].key);
    return out;
}

std::optional<std::size_t> storage_id(std::string_view key) {
    const asset_data::Entry* e = entry(key);
    if (!e) return std::nullopt;
    return e->blob;
}

std::optional<std::string_view> plain_text(std::string_view key) {
    for (std::size_t i = 0; i < asset_data::plain_text_count; ++i)
        if (key == asset_data::plain_texts[i].key)
            return std::string_view(asset_data::plain_texts[i].data, asset_data::plain_texts[i].size);
    return std::nullopt;
}

}  // namespace app::assets
