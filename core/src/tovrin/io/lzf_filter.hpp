// LZF, the compression h5py offers besides gzip (anndata's `write_h5ad(compression="lzf")`), read
// through an HDF5 filter of our own under h5py's filter id, so that the library never goes looking
// for a plugin to decode it. Decode only: the engine writes no HDF5.
#pragma once

#include <hdf5.h>

#include <cstddef>
#include <optional>
#include <span>

#include "tovrin/error.hpp"

namespace tovrin::io {

// The id h5py registered for LZF with the HDF Group; every LZF writer uses it.
inline constexpr H5Z_filter_t kLzfFilter = 32000;

// How far LZF can expand what is stored. A literal run is a control byte and its 1 to 32 bytes, so
// it never expands; a back reference is a control byte, an optional length byte and an offset byte,
// and repeats at most 7 + 255 + 2 = 264 bytes from 3. The best case is therefore 264 / 3 = 88 output
// bytes per input byte, and the stream must open with a literal, so n stored bytes decode to fewer
// than 88 n.
inline constexpr double kMaxLzfRatio = 88.0;

// The number of bytes an LZF stream decodes to, found by walking its tokens without copying any:
// nothing when it is damaged (a token that runs past the end of the input, or a back reference to
// before the start of the output).
std::optional<std::size_t> lzf_decoded_size(std::span<const unsigned char> in);

// Decodes `in` into `out`, which it must fill exactly: false when the stream is damaged or decodes
// to any other length. Nothing is written beyond `out`.
bool lzf_decode(std::span<const unsigned char> in, std::span<unsigned char> out);

// The filter HDF5 calls for each LZF chunk it reads (an H5Z_func_t). The chunk is decoded into a
// buffer of exactly its decoded size; when the filter's parameters carry the chunk's size, as h5py
// writes it for every fixed-size type, the chunk must decode to that size. Returns 0, leaving the
// chunk to the library to release, when it does not decode.
std::size_t lzf_filter(unsigned flags, std::size_t cd_nelmts, const unsigned cd_values[], std::size_t nbytes,
                       std::size_t* buf_size, void** buf);

// Registers the filter with the library; done once, under the library's lock.
Result<void> register_lzf_filter();

}  // namespace tovrin::io
