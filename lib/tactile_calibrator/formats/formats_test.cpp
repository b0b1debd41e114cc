/*
 * Exercises the readers and writers of safetensors, npy and npz data. Round trips show that the
 * readers accept what the writers produce, and tables of damaged inputs pin the error text for
 * each broken rule. The ZIP structure table patches header fields of a good archive at recorded
 * offsets, so its expected numbers follow from that archive's layout. Two tests reach outside the
 * process's own buffers: one reads a fixture file, the other has Python load an archive written
 * here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "tactile_calibrator/formats/npy.hpp"
#include "tactile_calibrator/formats/npz.hpp"
#include "tactile_calibrator/formats/safetensors.hpp"
#include "tactile_calibrator/test_support.hpp"

namespace ovix::tactile {
namespace {

namespace st = safetensors;

// Encodes the 8-byte little-endian header length that opens a safetensors file, lowest byte first:
// 1048577 (0x100001) becomes 01 00 10 and five zero bytes.
std::vector<std::uint8_t> le64(std::uint64_t v) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

// A file of the given header text followed by `data_bytes` zero bytes.
std::vector<std::uint8_t> st_file(std::string_view header, std::size_t data_bytes) {
  // The prefix counts the header exactly as given, with no padding added, so the declared length
  // is right and a row's fault lies in the header or the data size.
  std::vector<std::uint8_t> out = le64(header.size());
  out.insert(out.end(), header.begin(), header.end());
  out.resize(out.size() + data_bytes, 0);
  return out;
}

TEST(Safetensors, RoundTripWritesNameOrderPaddedHeaderWithoutMetadata) {
  // Listed as b then a, so that a header in name order differs from one in input order.
  std::vector<st::TensorData> tensors = {
      {"b", st::Dtype::F32, {2}, std::vector<std::uint8_t>(8, 1)},
      {"a", st::Dtype::U8, {3, 1}, {7, 8, 9}},
  };
  const auto bytes = st::serialize(tensors);
  std::uint64_t n = 0;
  // Walks from byte 7 down to byte 0, which rebuilds the little-endian length without depending on
  // the byte order of the host.
  for (int i = 7; i >= 0; --i) n = (n << 8) | bytes[static_cast<std::size_t>(i)];
  EXPECT_EQ(n % 8, 0u);
  const std::string header(bytes.begin() + 8, bytes.begin() + 8 + static_cast<long>(n));
  EXPECT_EQ(header.find("__metadata__"), std::string::npos);
  EXPECT_LT(header.find("\"a\""), header.find("\"b\""));
  // JSON text ends in a brace, so a final space can only be padding. This holds only while the
  // header of these two tensors needs padding to reach a multiple of 8; changing a name or shape
  // may change that.
  EXPECT_EQ(header.back(), ' ');

  auto file = st::File::parse(bytes);
  ASSERT_TRUE(file) << file.error();
  const st::TensorView* a = *file->tensor("a");
  EXPECT_EQ(a->dtype, st::Dtype::U8);
  EXPECT_EQ(a->shape, (std::vector<std::uint64_t>{3, 1}));
  EXPECT_EQ(std::vector<std::uint8_t>(a->data.begin(), a->data.end()),
            (std::vector<std::uint8_t>{7, 8, 9}));
  EXPECT_EQ((*file->tensor("b"))->data.size(), 8u);
  EXPECT_FALSE(file->metadata());
  EXPECT_EQ(file->tensor("c").error(), "tensor not found");
}

TEST(Safetensors, ReadsMetadataAsAStringMap) {
  auto file = st::File::parse(st_file(
      R"({"__metadata__":{"contact_pair_id":"ab","x":"y"},"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})",
      4));
  ASSERT_TRUE(file) << file.error();
  ASSERT_TRUE(file->metadata());
  EXPECT_EQ(file->metadata()->at("contact_pair_id"), "ab");
  // The reserved __metadata__ entry is not counted as a tensor.
  EXPECT_EQ(file->tensors().size(), 1u);
}

TEST(Safetensors, HostileHeaders) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error;  // a prefix of the reader's text
  };
  // The overflow rows fail at different steps: 2^32 times 2^32 overflows 64 bits while the extents
  // are multiplied, whereas 2^62 fits until it is multiplied by the 8 bytes of F64. In the
  // overlap, gap and trailing rows each tensor is valid alone, so only the rule that tensors cover
  // the data end to end can refuse them.
  std::vector<Case> cases = {
      {"too short", {1, 2, 3}, "file shorter than its 8-byte header length"},
      {"length beyond the file", le64(UINT64_MAX),
       "header length 18446744073709551615 exceeds the 0 bytes after it"},
      {"length above 1 MiB",
       [] {
         // 2^20 + 1 = 1048577, one byte above the limit. The buffer really holds that many spaces,
         // so the comparison with the file's size passes and the limit itself is what refuses.
         auto b = le64((1u << 20) + 1);
         b.resize(b.size() + (1u << 20) + 1, ' ');
         return b;
       }(),
       "header length 1048577 exceeds the 1048576-byte limit"},
      {"not json", st_file("{", 0), "invalid header: "},
      {"duplicate name",
       st_file(
           R"({"t":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},"t":{"dtype":"U8","shape":[1],"data_offsets":[1,2]}})",
           2),
       "invalid header: duplicate field `t`"},
      {"unknown dtype", st_file(R"({"t":{"dtype":"F128","shape":[1],"data_offsets":[0,16]}})", 16),
       "invalid header: unknown dtype \"F128\""},
      {"shape overflows",
       st_file(R"({"t":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,4]}})", 4),
       "tensor t: shape overflows"},
      {"shape times width overflows",
       st_file(R"({"t":{"dtype":"F64","shape":[4611686018427387904],"data_offsets":[0,8]}})", 8),
       "tensor t: shape overflows"},
      {"offsets outside", st_file(R"({"t":{"dtype":"U8","shape":[4],"data_offsets":[0,4]}})", 3),
       "tensor t: data offsets [0, 4] outside the 3-byte buffer"},
      {"reversed offsets", st_file(R"({"t":{"dtype":"U8","shape":[0],"data_offsets":[2,1]}})", 3),
       "tensor t: data offsets [2, 1] outside"},
      {"shorter than its shape",
       st_file(R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0,4]}})", 4),
       "tensor t: 4 data bytes for shape [2] of F32 (8 expected)"},
      {"overlap",
       st_file(
           R"({"a":{"dtype":"U8","shape":[2],"data_offsets":[0,2]},"b":{"dtype":"U8","shape":[2],"data_offsets":[1,3]}})",
           3),
       "tensor b: data offsets [1, 3] overlap the previous tensor"},
      {"gap",
       st_file(
           R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},"b":{"dtype":"U8","shape":[1],"data_offsets":[2,3]}})",
           3),
       "tensor b: data offsets [2, 3] leave a gap after the previous tensor"},
      {"trailing bytes", st_file(R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1]}})", 2),
       "tensors cover 1 of the 2 data bytes"},
      {"deep nesting", st_file(std::string(200, '[') + std::string(200, ']'), 0),
       "invalid header: "},
      {"negative extent", st_file(R"({"t":{"dtype":"U8","shape":[-1],"data_offsets":[0,0]}})", 0),
       "invalid header: "},
      {"missing offsets", st_file(R"({"t":{"dtype":"U8","shape":[1]}})", 1),
       "invalid header: missing field `data_offsets`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = st::File::parse(c.bytes);
    ASSERT_FALSE(file);
    // Compares only the start, so rows such as "not json" need not repeat the detail that follows
    // "invalid header: ".
    EXPECT_TRUE(file.error().starts_with(c.error)) << file.error();
  }
}

TEST(NpyHeader, StrictParserTable) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
    std::vector<std::uint64_t> shape;
  };
  // The accepted rows show that key order is free and that padding, the final newline and the
  // trailing comma are optional. An empty tuple is a valid shape, and Fortran order is accepted at
  // this level. The overflow row's extent has twenty nines, which is above the 64-bit maximum of
  // 18446744073709551615.
  const Case cases[] = {
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (744,), }    \n", "", {744}},
      {"{'shape': (24, 31), 'fortran_order': False, 'descr': '<f4'}", "", {24, 31}},
      {"{'descr': '<f4', 'fortran_order': True, 'shape': (), }\n", "", {}},
      {"{'descr': '<f4', 'fortran_order': False}", "npy header: missing key 'shape'", {}},
      {"{'descr': '<f4', 'descr': '<f4', 'fortran_order': False, 'shape': ()}",
       "npy header: duplicate key 'descr'",
       {}},
      {"{'descr': '<f4', 'fortran_order': 0, 'shape': ()}",
       "npy header: fortran_order must be True or False",
       {}},
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (-1,)}",
       "npy header: shape extents must be non-negative integers",
       {}},
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (99999999999999999999,)}",
       "npy header: shape extent overflows",
       {}},
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (), 'x': 1}",
       "npy header: unexpected key 'x'",
       {}},
      {"{'descr': '<f4', 'fortran_order': False, 'shape': ()} junk",
       "npy header: unexpected text after the header dictionary",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto h = npy::parse_header_dict(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(h) << h.error();
      EXPECT_EQ(h->shape, c.shape);
    } else {
      ASSERT_FALSE(h);
      EXPECT_TRUE(h.error().starts_with(c.error)) << h.error();
    }
  }
}

TEST(Npy, WritesVersion1AndReadsItBack) {
  const std::vector<float> values{1.5f, -2.0f, 3.25f};
  const std::vector<std::uint64_t> shape{3};
  const auto bytes = npy::write_f32(values, shape);
  // The explicit length of 8 is needed because the version bytes are 1 and 0, and the zero would
  // otherwise end the string after 7 characters.
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), std::string("\x93NUMPY\x01\x00", 8));
  // Version 1 stores the header length as two little-endian bytes at offset 8, so the header text
  // starts at 10. The sum 10 + header_len is where the data begins, and it must be a multiple of
  // 64.
  const std::size_t header_len = bytes[8] | (bytes[9] << 8);
  EXPECT_EQ((10 + header_len) % 64, 0u);
  EXPECT_EQ(bytes[10 + header_len - 1], '\n');
  auto array = npy::parse(bytes);
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(*array->as_f32(), values);
  // The accessors do not convert: asking for doubles from a float array is an error.
  EXPECT_EQ(array->as_f64().error(), "array dtype '<f4' is not '<f8'");

  const float scalar = 1.0f;
  // An empty shape describes a scalar. Its element count is the empty product, 1, so one float
  // still has to follow the header.
  auto s = npy::parse(npy::write_f32({&scalar, 1}, {}));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->header.shape.empty());
  EXPECT_EQ(*s->element_count(), 1u);
}

TEST(Npy, RefusesBadFiles) {
  // The valid file that the blocks below copy and damage.
  const std::vector<std::uint8_t> good =
      npy::write_u8(std::vector<std::uint8_t>{1, 2, 3}, std::vector<std::uint64_t>{3});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"bad magic", {'x', 'N', 'U', 'M', 'P', 'Y', 1, 0}, "not an npy file (bad magic)"});
  {
    auto b = good;
    // Byte 6 is the major version and byte 7, left at 0, the minor one, hence "4.0" in the
    // message.
    b[6] = 4;
    cases.push_back({"version 4", b, "unsupported npy version 4.0"});
  }
  {
    auto b = good;
    b[6] = 2;  // a 4-byte length: 0x????0076 read from the header's first bytes
    b.resize(12);
    // Bytes 8 to 11 become 01 00 01 00, which is 0x00010001 = 65537 in little-endian order, one
    // above the limit. The file was cut to 12 bytes, so the expected text also requires the limit
    // to be checked before the truncation.
    b[8] = 0x01;
    b[9] = 0x00;
    b[10] = 0x01;
    b[11] = 0x00;
    cases.push_back(
        {"header above 64 KiB", b, "npy header of 65537 bytes exceeds the 65536-byte limit"});
  }
  {
    auto b = good;
    // Keeps the 10 bytes of magic, version and length, but only 10 bytes of the header text they
    // announce.
    b.resize(20);
    cases.push_back({"truncated header", b, "npy file ends inside its header"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = npy::parse(c.bytes);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), c.error);
  }
  auto short_data = good;
  short_data.pop_back();
  auto a = npy::parse(short_data);
  // parse() accepts the short array. The data length is compared with the shape only when the
  // elements are requested, so the error appears in as_u8().
  ASSERT_TRUE(a);
  EXPECT_EQ(a->as_u8().error(), "array holds 2 data bytes, its shape needs 3 elements of 1 bytes");
}

TEST(Npz, WriterArchiveOpensAndGivesMembersBack) {
  npz::Writer w;
  w.add("a", {1, 2, 3});
  // An empty member must come back as present with no bytes, unlike the missing "c" below.
  w.add("b", {});
  const auto bytes = w.finish();
  auto r = npz::Reader::open(bytes);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->contains("a"));
  EXPECT_FALSE(r->contains("c"));
  // The first star unwraps the result and the second the optional inside it. A missing member is
  // therefore a success holding an empty optional, and an error is kept for archives that cannot
  // be read.
  EXPECT_EQ(**r->member_bytes("a"), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(**r->member_bytes("b"), std::vector<std::uint8_t>{});
  EXPECT_FALSE(*r->member_bytes("c"));
}

TEST(Npz, RefusesDuplicateMembersAndGarbage) {
  npz::Writer w;
  w.add("a", {1});
  // The writer takes the repeated name without complaint; the refusal has to come from opening the
  // archive.
  w.add("a", {2});
  // Refused by the ZIP reader's consistency check, or by ours.
  EXPECT_FALSE(npz::Reader::open(w.finish()));
  // 0x50 is the letter P, which begins every ZIP signature, but no K ever follows it here, so no
  // record can be found.
  const std::vector<std::uint8_t> junk(100, 0x50);
  EXPECT_FALSE(npz::Reader::open(junk));
}

TEST(Npz, StructureIsCheckedBeforeTheZipReaderOpensIt) {
  using test::put_le;
  // Each stored member takes a 30-byte local header, a 5-byte name and its data: 38 bytes for
  // a.npy and 39 for b.npy. The central directory then starts at 77 and takes 2 x 51 = 102 bytes,
  // and the 22-byte end record brings the total to 201. The data of b.npy starts at 38 + 35 = 73.
  // The expected texts quote these numbers, so a changed name or data length changes them too.
  const test::ZipArchive z = test::zip_archive({{"a.npy", {1, 2, 3}}, {"b.npy", {4, 5, 6, 7}}});
  struct Case {
    const char* name;
    std::function<void(Bytes&)> corrupt;
    std::string error;  // empty: opens
  };
  // The patched fields sit at fixed offsets in the ZIP records. A local header has its compressed
  // size at 18 and its full size at 22; a central entry has them at 20 and 24, and the local
  // header's offset at 42. The end record has its two member counts at 8 and 10 and the
  // directory's offset at 16.
  const Case cases[] = {
      {"as written", [](Bytes&) {}, ""},
      {"empty", [](Bytes& b) { b.clear(); }, "not a zip archive"},
      {"no end record", [](Bytes& b) { b.assign(100, 0x50); }, "not a zip archive"},
      {"sizes of 0xFFFFFFFF in both headers without a ZIP64 record",
       [&](Bytes& b) {
         // 0xFFFFFFFF is ZIP's marker for a size kept in a ZIP64 record. Both headers get it, so
         // they still agree and the missing record is the only fault.
         put_le(b, z.local[0] + 22, 0xFFFFFFFF, 4);
         put_le(b, z.central[0] + 24, 0xFFFFFFFF, 4);
       },
       "archive is inconsistent: member a.npy (central header): a size of 0xFFFFFFFF without its "
       "ZIP64 record"},
      {"central size other than the local one",
       [&](Bytes& b) { put_le(b, z.central[0] + 24, 4, 4); },
       "archive is inconsistent: member a.npy: its local header declares 3 bytes (3 compressed), "
       "its central header 4 (3 compressed)"},
      {"stored member declaring 4 GiB in both headers",
       [&](Bytes& b) {
         // 0xFFFFFFFE is 4294967294, the largest size that is not the ZIP64 marker. The headers
         // agree again, so the refusal rests on a stored member having equal compressed and full
         // sizes.
         put_le(b, z.local[0] + 22, 0xFFFFFFFE, 4);
         put_le(b, z.central[0] + 24, 0xFFFFFFFE, 4);
       },
       "archive is inconsistent: member a.npy: stored in 3 bytes, it declares 4294967294"},
      {"compressed bytes past the central directory",
       [&](Bytes& b) {
         // 73 + 1000 = 1073 lies far beyond the directory's start at 77. The sizes 1000 and 4
         // would also break the rule for stored members, so the expected text fixes the range
         // check as the one reported.
         put_le(b, z.local[1] + 18, 1000, 4);
         put_le(b, z.central[1] + 20, 1000, 4);
       },
       "archive is inconsistent: member b.npy: its 1000 compressed bytes at offset 73 run past "
       "the central directory"},
      {"more members than the directory holds",
       [&](Bytes& b) {
         // A central entry takes at least 46 bytes, so 102 bytes cannot hold 1000 of them. Both
         // counts are changed to keep the end record consistent with itself.
         put_le(b, z.end + 8, 1000, 2);
         put_le(b, z.end + 10, 1000, 2);
       },
       "archive is inconsistent: the end record declares 1000 members, the central directory of "
       "102 bytes holds fewer"},
      {"central directory outside the archive", [&](Bytes& b) { put_le(b, z.end + 16, 10000, 4); },
       "archive is inconsistent: the central directory of 102 bytes at offset 10000 lies outside "
       "the archive's 201 bytes"},
      {"local header offset elsewhere", [&](Bytes& b) { put_le(b, z.central[1] + 42, 5, 4); },
       "archive is inconsistent: member b.npy: no local header at offset 5"},
      {"local header of another name", [&](Bytes& b) { b[z.local[1] + 30] = 'c'; },
       "archive is inconsistent: member b.npy: its local header names another member or method"},
      {"local sizes in a ZIP64 record",
       [](Bytes& b) {
         // One member whose local header keeps its sizes in a ZIP64 extra field.
         const test::ZipArchive one = test::zip_archive({{"a.npy", {1, 2, 3}}});
         // Replaces the whole buffer, so from here on the offsets come from this one-member
         // archive and not from z.
         b = one.bytes;
         // A 2-byte id of 1, a 2-byte payload length of 16, then the full and compressed sizes, 3
         // each, in 8 bytes apiece: 4 + 16 = 20.
         Bytes extra(20);
         put_le(extra, 0, 1, 2);
         put_le(extra, 2, 16, 2);
         put_le(extra, 4, 3, 8);
         put_le(extra, 12, 3, 8);
         put_le(b, 18, 0xFFFFFFFF, 4);
         put_le(b, 22, 0xFFFFFFFF, 4);
         put_le(b, 28, extra.size(), 2);
         // Offset 35 is just after the 30-byte header and the 5-byte name, where ZIP expects the
         // extra field, ahead of the data.
         b.insert(b.begin() + 35, extra.begin(), extra.end());
         // The insertion moved everything behind it by 20 bytes. The end record is therefore
         // patched at its new place, and the directory offset it stores grows by the same amount.
         put_le(b, one.end + extra.size() + 16, one.central[0] + extra.size(), 4);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, so that damage does not carry over to the next.
    Bytes bytes = z.bytes;
    c.corrupt(bytes);
    auto r = npz::Reader::open(bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      // Checks only "a", because the archive in the ZIP64 row has no second member.
      EXPECT_EQ(**r->member_bytes("a"), (Bytes{1, 2, 3}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(Npz, NpyMembersAreRefusedFromTheirHeaderBeforeTheirData) {
  const std::vector<float> three{1.0f, 2.0f, 3.0f};
  const Bytes good = npy::write_f32(three, std::vector<std::uint64_t>{3});
  // Three floats take 12 bytes, so this is the length of everything before the data, including the
  // magic and the length field.
  const std::size_t header = good.size() - 12;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    std::string error;  // empty: read
  };
  // The byte counts in the texts start from the 12 data bytes the header calls for: five added
  // bytes make 17, and one removed makes 11.
  const Case cases[] = {
      {"as written", [](Bytes&) {}, ""},
      {"padded", [](Bytes& b) { b.resize(b.size() + 5); },
       "member a.npy holds 17 data bytes, its npy header's dtype '<f4' and shape 3 need 12"},
      {"short", [](Bytes& b) { b.pop_back(); },
       "member a.npy holds 11 data bytes, its npy header's dtype '<f4' and shape 3 need 12"},
      {"dtype without a size",
       [](Bytes& b) {
         const std::string_view f4 = "<f4";
         auto at = std::search(b.begin(), b.end(), f4.begin(), f4.end());
         // The replacement is as long as the text it overwrites, so the header length and padding
         // stay valid and only the dtype is at fault.
         std::copy_n("<M8", 3, at);
       },
       "member a.npy: npy dtype '<M8' of shape 3 has no known byte size"},
      {"header cut", [&](Bytes& b) { b.resize(header - 1); }, "npy file ends inside its header"},
      {"bad magic", [](Bytes& b) { b[1] = 'X'; }, "not an npy file (bad magic)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes member = good;
    c.change(member);
    // Both storage methods must give the same result and the same error text, although a deflated
    // header has to be expanded before it can be read.
    for (const bool deflate : {false, true}) {
      SCOPED_TRACE(deflate ? "deflated" : "stored");
      const test::ZipArchive z = test::zip_archive({{"a.npy", member, deflate}});
      auto r = npz::Reader::open(z.bytes);
      // Opening succeeds even for the damaged members: the ZIP structure around them is intact,
      // and their npy header is examined only when the member is requested.
      ASSERT_TRUE(r) << r.error();
      auto bytes = r->npy_member_bytes("a");
      if (c.error.empty()) {
        ASSERT_TRUE(bytes) << bytes.error();
        EXPECT_EQ(**bytes, member);
      } else {
        ASSERT_FALSE(bytes);
        EXPECT_EQ(bytes.error(), c.error);
      }
      // A missing name gives an empty optional, whatever state the archive's one member is in.
      EXPECT_FALSE(*r->npy_member_bytes("b"));
    }
  }
}

TEST(Npz, MembersAbove64MiBAreRefusedBeforeReading) {
  const std::string_view fixtures[] = {"huge_member.npz"};
  OVIX_REQUIRE_NUMPY_FIXTURES(fixtures);
  // A deflated member of 64 MiB + 1 bytes (about 65 KB in the archive) next to a small one.
  const Bytes bytes = test::read_file(test::numpy_fixture_dir() / "huge_member.npz");
  auto r = npz::Reader::open(bytes);
  ASSERT_TRUE(r) << r.error();
  auto big = r->member_bytes("big");
  ASSERT_FALSE(big);
  // 64 x 1024 x 1024 = 67108864, so the member is a single byte over the limit.
  EXPECT_EQ(big.error(), "member big.npy of 67108865 bytes exceeds the 67108864-byte limit");
  // The limit applies to each member, and a refusal leaves the reader usable for the others.
  auto small = r->member_bytes("small");
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(small->value().size(), 3u);
}

TEST(Npz, NumpyReadsOurArchiveWithItsDtypesAndShapes) {
  OVIX_REQUIRE_NUMPY_PYTHON();
  ovix::test::TempDir tmp;
  npz::Writer w;
  const std::vector<float> f(744, 0.5f);
  const std::vector<std::uint8_t> u(744, 1);
  const std::vector<double> d(40, 2.0);
  const float scalar = 1.0f;
  w.add("z_threshold", npy::write_f32(f, std::vector<std::uint64_t>{744}));
  w.add("valid_mask", npy::write_u8(u, std::vector<std::uint64_t>{744}));
  w.add("state_mean", npy::write_f64(d, std::vector<std::uint64_t>{40}));
  w.add("thr_scale_user", npy::write_f32({&scalar, 1}, {}));
  const auto path = tmp / "ours.npz";
  test::write_file(path, w.finish());
  // NumPy lists the names without their .npy suffix in archive order, so the output follows the
  // order of the add() calls. ravel() is needed because a scalar array cannot be indexed with [0].
  const std::string script =
      "import sys, numpy as np\n"
      "z = np.load(sys.argv[1])\n"
      "for k in z.files: print(k, z[k].dtype.str, z[k].shape, float(z[k].ravel()[0]))\n";
  // PYTHONNOUSERSITE keeps packages in the user's own site directory from deciding which NumPy is
  // loaded.
  auto run = ovix::test::run_program(OVIX_TACTILE_PYTHON, {"-c", script, path.string()},
                                     {.env = {{"PYTHONPATH", std::nullopt},
                                              {"PYTHONHOME", std::nullopt},
                                              {"PYTHONSTARTUP", std::nullopt},
                                              {"PYTHONNOUSERSITE", "1"}}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Single-byte types have no byte order, so NumPy prints |u1 where the wider types show <. The
  // scalar keeps its empty shape and is not turned into a one-element array.
  EXPECT_EQ(run.out,
            "z_threshold <f4 (744,) 0.5\n"
            "valid_mask |u1 (744,) 1.0\n"
            "state_mean <f8 (40,) 2.0\n"
            "thr_scale_user <f4 () 1.0\n");
}

}  // namespace
}  // namespace ovix::tactile
