/*
 * Builds Python values from a JSON text the scanner of core/json_scan has tokenised, and tells
 * whether a `json` module still holds the standard decoding pieces recorded earlier.
 * `remember_stock_json` stores owned references and interned attribute names in the file-wide
 * `stock`, and `is_stock_json` reads each attribute again and compares identities.
 * `plain_json_object` walks the token list depth first with a `Builder`, where each container
 * token is followed by its children.
 */
#include "py/json_object.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "core/json_scan.hpp"
#include "py/capi.hpp"

namespace morvane::py {

namespace {

using core::JsonToken;

// All fields stay null until `remember_stock_json` finishes in full. A null `module` is the test
// for "nothing remembered".
struct StockJson {
    PyObject* module = nullptr;
    PyObject* loads = nullptr;
    PyObject* decoder = nullptr;
    PyObject* scan_once = nullptr;
    PyObject* decode = nullptr;
    PyObject* raw_decode = nullptr;
    PyObject* loads_name = nullptr;
    PyObject* decoder_name = nullptr;
    PyObject* scan_once_name = nullptr;
    PyObject* decode_name = nullptr;
    PyObject* raw_decode_name = nullptr;
};

StockJson stock;

// `obj.<name>` is `expected` (for a method: the function bound to `obj`).
bool attribute_is(PyObject* obj, PyObject* name, PyObject* expected, bool method) {
    PyObject* value = PyObject_GetAttr(obj, name);
    if (value == nullptr) {
        clear_ordinary_error();
        return false;
    }
    const bool same = method ? PyMethod_Check(value) && PyMethod_GET_FUNCTION(value) == expected &&
                                   PyMethod_GET_SELF(value) == obj
                             : value == expected;
    Py_DECREF(value);
    return same;
}

// Creates a compact str whose highest character is 127, so it stores one byte per character and
// the chars are copied straight in; the text must be ASCII. A failed allocation returns null to
// the caller's steal_or_throw.
PyObject* ascii_text(std::string_view chars) {
    PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(chars.size()), 127);
    if (text != nullptr) std::memcpy(PyUnicode_1BYTE_DATA(text), chars.data(), chars.size());
    return text;
}

// Builds the value starting at `tokens[index]`; `index` moves past it.
class Builder {
  public:
    Builder(std::string_view text, const std::vector<JsonToken>& tokens)
        : text_(text), tokens_(tokens) {}

    // Takes the token at index_ and advances first, so the recursive calls for children consume
    // the tokens after it. For {"a":[1,2]} the tokens are object(size 1), string a, array(size 2),
    // integer 1 and integer 2. The object loop builds the key, then the value, which is the array
    // that takes two more tokens.
    pb::object value() {
        const JsonToken& token = tokens_[index_++];
        switch (token.kind) {
            case JsonToken::Kind::object: {
                pb::object dict = steal_or_throw(PyDict_New());
                for (std::uint32_t i = 0; i < token.size; ++i) {
                    const pb::object key = value();
                    const pb::object member = value();
                    // On a repeated key, PyDict_SetItem replaces the value but keeps the key's
                    // first position.
                    if (PyDict_SetItem(dict.ptr(), key.ptr(), member.ptr()) != 0)
                        throw pb::error_already_set();
                }
                return dict;
            }
            case JsonToken::Kind::array: {
                pb::object list = steal_or_throw(PyList_New(token.size));
                for (std::uint32_t i = 0; i < token.size; ++i)
                    PyList_SET_ITEM(list.ptr(), i, value().release().ptr());
                return list;
            }
            case JsonToken::Kind::string: {
                const std::string_view raw = text_.substr(token.begin, token.size);
                if (!token.escaped) return steal_or_throw(ascii_text(raw));
                return steal_or_throw(ascii_text(core::unescape_json_string(raw)));
            }
            case JsonToken::Kind::integer:
                return steal_or_throw(PyLong_FromLongLong(integer(token)));
            case JsonToken::Kind::real:
                return steal_or_throw(PyFloat_FromDouble(real(token)));
            case JsonToken::Kind::true_value:
                return pb::reinterpret_borrow<pb::object>(Py_True);
            case JsonToken::Kind::false_value:
                return pb::reinterpret_borrow<pb::object>(Py_False);
            case JsonToken::Kind::null:
                break;
        }
        return pb::none();
    }

