// The capability records a sharing process sends, under arbitrary bytes: the full response
// (JSON), node-type and node pages in both encodings, and the bridge's page builder fed with a
// snapshot. Each must give a record or an error, never crash; what is read keeps its limits,
// and a response written back reads as the same record.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "client/zenoh/bridge_pages.hpp"
#include "client/zenoh/capability_records.hpp"

using namespace ovix::client::zenoh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t which = data[0] % 6;
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  const std::string text(reinterpret_cast<const char*>(body.data()), body.size());
  switch (which) {
    case 0: {
      auto read = read_capability_response(text);
      if (!read) break;
      auto again = read_capability_response(write_capability_response(*read));
      if (!again || !(*again == *read)) std::abort();
      break;
    }
    case 1:
    case 2: {
      auto page = read_node_type_page(body, which == 1 ? kPageEncodingJson : kPageEncodingCompact);
      if (!page) break;
      for (const auto& t : page->node_types) {
        for (const auto& r : t.resources) {
          if (r.priority > 4) std::abort();
          if (which == 2 && r.path.size() > 32) std::abort();
        }
      }
      break;
    }
    case 3:
    case 4: {
      auto page = read_node_page(body, which == 3 ? kPageEncodingJson : kPageEncodingCompact);
      if (page && which == 4 && page->nodes.size() > 16) std::abort();
      break;
    }
    default: {
      auto pages = build_bridge_capability_pages(text);
      if (pages && pages->full != text) std::abort();
      break;
    }
  }
  return 0;
}
