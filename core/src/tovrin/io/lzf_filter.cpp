#include "tovrin/io/lzf_filter.hpp"

#include <climits>

#include "tovrin/io/hdf5.hpp"

extern "C" {
#include "lzf.h"
}

namespace tovrin::io {

std::optional<std::size_t> lzf_decoded_size(std::span<const unsigned char> in) {
    const std::size_t n = in.size();
    std::size_t ip = 0;
    std::size_t op = 0;
    while (ip < n) {
        const unsigned ctrl = in[ip++];
        if (ctrl < 32) {  // a literal run of ctrl + 1 bytes
            const std::size_t len = ctrl + 1;
            if (len > n - ip) return std::nullopt;
            ip += len;
            op += len;
            continue;
        }
        // A back reference: 3 bits of length (7 = a length byte follows), 13 bits of distance.
        std::size_t len = ctrl >> 5;
        if (ip >= n) return std::nullopt;
        if (len == 7) {
            len += in[ip++];
            if (ip >= n) return std::nullopt;
        }
        const std::size_t distance = ((std::size_t{ctrl} & 0x1f) << 8) + in[ip++] + 1;
        if (distance > op) return std::nullopt;
        op += len + 2;
    }
    return op;
}

bool lzf_decode(std::span<const unsigned char> in, std::span<unsigned char> out) {
    // liblzf counts in unsigned int and reads a first control byte whatever the input's length.
    if (in.empty() || in.size() > UINT_MAX || out.size() > UINT_MAX) return false;
    const unsigned in_len = static_cast<unsigned>(in.size());
    const unsigned out_len = static_cast<unsigned>(out.size());
    // liblzf checks every token against both ends (CHECK_INPUT), so a damaged stream stops it with
    // 0 and writes nothing past out_len; a stream that ends early returns its shorter length.
    return lzf_decompress(in.data(), in_len, out.data(), out_len) == out_len && out_len != 0;
}

std::size_t lzf_filter(unsigned flags, std::size_t cd_nelmts, const unsigned cd_values[], std::size_t nbytes,
                       std::size_t* buf_size, void** buf) {
    if ((flags & H5Z_FLAG_REVERSE) == 0) return 0;  // registered without an encoder; never asked to
    if (buf == nullptr || *buf == nullptr || buf_size == nullptr || nbytes == 0 || nbytes > *buf_size) return 0;
    const std::span<const unsigned char> in(static_cast<const unsigned char*>(*buf), nbytes);
    // The size is known before anything is allocated, so a damaged stream costs no memory and the
    // buffer handed back holds exactly what the chunk decodes to.
    const auto size = lzf_decoded_size(in);
    if (!size || *size == 0 || *size > UINT_MAX) return 0;
    // h5py's parameters: the filter's revision, liblzf's API version and the chunk's size in bytes
    // (left out for variable-length types, whose size in memory is not the size in the file).
    if (cd_nelmts >= 3 && cd_values != nullptr && cd_values[2] != 0 && *size != cd_values[2]) return 0;
    // The library releases the buffer it gets back with its own allocator.
    void* out = H5allocate_memory(*size, false);
    if (out == nullptr) return 0;
    if (!lzf_decode(in, std::span<unsigned char>(static_cast<unsigned char*>(out), *size))) {
        H5free_memory(out);
        return 0;
    }
    H5free_memory(*buf);
    *buf = out;
    *buf_size = *size;
    return *size;
}

Result<void> register_lzf_filter() {
    static const H5Z_class2_t kLzf{
        H5Z_CLASS_T_VERS,
        kLzfFilter,
        0,  // no encoder
        1,  // a decoder
        "lzf",
        nullptr,
        nullptr,
        lzf_filter,
    };
    if (H5Zregister(&kLzf) < 0) return fail(library_error().context("cannot register the LZF filter"));
    return {};
}

}  // namespace tovrin::io
