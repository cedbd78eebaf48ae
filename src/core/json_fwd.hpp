// The JSON type by name only, for headers: declaring functions that take or return it needs no
// more, and keeps all of nlohmann out of every file that includes such a header. The .cpp files
// that build, read or copy JSON values include "core/json.hpp".
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace core {

// JSON that keeps the insertion order of object keys.
using Json = nlohmann::ordered_json;

}  // namespace core
