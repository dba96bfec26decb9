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
// for nanoseconds. A resolve reports the queries written earlier by the same
// command encoder; every other query resolves to 0, also one written by an
// earlier command buffer.
class QuerySet : public Handle<detail::QuerySetImpl> {
public:
    using Handle::Handle;
    bool is_valid() const;
    std::string_view label() const;
    QueryType type() const;
    std::uint32_t count() const;
};

}  // namespace engine_rhi
