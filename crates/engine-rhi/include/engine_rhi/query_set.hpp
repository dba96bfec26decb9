#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine_rhi/handle.hpp"

namespace engine_rhi {

enum class QueryType : std::uint8_t { Timestamp, Occlusion };

struct QuerySetDescriptor {
    std::string label{};
    QueryType type = QueryType::Timestamp;
    std::uint32_t count = 0;
};

// Timestamps resolve to u64 ticks; multiply by Queue::get_timestamp_period()
// for nanoseconds. A query that was never written resolves to 0.
class QuerySet : public Handle<detail::QuerySetImpl> {
public:
    using Handle::Handle;
    bool is_valid() const;
    std::string_view label() const;
    QueryType type() const;
    std::uint32_t count() const;
};

}  // namespace engine_rhi
