/*
 * Checks, before variable-length strings are read, that no stored reference declares a string
 * longer than the whole file. check_string_lengths gathers the file's size, reference width and
 * name with stored_facts, opens the file a second time by name with a plain descriptor, and scans
 * the raw references: in blocks for contiguous storage, or chunk by chunk for chunked storage
 * after undoing checksums, deflate and shuffling. Each reference's first 4 bytes are read as a
 * little-endian length and compared with the file size. Whenever the raw bytes cannot be read or
 * decoded as expected, the check passes and leaves the dataset to the library's own read.
 */
#include "tovrin/io/stored_strings.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "tovrin/io/hdf5.hpp"
#include "tovrin/io/stored_size.hpp"
#include "tovrin/parallel.hpp"

namespace tovrin::io {
namespace {

// Closes a file descriptor on every path.
class Fd {
public:
    // A negative descriptor, as from a failed open, is held but never closed.
    explicit Fd(int fd) : fd_(fd) {}
    // Copying is deleted so each descriptor is closed by exactly one owner.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const { return fd_; }

private:
    int fd_;
};

// What the scans need about the file: its size bounds every length, element is the width of one
// reference, and the name lets the raw bytes be reopened.
struct Stored {
    std::uint64_t file_size = 0;
    std::size_t element = 0;  // bytes of one stored reference
    std::string file_name;
};

std::optional<Stored> stored_facts(hid_t dset) {
    Handle file(H5Iget_file_id(dset), H5Fclose);
    if (!file.valid()) return std::nullopt;
    Stored s;
    hsize_t size = 0;
    if (H5Fget_filesize(file.get(), &size) < 0) return std::nullopt;
    s.file_size = size;
    Handle fcpl(H5Fget_create_plist(file.get()), H5Pclose);
    std::size_t sizeof_addr = 0, sizeof_size = 0;
    if (!fcpl.valid() || H5Pget_sizes(fcpl.get(), &sizeof_addr, &sizeof_size) < 0) return std::nullopt;
    // A 4-byte length, an address of the file's address width and 4 more bytes; with 8-byte
    // addresses a reference takes 16 bytes.
    s.element = 4 + sizeof_addr + 4;
    // A null buffer asks only for the name's length; the second call gets room for a terminator,
    // which is then trimmed off.
    const ssize_t len = H5Fget_name(file.get(), nullptr, 0);
    if (len <= 0) return std::nullopt;
    s.file_name.assign(static_cast<std::size_t>(len) + 1, '\0');
    if (H5Fget_name(file.get(), s.file_name.data(), s.file_name.size()) < 0) return std::nullopt;
    s.file_name.resize(static_cast<std::size_t>(len));
    return s;
}

// Reads `size` bytes at `addr`; nullopt when the file is shorter (the library then fails the read).
std::optional<std::vector<unsigned char>> read_at(int fd, std::uint64_t addr, std::uint64_t size) {
    std::vector<unsigned char> out(size);
    std::uint64_t done = 0;
    while (done < size) {
        // pread may return fewer bytes than asked, so it loops; zero at end of file or an error
        // ends the read.
        const ssize_t got = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(addr + done));
        if (got <= 0) return std::nullopt;
        done += static_cast<std::uint64_t>(got);
    }
    return out;
}

// The lengths of the references in `bytes`, which start at element `first`; elements past `n` (the
// unused end of an edge chunk) are not looked at.
Result<void> check_references(const std::vector<unsigned char>& bytes, const Stored& s, std::uint64_t first,
                              std::uint64_t n, const std::string& what) {
    const std::size_t count = bytes.size() / s.element;
    for (std::size_t k = 0; k < count && first + k < n; ++k) {
        const unsigned char* p = bytes.data() + k * s.element;
        // Little-endian length from the reference's first 4 bytes: bytes 00 10 00 00 give 4096.
        const std::uint64_t length = std::uint64_t{p[0]} | std::uint64_t{p[1]} << 8 | std::uint64_t{p[2]} << 16 |
                                     std::uint64_t{p[3]} << 24;
        // No string can be longer than the file holding it, so such a length is refused, naming
        // the element's position.
        if (length > s.file_size) {
            return fail(what + "[" + std::to_string(first + k) + "] declares a string of " + std::to_string(length) +
                        " bytes, more than the file's " + std::to_string(s.file_size));
        }
    }
    return {};
}

Result<void> check_contiguous(hid_t dset, const Stored& s, int fd, std::uint64_t n, const std::string& what) {
    const haddr_t addr = H5Dget_offset(dset);
    // An undefined offset means no storage is allocated, so there are no references to scan.
    if (addr == HADDR_UNDEF) return {};
    // One block of 65536 references is held at a time; with 16-byte references that is 1 MiB.
    constexpr std::uint64_t kBlock = std::uint64_t{1} << 16;  // references per read
    for (std::uint64_t first = 0; first < n; first += kBlock) {
        // Called between blocks so a long scan can be cancelled.
        cancellation_point();
        const std::uint64_t count = std::min(kBlock, n - first);
        auto bytes = read_at(fd, addr + first * s.element, count * s.element);
        if (!bytes) return {};
        if (auto ok = check_references(*bytes, s, first, n, what); !ok) return ok;
    }
    return {};
}

// Inflates a deflated chunk into exactly `size` bytes; nullopt when it does not inflate to that.
std::optional<std::vector<unsigned char>> inflate_chunk(const std::vector<unsigned char>& in, std::size_t size) {
    std::vector<unsigned char> out(size);
    uLongf out_len = static_cast<uLongf>(size);
    // uncompress must both succeed and fill exactly size bytes; a chunk that inflates to any other
    // length gives nullopt.
    if (uncompress(out.data(), &out_len, in.data(), static_cast<uLong>(in.size())) != Z_OK || out_len != size) {
        return std::nullopt;
    }
    return out;
}

// Shuffling stores the first byte of every element, then every second byte, and so on.
std::vector<unsigned char> unshuffle(const std::vector<unsigned char>& in, std::size_t element) {
    // out starts as a copy, so bytes past the last whole element stay where they were. Example
    // with 2-byte elements: a0 b0 c0 a1 b1 c1 becomes a0 a1 b0 b1 c0 c1.
    std::vector<unsigned char> out(in);
    const std::size_t count = in.size() / element;
    for (std::size_t b = 0; b < element; ++b) {
        for (std::size_t k = 0; k < count; ++k) out[k * element + b] = in[b * count + k];
    }
    return out;
}

// first is the chunk's first element in the one-dimensional dataset; filter_mask has a bit set for
// each pipeline filter skipped when this chunk was written.
struct Chunk {
    hsize_t first;
    unsigned filter_mask;
    haddr_t addr;
    hsize_t size;
};

// Callback for H5Dchunk_iter: records each chunk with its offset in the only dimension and returns
// 0 to keep iterating.
int collect_chunk(const hsize_t* offset, unsigned filter_mask, haddr_t addr, hsize_t size, void* data) {
    static_cast<std::vector<Chunk>*>(data)->push_back(Chunk{offset[0], filter_mask, addr, size});
    return 0;
}

Result<void> check_chunked(hid_t dset, hid_t plist, const Stored& s, int fd, std::uint64_t n,
                           const std::string& what) {
    std::vector<H5Z_filter_t> filters;
    const int n_filters = H5Pget_nfilters(plist);
    for (int i = 0; i < n_filters; ++i) {
        unsigned flags = 0;
        std::size_t n_values = 0;
        const H5Z_filter_t id =
            H5Pget_filter2(plist, static_cast<unsigned>(i), &flags, &n_values, nullptr, 0, nullptr, nullptr);
        // A filter other than deflate, shuffling or checksums (LZF included) ends the check with
        // success, as its bytes cannot be decoded here.
        if (id != H5Z_FILTER_DEFLATE && id != H5Z_FILTER_SHUFFLE && id != H5Z_FILTER_FLETCHER32) return {};
        filters.push_back(id);
    }
    hsize_t chunk_dim = 0;
    // Only a one-dimensional chunk shape of non-zero extent is scanned.
    if (H5Pget_chunk(plist, 1, &chunk_dim) != 1 || chunk_dim == 0) return {};
    const double chunk_bytes = static_cast<double>(chunk_dim) * static_cast<double>(s.element);
    std::vector<Chunk> chunks;
    if (H5Dchunk_iter(dset, H5P_DEFAULT, collect_chunk, &chunks) < 0) return {};
    for (const Chunk& c : chunks) {
        if (c.size > s.file_size || c.addr == HADDR_UNDEF) return {};  // the library refuses it on reading
        // A chunk stores its elements whole, or deflated, which cannot shrink them kMaxDeflateRatio-fold.
        if (chunk_bytes > static_cast<double>(c.size) * (filters.empty() ? 1.0 : kMaxDeflateRatio) + 4.0) {
            return fail(what + " has a chunk of " + std::to_string(chunk_dim) + " strings stored in " +
                        std::to_string(c.size) + " bytes");
        }
        auto bytes = read_at(fd, c.addr, c.size);
        if (!bytes) return {};
        // Filters are undone in the reverse of the pipeline order, so a shuffle-deflate-checksum
        // chunk is stripped, inflated, then unshuffled.
        for (std::size_t i = filters.size(); i-- > 0;) {
            if ((c.filter_mask >> i) & 1u) continue;  // skipped when the chunk was written
            if (filters[i] == H5Z_FILTER_FLETCHER32) {
                if (bytes->size() < 4) return {};
                // The checksum occupies the chunk's last 4 bytes.
                bytes->resize(bytes->size() - 4);
            } else if (filters[i] == H5Z_FILTER_SHUFFLE) {
                *bytes = unshuffle(*bytes, s.element);
            } else {
                auto inflated = inflate_chunk(*bytes, static_cast<std::size_t>(chunk_bytes));
                if (!inflated) return {};
                *bytes = std::move(*inflated);
            }
        }
        // c.first places the chunk's references in the dataset, so elements at or past n in an
        // edge chunk are skipped.
        if (auto ok = check_references(*bytes, s, c.first, n, what); !ok) return ok;
    }
    return {};
}

}  // namespace

Result<void> check_string_lengths(hid_t dset, std::uint64_t n, const std::string& what) {
    // An empty dataset has no references to check.
    if (n == 0) return {};
    const auto s = stored_facts(dset);
    Handle plist(H5Dget_create_plist(dset), H5Pclose);
    const H5D_layout_t layout = plist.valid() ? H5Pget_layout(plist.get()) : H5D_LAYOUT_ERROR;
    // Clears errors left by the probes above, so a failed probe only leads to skipping the check.
    H5Eclear2(H5E_DEFAULT);
    // Without the file facts, or when a reference has no address bytes, nothing is checked.
    if (!s || s->element <= 8) return {};
    // The file is opened again through the operating system by the name the library reports,
    // separately from the library's own handle.
    Fd fd(::open(s->file_name.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return {};
    Result<void> ok;
    // Only contiguous and chunked layouts are scanned; for any other layout ok keeps its default
    // value.
    if (layout == H5D_CONTIGUOUS) ok = check_contiguous(dset, *s, fd.get(), n, what);
    if (layout == H5D_CHUNKED) ok = check_chunked(dset, plist.get(), *s, fd.get(), n, what);
    H5Eclear2(H5E_DEFAULT);
    return ok;
}

}  // namespace tovrin::io
