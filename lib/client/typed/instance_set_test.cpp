#include "client/typed/instance_set.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace ovix::client {
namespace {

// Whether `visit_typed_instance` calls its function for `id`: one instantiation of the
// dispatch for every id, not one per type of the loop below.
bool dispatched(std::uint16_t id) {
  return visit_typed_instance(id, [](auto) {});
}

TEST(TypedInstanceSet, MembersAndDispatch) {
  // Every type of the table is a member, and dispatched, but the ones that never travel as a
  // topic (the upgrade requests and replies, the subscription record, fault edges, soft-limit
  // hits, the example output).
  const std::set<std::uint16_t> outside = {0x0107, 0x0108, 0x0109, 0x0158, 0x0159, 0x0168, 0x9001};
  struct Listed {
    std::uint16_t id;
    bool member;
  };
  std::vector<Listed> table;
  core::for_each_type(core::SchemaTypes{}, [&](auto tag) {
    using T = typename decltype(tag)::type;
    table.push_back({core::schema_id_of<T>, kInTypedInstanceSet<T>});
  });
  std::set<std::uint16_t> members;
  for (const Listed& t : table) {
    EXPECT_EQ(t.member, !outside.contains(t.id)) << t.id;
    EXPECT_EQ(dispatched(t.id), !outside.contains(t.id)) << t.id;
    if (t.member) members.insert(t.id);
  }
  for (std::uint16_t id : {0x0001, 0x000c, 0x0011, 0x0015, 0x0100, 0x0245, 0x8001, 0x8103}) {
    EXPECT_TRUE(members.count(id)) << id;
  }
  for (std::uint16_t id :
       {0x0000, 0x0107, 0x0108, 0x0109, 0x0158, 0x0159, 0x0168, 0x9001, 0x0200}) {
    EXPECT_FALSE(members.count(id)) << id;
    EXPECT_FALSE(visit_typed_instance(id, [](auto) { FAIL(); }));
  }
  std::uint16_t seen = 0;
  EXPECT_TRUE(visit_typed_instance(
      0x013b, [&](auto tag) { seen = core::schema_id_of<typename decltype(tag)::type>; }));
  EXPECT_EQ(seen, 0x013b);
}

}  // namespace
}  // namespace ovix::client
