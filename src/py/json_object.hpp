// `json.loads` of the interpreter's standard module for the plain tick texts
// publishers send, built directly from the text's bytes.
//
// The standard decoder spends most of its time in Python layers and in
// per-value dispatch; a tick of a few hundred bytes takes microseconds. Texts
// the scanner of core/json_scan accepts are built here into the very values
// the standard decoder gives (dicts filled in document order, so a repeated
// key keeps its first place and its last value; floats converted by the
// interpreter's own string-to-double). Every other text is left to the
// standard decoder, and so is every text while the `json` module a caller
// uses is not the standard one, unchanged.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string_view>

namespace morvane::py {

namespace pb = pybind11;

// Remembers the standard `json` module's decoding functions as loaded.
void remember_stock_json();

// Whether `json_module.loads(text)` is the standard decoding, unchanged.
bool is_stock_json(const pb::handle& json_module);

// `json.loads(text.decode("utf-8"))` for `text` in the accepted subset (which
// is ASCII, so the decoding cannot fail); nullopt for any other text.
std::optional<pb::object> plain_json_object(std::string_view text);

}  // namespace morvane::py
