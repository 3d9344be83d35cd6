#include "tovrin/io/hdf5.hpp"

#include <algorithm>
#include <vector>

#include "tovrin/io/lzf_filter.hpp"

namespace tovrin::io {

std::recursive_mutex& hdf5_mutex() {
    static std::recursive_mutex m;
    return m;
}

namespace {

// What the engine sets up in the library before it opens any file.
Result<void> set_up_library() {
    // A dataset whose filter the library lacks would have it search its plugin folders (those of
    // HDF5_PLUGIN_PATH, or its built-in default) and load every shared library there into this
    // process, running their constructors: code from outside the package, put there by whoever can
    // write to such a folder. The filters the engine decodes are built in. (The HDF5 that `make`
    // builds loads no plugins to begin with, not even one the environment names while the library
    // initialises; this is for any other.)
    if (H5PLset_loading_state(0) < 0) return fail(library_error().context("cannot set up the HDF5 library"));
    return register_lzf_filter();
}

}  // namespace

Hdf5Guard::Hdf5Guard() : lock_(hdf5_mutex()) {
    // No clean-up of the library at process exit: a read given up on (Ctrl-C while the library works
    // through a damaged file) can still be inside it then, and the library closing its files and
    // identifiers under that read crashes the process or prints its error stack. Nothing needs
    // flushing (files are opened read-only); the system reclaims the rest. Only the first call,
    // before the library starts, can ask for this.
    static const bool no_exit_handler = [] { return H5dont_atexit() >= 0; }();
    (void)no_exit_handler;
    H5open();
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    (void)library_set_up();
}

const Result<void>& library_set_up() {
    std::lock_guard<std::recursive_mutex> lock(hdf5_mutex());
    static const Result<void> done = set_up_library();
    return done;
}

namespace {

struct Frame {
    std::string func;
    std::string desc;
};

herr_t collect(unsigned /*n*/, const H5E_error2_t* err, void* data) {
    auto* frames = static_cast<std::vector<Frame>*>(data);
    frames->push_back(Frame{err->func_name ? err->func_name : "", err->desc ? err->desc : ""});
    return 0;
}

}  // namespace

std::string last_error_description() {
    std::lock_guard<std::recursive_mutex> lock(hdf5_mutex());
    std::vector<Frame> frames;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, collect, &frames);
    H5Eclear2(H5E_DEFAULT);
    if (frames.empty()) return "HDF5 reported no further detail";
    // The API call's own description, then the innermost cause, which usually names the object.
    std::string out = frames.front().func + "(): " + frames.front().desc;
    if (frames.size() > 1) out += " (" + frames.back().func + "(): " + frames.back().desc + ")";
    // A chunk whose compressed stream or checksum does not hold is reported by the library only as
    // a failed filter, in words of its own: the plain cause goes first.
    const bool undecodable = std::any_of(frames.begin(), frames.end(), [](const Frame& f) {
        return f.desc == "filter returned failure during read";
    });
    if (undecodable) out = "a stored chunk is damaged and does not decode: " + out;
    return out;
}

Error library_error() { return Error(last_error_description()); }

}  // namespace tovrin::io
