// Reading rows of an HDF5 dataset of a file entered through the host's
// `h5_file`.
//
// With h5py, `file[name][start:stop]` spends most of its time outside the
// read: item access builds a Dataset whose numpy dtype is derived afresh from
// the file's type, and every slice makes the HDF5 memory type for it again.
// For an h5py File the reader below opens the dataset through h5py's
// low-level API and reads with the same memory type h5py would use, taken
// from a small table of the types seen lately (compared with H5Tequal), so
// the answer is what h5py's own read gives. Anything else (another kind of
// file object, a name that is not a one-dimensional dataset) goes through
// item access and slicing, with their own results and errors.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

namespace morvane::ostrevel {

namespace py = pybind11;

class DatasetReader {
  public:
    // `file[name]`; a missing dataset raises what item access raises (KeyError).
    DatasetReader(const py::object& file, const py::object& name);

    // The number of rows, `len(dataset)`.
    std::size_t rows();
    // `dataset[start:stop]` for 0 <= start <= stop <= rows().
    py::object read(std::size_t start, std::size_t stop);
    // `dataset[start:stop]` with any slice bounds.
    py::object slice(const py::object& start, const py::object& stop);
    // `dataset[:]`: every row.
    py::object read_rows();
    // `dataset[()]`: the whole dataset.
    py::object read_all();

  private:
    py::object dataset();  // the item-access object, made on first need

    py::object file_;
    py::object name_;
    py::object low_;    // h5py DatasetID of a one-dimensional dataset, or None
    py::object space_;  // its file space, selected for each read
    py::object dtype_;
    py::object memory_type_;
    std::size_t rows_ = 0;
    py::object dataset_;
};

}  // namespace morvane::ostrevel
