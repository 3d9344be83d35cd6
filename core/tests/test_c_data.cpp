#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "fixtures.hpp"
#include "tovrin/arrow/c_data.hpp"
#include "tovrin/output/output.hpp"

// Global allocation replaced for this test executable: while a test counts, it fails the Nth
// allocation and tracks how many allocations are still live, so a failed export can be checked for
// leaks. Outside a counting window it is plain malloc/free.
namespace {
thread_local bool t_counting = false;
thread_local long t_fail_at = -1;  // index of the allocation that fails, -1 for none
thread_local long t_allocations = 0;
thread_local long t_live = 0;
}  // namespace

void* operator new(std::size_t n) {
    if (t_counting) {
        if (t_allocations++ == t_fail_at) throw std::bad_alloc();
        ++t_live;
    }
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    if (t_counting && p) --t_live;
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

using namespace tovrin;

namespace {

AssignmentResult small_table() {
    AssignmentOutputBuilder b(3, 2, "umi");
    b.append_assigned("g0", 7, true, 2, 0.5f);
    b.append_unassigned(0);
    b.append_assigned("g1", 9, false, 1, 1.0f);
    return std::move(b).finish(fixtures::utf8({"a", "b", "c"}), false).value();
}

}  // namespace

TEST(ArrowExport, RecordBatchAsAStructArray) {
    const AssignmentResult r = small_table();
    arrow::OwnedSchema s;
    arrow::OwnedArray a;
    arrow::export_record_batch(r.record_batch, &s.s, &a.a);
    EXPECT_STREQ(s.s.format, "+s");
    ASSERT_EQ(s.s.n_children, 9);
    EXPECT_STREQ(s.s.children[0]->name, "cell_barcode");
    EXPECT_STREQ(s.s.children[1]->format, "s");  // guide_id: 16-bit dictionary keys over utf8
    EXPECT_STREQ(s.s.children[1]->dictionary->format, "u");
    EXPECT_EQ(a.a.length, 3);
    EXPECT_EQ(a.a.n_children, 9);
    EXPECT_EQ(a.a.n_buffers, 1);
    EXPECT_EQ(a.a.children[3]->length, 3);
    // A consumer that moves the structs on leaves released (NULL) ones behind.
    ArrowSchema moved = s.take();
    EXPECT_EQ(s.s.release, nullptr);
    moved.release(&moved);
    EXPECT_EQ(moved.release, nullptr);
}

// A dictionary with 32-bit keys is described by its index type, "i", over the utf8 values.
TEST(ArrowExport, DictionaryWithInt32Keys) {
    arrow::DictionaryBuilder b(arrow::TypeId::Int32);
    b.append("x");
    b.append_null();
    b.append("y");
    const arrow::ArrayPtr column = b.finish().value();
    arrow::OwnedSchema s;
    arrow::OwnedArray a;
    arrow::export_array(column, "guide_id", true, &s.s, &a.a);
    EXPECT_STREQ(s.s.format, "i");
    EXPECT_STREQ(s.s.dictionary->format, "u");
    ASSERT_EQ(a.a.n_buffers, 2);
    EXPECT_EQ(static_cast<const std::int32_t*>(a.a.buffers[1])[2], 1);
    EXPECT_EQ(a.a.null_count, 1);
    EXPECT_EQ(a.a.dictionary->length, 2);
}

// Every allocation of an export is made to fail in turn; whatever was made by then is freed by
// releasing the structs, so nothing is left allocated.
TEST(ArrowExport, AFailedAllocationMidwayLeaksNothing) {
    const AssignmentResult r = small_table();
    const arrow::ArrayPtr column = r.record_batch.columns[1];
    long failures = 0;
    for (long fail_at = 0;; ++fail_at) {
        bool failed = false;
        t_allocations = 0;
        t_live = 0;
        t_fail_at = fail_at;
        t_counting = true;
        {
            arrow::OwnedSchema s, s1;
            arrow::OwnedArray a, a1;
            try {
                arrow::export_record_batch(r.record_batch, &s.s, &a.a);
                arrow::export_array(column, "guide_id", true, &s1.s, &a1.a);
            } catch (const std::bad_alloc&) {
                failed = true;
            }
        }
        t_counting = false;
        EXPECT_EQ(t_live, 0) << "allocation " << fail_at << " failed";
        if (!failed) break;
        ++failures;
    }
    EXPECT_GT(failures, 40);  // the export allocates at every level: the test reached them all
}

// Nothing is copied on the way out: every buffer the exported structs point at is the one the
// engine's arrays hold, and the export's references keep that memory alive after the table is gone
// (a use after free here is what the sanitizer build reports).
TEST(ArrowExport, BuffersAreTheTablesOwnAndOutliveIt) {
    arrow::OwnedSchema s;
    arrow::OwnedArray a;
    {
        const AssignmentResult r = small_table();
        arrow::export_record_batch(r.record_batch, &s.s, &a.a);
        const auto& columns = r.record_batch.columns;
        ASSERT_EQ(a.a.n_children, static_cast<std::int64_t>(columns.size()));
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const arrow::ArrayData& column = *columns[i];
            const ArrowArray& out = *a.a.children[i];
            EXPECT_EQ(out.buffers[0], column.null_count > 0 ? column.validity.data() : nullptr) << i;
            EXPECT_EQ(out.buffers[1], column.values.data()) << i;
            if (column.type.id == arrow::TypeId::Utf8) EXPECT_EQ(out.buffers[2], column.bytes.data()) << i;
            if (column.dictionary) {
                EXPECT_EQ(out.dictionary->buffers[1], column.dictionary->values.data()) << i;
                EXPECT_EQ(out.dictionary->buffers[2], column.dictionary->bytes.data()) << i;
            }
        }
    }
    const ArrowArray& barcodes = *a.a.children[0];
    const auto* offsets = static_cast<const std::int32_t*>(barcodes.buffers[1]);
    const auto* chars = static_cast<const char*>(barcodes.buffers[2]);
    EXPECT_EQ(std::string(chars + offsets[1], static_cast<std::size_t>(offsets[2] - offsets[1])), "b");
    EXPECT_EQ(static_cast<const std::uint32_t*>(a.a.children[3]->buffers[1])[2], 9u);
}
