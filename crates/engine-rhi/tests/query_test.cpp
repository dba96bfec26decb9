// Timestamp queries across command buffers: a resolve reports only what its
// own command buffer measured.
#include <array>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "engine_rhi/testing/gpu_fixture.hpp"

using namespace engine_rhi;
using rhi_test::GpuTest;

namespace {

// Indices of the two timestamps one render pass writes; an empty optional means the pass records
// nothing at that end, so a pass can write only its beginning, only its end, or neither.
struct TimedPass {
    std::optional<std::uint32_t> begin, end;
};

}  // namespace

TEST_F(GpuTest, QueriesNotWrittenByTheResolvingCommandBufferReadZero) {
    // Four slots resolve to four consecutive 64-bit values, so the 32-byte buffer holds exactly
    // queries 0 to 3; CopySrc lets read_buffer copy it out.
    QuerySet qs = device().create_query_set({.label = "frame-timestamps", .type = QueryType::Timestamp, .count = 4});
    Buffer resolve = device().create_buffer(
        {.label = "timestamps-resolve", .size = 32, .usage = BufferUsages::QueryResolve | BufferUsages::CopySrc});
    // Each pass renders into this 16 x 16 target; its contents are never checked.
    Texture target = make_target(16, 16);

    // One command buffer per step, each resolving all four queries.
    struct Step {
        const char* what;
        std::vector<TimedPass> passes;
        // written[i] must agree with passes: for example {0, nullopt} and {nullopt, 3} mark only
        // queries 0 and 3 as written.
        std::array<bool, 4> written;
    } steps[] = {
        {"all four written", {{0, 1}, {2, 3}}, {true, true, true, true}},
        {"only the scene pair written", {{2, 3}}, {false, false, true, true}},
        {"begin-only and end-only passes", {{0, std::nullopt}, {std::nullopt, 3}}, {true, false, false, true}},
        {"nothing written", {}, {false, false, false, false}},
        {"all four again", {{0, 1}, {2, 3}}, {true, true, true, true}},
    };
    // Steps run in order and each one is read back before the next is recorded, so any fresh
    // timestamp must be at least as large as every earlier one.
    std::uint64_t latest = 0;  // the largest timestamp of the steps so far
    for (const auto& step : steps) {
        // Labels each failure with the step it came from.
        SCOPED_TRACE(step.what);
        auto enc = device().create_command_encoder({.label = "timed-frame"});
        for (const auto& p : step.passes) {
            auto pass = enc.begin_render_pass({
                .label = "timed-pass",
                .color_attachments = {RenderPassColorAttachment{.view = target.create_view()}},
                .timestamp_writes = RenderPassTimestampWrites{
                    .query_set = qs, .beginning_of_pass_write_index = p.begin, .end_of_pass_write_index = p.end},
            });
            pass.end();
        }
        // All four slots are resolved whatever the passes wrote, so unwritten slots are read too;
        // in the second step, slots 0 and 1 still hold the first step's values on the GPU but must
        // come back as zero.
        enc.resolve_query_set(qs, 0, 4, resolve, 0);
        submit(enc);
        // Reads the resolve buffer back after the submit, for this step alone.
        auto bytes = read_buffer(resolve);
        ASSERT_EQ(bytes.size(), 32u);
        std::array<std::uint64_t, 4> t;
        // Reinterprets the 32 bytes as four host-order 64-bit values; memcpy avoids aliasing the
        // byte vector as integers.
        std::memcpy(t.data(), bytes.data(), 32);
        // Only this step's written queries count, so a step that writes nothing, like the fourth,
        // leaves latest unchanged for the fifth.
        std::uint64_t step_max = 0;
        for (int i = 0; i < 4; ++i) {
            if (step.written[i]) {
                // A fresh measurement, taken after everything resolved before.
                EXPECT_GE(t[i], latest) << "query " << i;
                // Zero marks an unwritten query, so a real measurement must be nonzero or the two
                // cases could not be told apart.
                EXPECT_GT(t[i], 0u) << "query " << i;
                step_max = std::max(step_max, t[i]);
            } else {
                EXPECT_EQ(t[i], 0u) << "query " << i << " was not written by this command buffer";
            }
        }
        // Raises the bound for later steps; at the end it holds the largest timestamp seen in any
        // step.
        latest = std::max(latest, step_max);
    }
    // Covers every step, including the passes that write only one end.
    EXPECT_TRUE(errors().empty());
}

// The writes and the resolve sit in two command buffers, so the resolve must report zero even
// though the writes execute first on the queue.
TEST_F(GpuTest, QueriesWrittenInAnotherCommandBufferReadZero) {
    QuerySet qs = device().create_query_set({.label = "frame-timestamps", .type = QueryType::Timestamp, .count = 2});
    Buffer resolve = device().create_buffer(
        {.label = "timestamps-resolve", .size = 16, .usage = BufferUsages::QueryResolve | BufferUsages::CopySrc});
    Texture target = make_target(16, 16);
    auto passes = device().create_command_encoder({.label = "passes"});
    passes.begin_render_pass({
                                 .label = "timed-pass",
                                 .color_attachments = {RenderPassColorAttachment{.view = target.create_view()}},
                                 .timestamp_writes = RenderPassTimestampWrites{.query_set = qs,
                                                                               .beginning_of_pass_write_index = 0,
                                                                               .end_of_pass_write_index = 1},
                             })
        .end();
    // Recorded while the passes' encoder is still open, submitted after it.
    auto later = device().create_command_encoder({.label = "resolve"});
    // This resolve is recorded before the passes' encoder is submitted.
    later.resolve_query_set(qs, 0, 2, resolve, 0);
    // Submission order puts the writes ahead of the resolve on the queue.
    submit(passes);
    submit(later);
    auto bytes = read_buffer(resolve);
    ASSERT_EQ(bytes.size(), 16u);
    std::uint64_t t[2];
    std::memcpy(t, bytes.data(), 16);
    // Both slots were written, by the earlier command buffer, yet read zero.
    EXPECT_EQ(t[0], 0u);
    EXPECT_EQ(t[1], 0u);
    EXPECT_TRUE(errors().empty());
}

// Begin and end writes of one pass must use different indices; here both use index 1.
TEST_F(GpuTest, OneIndexForBothTimestampsOfAPassIsRejected) {
    QuerySet qs = device().create_query_set({.label = "frame-timestamps", .type = QueryType::Timestamp, .count = 2});
    Texture target = make_target(16, 16);
    auto enc = device().create_command_encoder({.label = "same-index"});
    auto pass = enc.begin_render_pass({
        .label = "same-index-pass",
        .color_attachments = {RenderPassColorAttachment{.view = target.create_view()}},
        .timestamp_writes = RenderPassTimestampWrites{
            .query_set = qs, .beginning_of_pass_write_index = 1, .end_of_pass_write_index = 1},
    });
    pass.end();
    submit(enc);
    // The error is reported under the pass's label.
    EXPECT_TRUE(has_error("same-index-pass")) << "the pass must be refused";
    // The message names the index the two writes share.
    EXPECT_TRUE(has_error("share index 1"));
    // Clears the errors this test expected to find.
    clear_errors();
}
