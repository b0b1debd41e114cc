/*
 * Checks the store's retention rules through its public calls: replacement of static entries,
 * trimming of temporal rows, the one-time warning and batch ownership. The helpers build rows
 * identified by a sequence number, wrap them in a batch and read back the numbers that survived.
 */
#include "viz/store.hpp"

#include <gtest/gtest.h>

#include "viz/archetypes.hpp"
#include "viz/wire.hpp"

namespace ovix::viz {
namespace {

Row temporal(std::int64_t seq, std::size_t floats = 100) {
  Row r;
  r.path = "a";
  r.times = {{"seq", TimelineKind::Sequence, seq}};
  r.components.push_back(make_component<float>("v", 1, std::vector<float>(floats, 1.0f)));
  return r;
}

std::shared_ptr<const Batch> batch(std::vector<Row> rows) {
  auto b = std::make_shared<Batch>();
  b->rows = std::move(rows);
  return b;
}

std::vector<std::int64_t> seqs(const Store& s) {
  std::vector<std::int64_t> out;
  for (const Row* r : s.temporal_rows()) out.push_back(r->times[0].value);
  return out;
}

TEST(Store, StaticEntriesAreKeptPerPathAndComponentTheLatestWinning) {
  Store s(1 << 20);
  Row first{"mesh", true, {}, {make_text("Asset3D:media_type", "model/stl"), make_bool("x", true)}};
  Row second{"mesh", true, {}, {make_text("Asset3D:media_type", "model/obj")}};
  Row other{"other", true, {}, {make_text("Asset3D:media_type", "model/stl")}};
  // The second batch replaces only the media type of mesh, in slot 0; x stays in slot 1, and the
  // byte total must no longer count the old value.
  s.add(batch({first, other}));
  s.add(batch({second}));
  const auto rows = s.static_rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]->path, "mesh");
  EXPECT_EQ(rows[0]->components[0].texts[0], "model/obj");
  EXPECT_EQ(rows[1]->components[0].name, "x");
  EXPECT_EQ(rows[2]->path, "other");
  EXPECT_EQ(s.static_bytes(),
            wire::row_size(*rows[0]) + wire::row_size(*rows[1]) + wire::row_size(*rows[2]));
}

TEST(Store, OldestTemporalRowsGoFirstToStayWithinTheBudget) {
  const std::size_t row = wire::row_size(temporal(0));
  // Room for ten rows, not eleven: the third batch makes 12 and drops 0 and 1, the fourth makes 14
  // and drops 2 to 5.
  Store s(10 * row + row / 2);
  for (int b = 0; b < 4; ++b) {
    std::vector<Row> rows;
    for (int i = 0; i < 4; ++i) rows.push_back(temporal(b * 4 + i));
    s.add(batch(std::move(rows)));
  }
  EXPECT_EQ(seqs(s), (std::vector<std::int64_t>{6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  EXPECT_LE(s.bytes(), s.budget());
  EXPECT_EQ(s.temporal_rows_dropped(), 6u);
}

TEST(Store, StaticContentOverTheBudgetIsKeptAndReportedOnce) {
  Store s(64);
  Row big{"mesh",
          true,
          {},
          {make_component<std::uint8_t>("Asset3D:blob", 1, std::vector<std::uint8_t>(500))}};
  const auto r1 = s.add(batch({big, temporal(1)}));
  EXPECT_TRUE(r1.static_over_budget);
  EXPECT_EQ(r1.temporal_rows_dropped, 1u);
  // Replacing the blob leaves the static total above 64, yet the flag stays false because it was
  // already raised once.
  const auto r2 = s.add(batch({big}));
  EXPECT_FALSE(r2.static_over_budget);
  ASSERT_EQ(s.static_rows().size(), 1u);
  EXPECT_EQ(s.static_rows()[0]->components[0].data.size(), 500u);
  EXPECT_EQ(s.temporal_count(), 0u);
}

TEST(Store, KeepsRowsAliveAfterTheSenderLetsGo) {
  Store s(1 << 20);
  {
    auto b = batch({temporal(42)});
    // Once b leaves its scope, the store's shared pointer alone keeps alive the row that
    // temporal_rows points to.
    s.add(b);
  }
  ASSERT_EQ(s.temporal_count(), 1u);
  EXPECT_EQ(s.temporal_rows()[0]->components[0].count(), 100u);
}

}  // namespace
}  // namespace ovix::viz
