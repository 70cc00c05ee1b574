/*
 * Reads the current day's bars of an instrument from the real-time store and holds them either as
 * decoded Python records or as rows of a native JSON table. CurrentDayRows::read calls the
 * instance's own _redis_history and _filter_out when either is replaced. Otherwise, for an
 * unmodified store and a positive integer count, it parses the raw LRANGE reply in C++ and keeps
 * the indices of the current day's rows. Whenever a record, field or bound fails the native
 * checks, it goes back to the store's JSON decoding and records_of_day. Every later accessor
 * branches on native_, so both forms answer alike. In the native form dates() must run before
 * drop(), which uses the per-row dates dates() stores, and working_fields and
 * first_trading_date_text read the first row, so they need at least one.
 */
#include "realtime.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/realtime_rows.hpp"
#include "py/capi.hpp"
#include "py/numpy_struct.hpp"

namespace paskerel {

namespace core = morvane::core;
namespace np = morvane::py::numpy;

namespace {

// The key of the store module in sys.modules, and the __module__ text its functions must carry.
constexpr const char* kCastevorModule = "kavrix_mod_morvane_data.castevor";

// The bar vocabulary, in its order: the fields a real-time row carries when
// a request names none.
constexpr std::array<const char*, 17> kBarFields{"datetime",
                                                 "open",
                                                 "close",
                                                 "high",
                                                 "low",
                                                 "limit_up",
                                                 "limit_down",
                                                 "total_turnover",
                                                 "volume",
                                                 "acc_net_value",
                                                 "unit_net_value",
                                                 "discount_rate",
                                                 "settlement",
                                                 "prev_settlement",
                                                 "open_interest",
                                                 "basis_spread",
                                                 "trading_date"};

// The real-time store's module as loaded now, held: a request looks it up
// once and keeps it, whatever leaves `sys.modules` meanwhile. Null when it is
// not loaded.
pb::object castevor_module() {
    // PyDict_GetItemString gives a borrowed reference or null without raising; a null result
    // becomes an empty object, which module_names then treats as no module.
    return pb::reinterpret_borrow<pb::object>(
        PyDict_GetItemString(PyImport_GetModuleDict(), kCastevorModule));
}

// False for null and for any non-str, so it can be given a function's __module__ whatever that
// holds.
bool text_equals(PyObject* value, const char* text) {
    return value != nullptr && PyUnicode_Check(value) &&
           PyUnicode_CompareWithASCIIString(value, text) == 0;
}

// Whether `function` is the store's own `history`: a function of the store
// module whose native body is the store's.
bool is_store_history(PyObject* function) {
    // One verified function is remembered, so a repeat call with the same object skips the checks
    // below.
    static PyObject* verified = nullptr;
    if (function == verified) return true;
    if (function == nullptr || !PyFunction_Check(function)) return false;
    // The function's __module__ must be the store module, and its globals must hold a __body that
    // is a C function whose method name is exactly "RedisStore.history"; any other shape counts as
    // not the store's own history.
    if (!text_equals(PyFunction_GET_MODULE(function), kCastevorModule)) return false;
    PyObject* body = PyDict_GetItemString(PyFunction_GET_GLOBALS(function), "__body");
    if (body == nullptr || !PyCFunction_Check(body)) return false;
    const char* name = reinterpret_cast<PyCFunctionObject*>(body)->m_ml->ml_name;
    if (name == nullptr || std::string_view(name) != "RedisStore.history") return false;
    // Held, so that no other object can ever take its address.
    Py_INCREF(function);
    // The new function is held before the old one is released; the early return above means the
    // two are never the same object here.
    Py_XDECREF(verified);
    verified = function;
    return true;
}

// The names of a module, or null for anything else: `sys.modules` may hold
// any object (a test double, a lazy proxy), which then is not the plain
// store's module or library.
PyObject* module_names(PyObject* module) {
    if (module == nullptr || !PyModule_Check(module)) return nullptr;
    return PyModule_GetDict(module);
}

// `name` among the module's names, or null (also for no module).
PyObject* module_name(PyObject* module, const char* name) {
    PyObject* names = module_names(module);
    return names == nullptr ? nullptr : PyDict_GetItemString(names, name);
}

// Whether the store decodes its records with the JSON library's own `loads`.
bool decodes_with_library(PyObject* module) {
    // True only when the module's global json is the very object imported as simplejson, and that
    // library's loads is a Python function of simplejson itself, so the native parser is used only
    // where the store would decode with that library.
    PyObject* json = module_name(module, "json");
    PyObject* library = PyDict_GetItemString(PyImport_GetModuleDict(), "simplejson");
    if (json == nullptr || json != library) return false;
    PyObject* loads = module_name(library, "loads");
    return loads != nullptr && PyFunction_Check(loads) &&
           text_equals(PyFunction_GET_MODULE(loads), "simplejson");
}

// Whether `store` reads its bar lists exactly as the unmodified RedisStore of
// the store's `module`: then its LRANGE reply may be read natively.
bool is_plain_store(pb::handle store, pb::handle module) {
    PyObject* cls = module_name(module.ptr(), "RedisStore");
    // The store's type must be the module's RedisStore itself; a subclass fails this identity
    // test.
    if (cls == nullptr || reinterpret_cast<PyObject*>(Py_TYPE(store.ptr())) != cls) return false;
    static PyObject* history_name = morvane::py::intern("history");
    // Since the original compared against is the type's own lookup, this fails only when the
    // instance holds its own history attribute.
    if (!answers_with(store, history_name, _PyType_Lookup(Py_TYPE(store.ptr()), history_name))) {
        return false;
    }
    return is_store_history(_PyType_Lookup(Py_TYPE(store.ptr()), history_name)) &&
           decodes_with_library(module.ptr());
}

// The records of an LRANGE reply decoded as the store of `module` does:
// strict UTF-8, then its JSON parser.
pb::list decode_reply(pb::handle module, pb::handle reply) {
    pb::list records;
    // A None reply gives no records; otherwise each raw entry is decoded in reply order with the
    // module's json.loads.
    if (reply.is_none()) return records;
    const pb::object loads = module.attr("json").attr("loads");
    for (pb::handle raw : reply) {
        records.append(morvane::py::decode_json_record(loads, raw));
    }
    return records;
}

// A str's UTF-8 bytes, or nothing for another object (or one that has none).
bool utf8_text(pb::handle value, std::string& out) {
    if (!PyUnicode_Check(value.ptr())) return false;
    Py_ssize_t size = 0;
    // A str holding a lone surrogate has no UTF-8 form; that error is cleared so the caller just
    // takes the Python path.
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (data == nullptr) {
        PyErr_Clear();
        return false;
    }
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

bool exact_int64(pb::handle value, std::int64_t& out) {
    // Only an exact int is accepted, so bool and other int subclasses fail.
    if (!PyLong_CheckExact(value.ptr())) return false;
    int overflow = 0;
    const long long result = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // An out-of-range value sets overflow rather than an error, and the function then returns
    // false.
    if (result == -1 && PyErr_Occurred()) throw pb::error_already_set();
    out = result;
    return overflow == 0;
}

pb::object field_type(pb::handle name) {
    // datetime is uint64 and every other field float64, matching the fill functions used in
    // to_array.
    return names["np"].attr(equals(name, texts.datetime) ? "uint64" : "float64");
}

pb::list type_pairs(const pb::list& fields) {
    pb::list pairs;
    for (pb::handle name : fields)
        pairs.append(pb::make_tuple(name, field_type(name)));
    return pairs;
}

}  // namespace

CurrentDayRows CurrentDayRows::read(pb::handle self, pb::handle instrument, pb::handle bars_needed,
                                    pb::handle dt, pb::handle fields) {
    CurrentDayRows rows;
    // When either step is replaced on the instance or in a subclass, both are called through
    // Python in their usual order and the filtered list becomes the records, leaving the native
    // form unused.
    if (!answers_with(self, texts.redis_history, originals.redis_history) ||
        !answers_with(self, texts.filter_out, originals.filter_out)) {
        const pb::object records = attr(self, texts.redis_history)(instrument, bars_needed, dt);
        rows.records_ = pb::list(attr(self, texts.filter_out)(instrument, dt, records));
        return rows;
    }

    // `_redis_history`: one read of the store, and its records decoded (a
    // bad record fails here, as the store fails).
    pb::object records = pb::list();
    pb::object module;  // the store's, when its reply is read here
    pb::object reply;
    bool parsed = false;
    // A continuous contract with no dominant contract gives None here; nothing is read and the day
    // filter below runs over an empty list.
    const pb::object order_book_id = store_identifier(self, instrument, dt);
    if (!order_book_id.is_none()) {
        const pb::object store = attr(self, texts.castevor);
        module = castevor_module();
        std::int64_t count = 0;
        // For example bars_needed 240 reads the range -240..-1, the newest 240 entries. A count
        // that is not an exact int, overflows 64 bits or is not positive, or a store that is not
        // plain, goes through the store's own history with the original argument.
        if (is_plain_store(store, module) && exact_int64(bars_needed, count) && count > 0) {
            reply = store.attr("_redis").attr("lrange")(order_book_id, pb::int_(-count), -1);
            parsed = rows.parse(reply, fields);
            // A reply the native parser rejects is decoded once here as the store would, so a bad
            // record fails as the store fails.
            if (!parsed) records = decode_reply(module, reply);
        } else {
            records = store.attr("history")(order_book_id, bars_needed);
        }
    }

    // `_filter_out`: the bars of the current day.
    const DayRule rule = day_rule(self, instrument, dt);
    // A parsed reply whose bound, keys or values fail keep_current_day is decoded now and filtered
    // in Python instead.
    if (parsed) {
        if (rows.keep_current_day(rule, fields)) return rows;
        records = decode_reply(module, reply);
    }
    rows.records_ = records_of_day(rule, records, RecordKind::bar);
    return rows;
}

std::size_t CurrentDayRows::key_index(const std::string& key) const {
    // Returns keys_.size() for a key not present.
    return static_cast<std::size_t>(std::find(keys_.begin(), keys_.end(), key) - keys_.begin());
}

bool CurrentDayRows::parse(pb::handle reply, pb::handle fields) {
    // Only an exact list or None is parsed natively; None counts as no entries.
    if (!reply.is_none() && !PyList_CheckExact(reply.ptr())) return false;

    // The keys read: the date-time and the trading date, and every field.
    keys_ = {"datetime", "trading_date"};
    std::vector<std::string> field_keys;
    std::string key;
    // No fields means the whole bar vocabulary; a single name must be an exact str and a list must
    // be exact and hold exact strs, while a tuple or other sequence is left to the Python path.
    if (fields.is_none()) {
        for (const char* name : kBarFields)
            field_keys.emplace_back(name);
    } else if (PyUnicode_Check(fields.ptr())) {
        if (!PyUnicode_CheckExact(fields.ptr()) || !utf8_text(fields, key)) return false;
        field_keys.push_back(key);
    } else {
        if (!PyList_CheckExact(fields.ptr())) return false;
        for (pb::handle name : fields) {
            if (!PyUnicode_CheckExact(name.ptr()) || !utf8_text(name, key)) return false;
            field_keys.push_back(key);
        }
    }
    // datetime and trading_date keep positions 0 and 1, which the methods below read by index; a
    // field already listed is skipped, so fields ["close", "datetime", "close"] give keys
    // datetime, trading_date, close.
    for (const std::string& name : field_keys) {
        if (std::find(keys_.begin(), keys_.end(), name) == keys_.end()) keys_.push_back(name);
    }

    table_ = std::make_unique<core::JsonRecordTable>(keys_);
    const Py_ssize_t size = reply.is_none() ? 0 : PyList_GET_SIZE(reply.ptr());
    table_->reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* raw = PyList_GET_ITEM(reply.ptr(), i);
        // Each entry must be exact bytes that the table accepts as a record; the first that fails
        // abandons the native parse.
        if (!PyBytes_CheckExact(raw)) return false;
        const std::string_view text(PyBytes_AS_STRING(raw),
                                    static_cast<std::size_t>(PyBytes_GET_SIZE(raw)));
        if (!table_->add(text)) return false;
    }
    return true;
}

bool CurrentDayRows::keep_current_day(const DayRule& rule, pb::handle fields) {
    std::int64_t bound = 0;
    if (!exact_int64(rule.bound, bound)) return false;
    std::vector<std::string> field_keys;
    if (fields.is_none()) {
        for (const char* name : kBarFields)
            field_keys.emplace_back(name);
    } else {
        // With named fields, the fields to check are those after datetime and trading_date in
        // keys_.
        field_keys.assign(keys_.begin() + 2, keys_.end());
    }

    // The current day's rows, by the key the rule reads in every record.
    std::vector<std::size_t> all(table_->size());
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = i;
    std::vector<std::int64_t> values;
    const std::size_t datetime_key = 0;
    const std::size_t trading_date_key = 1;
    // Futures rows are chosen by their trading-date column and other instruments by their
    // date-time column, each against the rule's bound; every record must hold an integer in that
    // column.
    if (!core::integer_column(*table_, rule.future ? trading_date_key : datetime_key, all,
                              values)) {
        return false;
    }
    rows_ =
        rule.future ? core::rows_of_trading_date(values, bound) : core::rows_from(values, bound);

    // What the kept rows are read for: their date-time (a date-time number
    // at least 0), their trading date (an integer), and each field a number.
    if (!core::all_numbers(*table_, datetime_key, rows_, true)) return false;
    // Kept rows need an integer trading date, which first_trading_date_text reads.
    if (!core::integer_column(*table_, trading_date_key, rows_, values)) return false;
    if (fields.is_none()) {
        // Every row carries the same bar fields, each a number.
        for (const std::string& name : field_keys) {
            // The first kept row decides each bar field: if it carries the field every kept row
            // must hold a number there, and if it lacks it every kept row must lack it, because
            // working_fields takes the carried fields from the first row alone.
            const std::size_t k = key_index(name);
            const bool first_has = !rows_.empty() && table_->at(rows_.front(), k).kind !=
                                                         core::JsonNumber::Kind::missing;
            for (const std::size_t row : rows_) {
                const core::JsonNumber& value = table_->at(row, k);
                if (first_has ? !value.is_number()
                              : value.kind != core::JsonNumber::Kind::missing) {
                    return false;
                }
            }
        }
    } else {
        for (const std::string& name : field_keys) {
            if (!core::all_numbers(*table_, key_index(name), rows_, name == "datetime")) {
                return false;
            }
        }
    }
    // Set only after every check passed, so a failure part way leaves the Python form in force.
    native_ = true;
    return true;
}

bool CurrentDayRows::empty() const {
    return native_ ? rows_.empty() : pb::len(records_) == 0;
}

std::vector<pb::object> CurrentDayRows::dates() {
    std::vector<pb::object> dates;
    // The native dates are stored per row in row_dates_ for drop; the answer lists each distinct
    // date once, as ints, in order of first appearance.
    if (native_) {
        std::vector<std::int64_t> datetimes;
        core::integer_column(*table_, 0, rows_, datetimes);
        std::vector<std::size_t> positions(rows_.size());
        for (std::size_t i = 0; i < positions.size(); ++i)
            positions[i] = i;
        row_dates_ = core::dates_of(datetimes, positions);
        for (const std::int64_t date : core::distinct_in_order(row_dates_))
            dates.push_back(pb::int_(date));
        return dates;
    }
    const pb::dict seen;  // distinct, in order of first occurrence
    const pb::int_ scale(1000000);
    for (pb::handle record : records_) {
        const pb::object date =
            steal_or_throw(PyNumber_FloorDivide(item(record, texts.datetime).ptr(), scale.ptr()));
        if (!contains(seen, date)) {
            seen[date] = pb::none();
            dates.push_back(date);
        }
    }
    return dates;
}

void CurrentDayRows::drop(const std::vector<pb::object>& dates) {
    if (dates.empty()) return;
    if (native_) {
        std::vector<std::int64_t> dropped;
        // Native rows are dropped by their dates in row_dates_, which dates() must already have
        // filled for the same rows.
        for (const pb::object& date : dates)
            dropped.push_back(index_value(date, "date"));
        core::drop_dates(rows_, row_dates_, dropped);
        return;
    }
    const pb::object dropped = steal_or_throw(PySet_New(nullptr));
    for (const pb::object& date : dates) {
        if (PySet_Add(dropped.ptr(), date.ptr()) != 0) throw pb::error_already_set();
    }
    const pb::int_ scale(1000000);
    pb::list kept;
    for (pb::handle record : records_) {
        const pb::object date =
            steal_or_throw(PyNumber_FloorDivide(item(record, texts.datetime).ptr(), scale.ptr()));
        // Records keep their order; a record goes when its date, computed as in dates(), is in the
        // set.
        if (!contains(dropped, date)) kept.append(record);
    }
    records_ = kept;
}

pb::object CurrentDayRows::first_record() const {
    // Raises IndexError through steal_or_throw when there are no records.
    return steal_or_throw(PySequence_GetItem(records_.ptr(), 0));
}

pb::list CurrentDayRows::working_fields(pb::handle fields) const {
    pb::list working;
    // Without named fields the answer is the bar fields the first row carries, in vocabulary
    // order; named fields are copied and datetime is added when absent, so "close" gives ["close",
    // "datetime"].
    if (fields.is_none()) {
        for (const char* name : kBarFields) {
            const bool carried = native_ ? table_->at(rows_.front(), key_index(name)).kind !=
                                               core::JsonNumber::Kind::missing
                                         : contains(first_record(), pb::str(name));
            if (carried) working.append(name);
        }
        return working;
    }
    if (PyUnicode_Check(fields.ptr())) {
        working.append(fields);
    } else {
        working = steal_or_throw(PySequence_List(fields.ptr()));
    }
    if (!contains(working, pb::handle(texts.datetime))) working.append(texts.datetime);
    return working;
}

pb::object CurrentDayRows::first_trading_date_text() const {
    // Native rows give the decimal text of the integer trading date; Python records give str() of
    // whatever the first record holds.
    if (native_) return pb::str(std::to_string(table_->at(rows_.front(), 1).integer));
    return steal_or_throw(PyObject_Str(item(first_record(), texts.trading_date).ptr()));
}

pb::object CurrentDayRows::to_array(const pb::list& fields) const {
    const pb::list pairs = type_pairs(fields);
    // The Python path builds one tuple per record in field order and lets numpy convert them to
    // the structured dtype.
    if (!native_) {
        pb::list data;
        for (pb::handle record : records_) {
            pb::tuple row(pb::len(fields));
            std::size_t i = 0;
            for (pb::handle name : fields)
                row[i++] = item(record, name);
            data.append(row);
        }
        return names["np"].attr("array")(data, pb::arg("dtype") = pairs);
    }
    const pb::object dtype = names["np"].attr("dtype")(pairs);
    // The native path allocates the array once and fills each column in place through its stride;
    // with no rows the empty array of the right dtype is returned.
    pb::object array = np::empty(rows_.size(), dtype);
    if (rows_.empty()) return array;
    const np::Records records(array, "array");
    std::string key;
    for (pb::handle name : fields) {
        const np::Column column = records.column(records.field(name), rows_.size());
        utf8_text(name, key);
        const std::size_t k = key_index(key);
        if (equals(name, texts.datetime)) {
            core::fill_unsigned(*table_, k, rows_, {column.data, column.stride, column.length});
        } else {
            core::fill_doubles(*table_, k, rows_, {column.data, column.stride, column.length});
        }
    }
    return array;
}

}  // namespace paskerel
