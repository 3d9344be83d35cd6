#include "tovrin/io/hdf5.hpp"

#include <vector>

namespace tovrin::io {

std::recursive_mutex& hdf5_mutex() {
    static std::recursive_mutex m;
    return m;
}

Hdf5Guard::Hdf5Guard() : lock_(hdf5_mutex()) {
    H5open();
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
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
    return out;
}

}  // namespace tovrin::io