  private:
    // Accumulates digits into a long long with no overflow check, so the token must fit. For
    // "-42", `negative` is set, "42" gives 42, and the result is -42.
    long long integer(const JsonToken& token) const {
        const std::string_view digits = text_.substr(token.begin, token.size);
        const bool negative = digits.front() == '-';
        long long value = 0;
        for (const char c : digits.substr(negative ? 1 : 0))
            value = value * 10 + (c - '0');
        return negative ? -value : value;
    }

    // float() of the number's text: exactly when that is plain arithmetic,
    // else the interpreter's own conversion.
    double real(const JsonToken& token) const {
        const std::string_view number = text_.substr(token.begin, token.size);
        if (const auto exact = core::exact_small_decimal(number)) return *exact;
        // The text is NUL-terminated in a fixed buffer, so the token must be at most 63 characters
        // long here.
        char buffer[64];
        std::memcpy(buffer, text_.data() + token.begin, token.size);
        buffer[token.size] = '\0';
        const double value = PyOS_string_to_double(buffer, nullptr, nullptr);
        // -1.0 is both a valid result and the error marker, so only an error set alongside it
        // means failure.
        if (value == -1.0 && PyErr_Occurred()) throw pb::error_already_set();
        return value;
    }

    std::string_view text_;
    const std::vector<JsonToken>& tokens_;
    std::size_t index_ = 0;
};

}  // namespace

// A set `stock.module` returns at once. When the decoder's type lacks `decode` or `raw_decode`,
// nothing is stored, so `stock` stays empty, `is_stock_json` stays false and a later call tries
// again.
void remember_stock_json() {
    if (stock.module != nullptr) return;
    PyObject* module = PyImport_ImportModule("json");
    if (module == nullptr) throw pb::error_already_set();
    StockJson found;
    found.module = module;  // held to the end of the process
    found.loads_name = intern("loads");
    found.decoder_name = intern("_default_decoder");
    found.scan_once_name = intern("scan_once");
    found.decode_name = intern("decode");
    found.raw_decode_name = intern("raw_decode");
    found.loads = steal_or_throw(PyObject_GetAttr(module, found.loads_name)).release().ptr();
    found.decoder = steal_or_throw(PyObject_GetAttr(module, found.decoder_name)).release().ptr();
    found.scan_once =
        steal_or_throw(PyObject_GetAttr(found.decoder, found.scan_once_name)).release().ptr();
    PyTypeObject* decoder_type = Py_TYPE(found.decoder);
    // _PyType_Lookup searches the type's MRO without running descriptors and returns borrowed
    // pointers. These raw functions are later matched against the functions inside the bound
    // methods.
    PyObject* decode = _PyType_Lookup(decoder_type, found.decode_name);
    PyObject* raw_decode = _PyType_Lookup(decoder_type, found.raw_decode_name);
    if (decode == nullptr || raw_decode == nullptr) return;  // not the decoder known here
    found.decode = Py_NewRef(decode);
    found.raw_decode = Py_NewRef(raw_decode);
    stock = found;
}

bool is_stock_json(const pb::handle& json_module) {
    // The module must be the very object remembered. Then every remembered attribute must still be
    // the same object, so a replaced `loads`, decoder, `scan_once`, `decode` or `raw_decode` makes
    // this false.
    if (stock.module == nullptr || json_module.ptr() != stock.module) return false;
    return attribute_is(stock.module, stock.loads_name, stock.loads, false) &&
           attribute_is(stock.module, stock.decoder_name, stock.decoder, false) &&
           attribute_is(stock.decoder, stock.scan_once_name, stock.scan_once, false) &&
           attribute_is(stock.decoder, stock.decode_name, stock.decode, true) &&
           attribute_is(stock.decoder, stock.raw_decode_name, stock.raw_decode, true);
}

// Returns nullopt when the scanner rejects the text; otherwise the first token is the top-level
// object.
std::optional<pb::object> plain_json_object(std::string_view text) {
    const auto tokens = core::scan_json_object(text);
    if (!tokens) return std::nullopt;
    return Builder(text, *tokens).value();
}

}  // namespace morvane::py
