#pragma once

// Fuzz targets log nothing: a log line per input would be most of the time.

#include "engine_core/log.hpp"

namespace qv_fuzz {

inline void quiet_logs() {
    static const bool once = [] {
        engine_core::log::configure(engine_core::log::Filter::parse("off"), engine_core::log::ColorStyle::Never);
        return true;
    }();
    (void)once;
}

}  // namespace qv_fuzz
