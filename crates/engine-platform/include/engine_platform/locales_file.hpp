#pragma once

#include <string_view>

#include "engine_core/i18n.hpp"

namespace engine_platform {

// Reads plugins/locales.json text: languages mapped to keys mapped to texts.
// Never fails; invalid text logs one error and gives an empty table.
engine_core::i18n::Locales load_locales_json(std::string_view text);

}  // namespace engine_platform
