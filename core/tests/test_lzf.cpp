// The LZF decoder behind the reader's filter 32000, on streams written out by hand token by token
// (the engine has no encoder): what good streams decode to, that damaged ones are refused without a
// byte written beyond the output, and the filter's contract with the library. Files compressed by
// h5py are read end to end by the Python tests.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <cstring>
#include <string>
#include <vector>

#include "tovrin/io/lzf_filter.hpp"

namespace {

using Bytes = std::vector<unsigned char>;
using tovrin::io::lzf_decode;
using tovrin::io::lzf_decoded_size;
using tovrin::io::lzf_filter;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// "abc", then a back reference 3 bytes back repeating 6 bytes (it overlaps what it writes): the
// control byte is (6 - 2) << 5 with the distance's high bits, the next byte the distance - 1.
const Bytes kAbc = {0x02, 'a', 'b', 'c', 0x80, 0x02};
const std::string kAbcDecoded = "abcabcabc";

// 'a', then the longest back reference: length 7 + 255 (+ 2), one byte back.
const Bytes kRun = {0x00, 'a', 0xE0, 0xFF, 0x00};

// Decodes `in` into a buffer of `n` bytes followed by guard bytes that must stay untouched.
struct Guarded {
    bool ok;
    std::string out;
    bool guard_intact;
};
Guarded decode_guarded(const Bytes& in, std::size_t n) {
    Bytes buffer(n + 64, 0xA5);
    const bool ok = lzf_decode(in, std::span<unsigned char>(buffer.data(), n));
    bool intact = true;
    for (std::size_t i = n; i < buffer.size(); ++i) intact = intact && buffer[i] == 0xA5;
    return {ok, std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)), intact};
}

TEST(Lzf, GoodStreamsDecodeToTheirSize) {
    EXPECT_EQ(lzf_decoded_size(kAbc), kAbcDecoded.size());
    auto abc = decode_guarded(kAbc, kAbcDecoded.size());
    EXPECT_TRUE(abc.ok);
    EXPECT_EQ(abc.out, kAbcDecoded);
    EXPECT_TRUE(abc.guard_intact);

    EXPECT_EQ(lzf_decoded_size(kRun), 265u);
    auto run = decode_guarded(kRun, 265);
    EXPECT_TRUE(run.ok);
    EXPECT_EQ(run.out, std::string(265, 'a'));

    // A literal run of the full 32 bytes.
    Bytes literal = {0x1F};
    for (int i = 0; i < 32; ++i) literal.push_back(static_cast<unsigned char>('A' + i % 26));
    EXPECT_EQ(lzf_decoded_size(literal), 32u);
    EXPECT_TRUE(decode_guarded(literal, 32).ok);
}

TEST(Lzf, NoStreamExpandsBeyondTheStatedBound) {
    // The best case: one literal byte, then nothing but the longest back references.
    Bytes best = {0x00, 0};
    for (int i = 0; i < 1000; ++i) best.insert(best.end(), {0xE0, 0xFF, 0x00});
    const auto size = lzf_decoded_size(best);
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(*size, 1u + 1000u * 264u);
    EXPECT_LT(static_cast<double>(*size), tovrin::io::kMaxLzfRatio * static_cast<double>(best.size()));
    EXPECT_GT(static_cast<double>(*size), 0.99 * tovrin::io::kMaxLzfRatio * static_cast<double>(best.size()));
}

TEST(Lzf, DamagedStreamsAreRefusedWithoutWritingPastTheOutput) {
    const std::vector<std::pair<const char*, Bytes>> damaged = {
        {"a literal run past the end of the input", {0x05, 'a', 'b'}},
        {"a back reference before the start of the output", {0x00, 'a', 0x20, 0x05}},
        {"a back reference as the first token", {0x20, 0x00}},
        {"a back reference without its distance byte", {0x00, 'a', 0x20}},
        {"a long back reference without its length byte", {0x00, 'a', 0xE0}},
        {"a long back reference without its distance byte", {0x00, 'a', 0xE0, 0x10}},
    };
    for (const auto& [what, stream] : damaged) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(lzf_decoded_size(stream).has_value());
        for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{64}}) {
            auto r = decode_guarded(stream, n);
            EXPECT_FALSE(r.ok);
            EXPECT_TRUE(r.guard_intact);
        }
    }
    EXPECT_EQ(lzf_decoded_size(Bytes{}), 0u);
    EXPECT_FALSE(decode_guarded(Bytes{}, 0).ok);

    // A good stream into the wrong size: one byte short stops at the end of the buffer, one byte
    // over is a chunk that does not decode to what it should.
    auto short_by_one = decode_guarded(kRun, 264);
    EXPECT_FALSE(short_by_one.ok);
    EXPECT_TRUE(short_by_one.guard_intact);
    EXPECT_FALSE(decode_guarded(kRun, 266).ok);
}

// Runs the filter as the library does on reading: the chunk in a buffer of the library's
// allocator, replaced by the decoded one on success and left in place on failure.
struct Filtered {
    std::size_t returned;
    std::string chunk;
    std::size_t buf_size;
};
Filtered run_filter(const Bytes& stored, std::vector<unsigned> cd_values, unsigned flags = H5Z_FLAG_REVERSE) {
    std::size_t buf_size = stored.size() + 8;
    void* buf = H5allocate_memory(buf_size, false);
    std::memcpy(buf, stored.data(), stored.size());
    const std::size_t r = lzf_filter(flags, cd_values.size(), cd_values.data(), stored.size(), &buf_size, &buf);
    const std::size_t shown = r != 0 ? r : stored.size();
    Filtered out{r, std::string(static_cast<const char*>(buf), shown), buf_size};
    H5free_memory(buf);
    return out;
}

TEST(Lzf, TheFilterChecksTheChunkSizeH5pyRecords) {
    // h5py's parameters: filter revision 4, liblzf API 0x0105, the chunk's size in bytes.
    auto good = run_filter(kAbc, {4, 0x0105, 9});
    EXPECT_EQ(good.returned, 9u);
    EXPECT_EQ(good.chunk, kAbcDecoded);
    EXPECT_EQ(good.buf_size, 9u);

    // Without the size (variable-length types) the stream's own length is taken.
    EXPECT_EQ(run_filter(kAbc, {}).returned, 9u);
    EXPECT_EQ(run_filter(kAbc, {4, 0x0105, 0}).returned, 9u);

    // A chunk that decodes to another size than recorded, a damaged one, or a request to encode:
    // refused, the stored bytes left as they were for the library to release.
    struct Refused {
        const char* what;
        Bytes stream;
        std::vector<unsigned> cd_values;
        unsigned flags;
    };
    const std::vector<Refused> refused = {
        {"shorter than recorded", kAbc, {4, 0x0105, 10}, H5Z_FLAG_REVERSE},
        {"longer than recorded", kAbc, {4, 0x0105, 8}, H5Z_FLAG_REVERSE},
        {"damaged", {0x00, 'a', 0x20, 0x05}, {}, H5Z_FLAG_REVERSE},
        {"asked to encode", kAbc, {4, 0x0105, 9}, 0},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        auto r = run_filter(c.stream, c.cd_values, c.flags);
        EXPECT_EQ(r.returned, 0u);
        EXPECT_EQ(r.chunk, std::string(c.stream.begin(), c.stream.end()));
        EXPECT_EQ(r.buf_size, c.stream.size() + 8);
    }
}

}  // namespace
