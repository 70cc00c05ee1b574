// Arguments that take a mapping, such as the futures-cost overrides of the
// configuration: any `collections.abc.Mapping` is accepted (a dict, a dict
// subclass such as OrderedDict, or another mapping type a configuration
// loader makes), not only an exact dict.
#pragma once

#include <pybind11/pybind11.h>

namespace morvane::py {

namespace pb = pybind11;

// `isinstance(value, collections.abc.Mapping)`
bool is_mapping(pb::handle value);

// `dict(value)` for a mapping, an empty dict for None; a TypeError
// "<argument> must be a mapping or None, not <type>" for anything else.
pb::dict dict_of_mapping_or_none(pb::handle value, const char* argument);

// `list(value.items())` for a mapping: pairs that hold their key and value,
// so a walk over them stays valid whatever the mapping does meanwhile. A
// TypeError "<argument> must be a mapping, not <type>" for anything else.
pb::list items_of_mapping(pb::handle value, const char* argument);

}  // namespace morvane::py
