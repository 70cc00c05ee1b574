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

// The mapping as a dict: an exact dict itself, any other mapping copied
// into a dict of the same entries. A TypeError "<argument> must be a
// mapping, not <type>" for anything else.
pb::dict mapping_as_dict(pb::handle value, const char* argument);

// The same, with None taken as an empty dict; the TypeError then says
// "a mapping or None".
pb::dict mapping_or_none_as_dict(pb::handle value, const char* argument);

// `list(value.items())` for a mapping: pairs that hold their key and value,
// so a walk over them stays valid whatever the mapping does meanwhile. A
// TypeError "<argument> must be a mapping, not <type>" for anything else.
pb::list items_of_mapping(pb::handle value, const char* argument);

}  // namespace morvane::py
