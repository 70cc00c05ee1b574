// kavrix_mod_morvane_data.castevor: the real-time store.
//
// `RedisStore` reads the key space the market-data publisher fills (bar
// lists, tick lists, snapshots and the settlement hash) and decodes what it
// finds; every command goes through `Redis`, a redis-py client that sends a
// failed command once more on a fresh socket before giving up.

#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "py/capi.hpp"
#include "py/host_class.hpp"
#include "py/host_modules.hpp"
#include "py/module.hpp"

namespace {

namespace py = pybind11;
using morvane::py::ClassBuilder;
using morvane::py::decode_json_record;
using morvane::py::Handling;
using morvane::py::ModuleNamespace;
using morvane::py::steal_or_throw;

// `np`, `json`, `redis` and the two classes, looked up at each use.
ModuleNamespace names;

// ---------------------------------------------------------------------------
// Redis: a command that fails with a connection, time-out or Redis error is
// sent once more, at once, on the same connection object after dropping its
// socket.

// One exchange: send the words, parse the reply.
py::object send_and_parse(const py::object& client, const py::object& connection,
                          const py::args& words, const py::object& command_name,
                          const py::kwargs& options) {
    connection.attr("send_command")(*words);
    return client.attr("parse_response")(connection, command_name, **options);
}

bool is_resent(const py::error_already_set& error) {
    py::object redis_error = names["redis"].attr("exceptions").attr("RedisError");
    return error.matches(py::make_tuple(py::handle(PyExc_ConnectionError),
                                        py::handle(PyExc_TimeoutError), redis_error));
}

// The first attempt and its one resend. Any other failure of the first
// attempt may have left part of a reply on the socket, so the connection is
// dropped before the error goes on: the pool must never hand it out like that.
py::object send_with_one_resend(const py::object& client, const py::object& connection,
                                const py::args& words, const py::object& command_name,
                                const py::kwargs& options) {
    try {
        return send_and_parse(client, connection, words, command_name, options);
    } catch (const py::error_already_set& first) {
        const Handling handling(first);
        if (is_resent(first)) {
            connection.attr("disconnect")();
            return send_and_parse(client, connection, words, command_name, options);
        }
        // The caller must see the error of the command, not one of the
        // clean-up: a failing disconnect is dropped (the pool's next use of
        // the connection reconnects or fails on its own).
        try {
            connection.attr("disconnect")();
        } catch (const py::error_already_set&) {
        }
        throw;
    }
}

py::object execute_command(const py::object& self, const py::args& args,
                           const py::kwargs& options) {
    const py::object pool = self.attr("connection_pool");
    const py::object command_name = args[0];
    const py::object connection = pool.attr("get_connection")(command_name, **options);

    // The connection goes back to the pool exactly once, whatever happened.
    py::object reply;
    try {
        reply = send_with_one_resend(self, connection, args, command_name, options);
    } catch (const py::error_already_set& error) {
        const Handling handling(error);  // as in a `finally` block
        pool.attr("release")(connection);
        throw;
    } catch (...) {
        // A forced unwind at exit may pass here: check before touching Python.
        morvane::py::ensure_thread_may_touch_python();
        pool.attr("release")(connection);
        throw;
    }
    pool.attr("release")(connection);
    return reply;
}

// ---------------------------------------------------------------------------
// RedisStore

// Every record of a list reply, in the reply's order; the first bad record
// fails the whole read. The reply is walked with Python's own iterator, which
// holds each record and follows the list's changes: a client may keep the
// list it answered, and the decoder is code that may change it.
py::list decode_records(const py::object& reply) {
    const py::object loads = names["json"].attr("loads");
    py::list records;
    for (const py::handle raw : reply)
        records.append(decode_json_record(loads, raw));
    return records;
}

// A count argument as a plain integer: any integer (`operator.index`, so
// numpy integers too) from 0 to the largest signed 64-bit one, the range of
// the list indices the server takes. Checked before anything is sent: the
// server would refuse anything else, and the client resend it.
std::int64_t count_value(const py::object& count, const char* count_name) {
    if (!PyIndex_Check(count.ptr())) {
        throw py::type_error(py::str("{} must be an integer, got {}")
                                 .format(count_name, Py_TYPE(count.ptr())->tp_name)
                                 .cast<std::string>());
    }
    const py::object index = steal_or_throw(PyNumber_Index(count.ptr()));
    if (index < py::int_(0)) {
        throw py::value_error(py::str("{} must not be negative, got {!r}")
                                  .format(count_name, index)
                                  .cast<std::string>());
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0) {
        throw py::value_error(py::str("{} must fit a signed 64-bit integer, got {!r}")
                                  .format(count_name, index)
                                  .cast<std::string>());
    }
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

// The newest `count` elements of a list key, oldest first. A count of 0 asks
// for nothing, so nothing is sent.
py::object read_newest(const py::object& self, const py::object& key, const py::object& count,
                       const char* count_name) {
    const std::int64_t newest = count_value(count, count_name);
    if (newest == 0) return py::list();
    py::object reply = self.attr("_redis").attr("lrange")(key, py::int_(-newest), -1);
    if (reply.is_none()) return py::list();
    return decode_records(reply);
}

// `RedisStore.<prefix> + order_book_id`, the prefix read through the class:
// a TypeError for a non-text identifier.
py::object prefixed(const char* prefix, const py::object& order_book_id) {
    return steal_or_throw(
        PyNumber_Add(names["RedisStore"].attr(prefix).ptr(), order_book_id.ptr()));
}

void init_store(const py::object& self, const py::object& redis_url) {
    self.attr("_redis") = names["Redis"].attr("from_url")(redis_url);
}

py::object get_current_bar(const py::object& self, const py::object& order_book_id) {
    py::object reply = self.attr("_redis").attr("lindex")(order_book_id, -1);
    if (reply.is_none()) return py::none();
    return decode_json_record(names["json"].attr("loads"), reply);
}

py::object history(const py::object& self, const py::object& order_book_id,
                   const py::object& bar_count) {
    return read_newest(self, order_book_id, bar_count, "bar_count");
}

py::object history_ticks(const py::object& self, const py::object& order_book_id,
                         const py::object& count) {
    const py::object key = prefixed("tick_prefix", order_book_id);
    return read_newest(self, key, count, "count");
}

// Depth lists, plural key first: a missing plural key takes the singular
// key's value, or a new empty list.
constexpr std::array<std::pair<const char*, const char*>, 4> kDepthKeys{{
    {"asks", "ask"},
    {"bids", "bid"},
    {"ask_vols", "ask_vol"},
    {"bid_vols", "bid_vol"},
}};

// `snapshot.get(key, [])`
py::object get_or_new_list(const py::object& snapshot, const py::str& key) {
    if (!PyDict_CheckExact(snapshot.ptr())) return snapshot.attr("get")(key, py::list());
    PyObject* value = PyDict_GetItemWithError(snapshot.ptr(), key.ptr());
    if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::list();
}

py::object get_snapshot(const py::object& self, const py::object& order_book_id) {
    const py::object key = prefixed("snapshot_prefix", order_book_id);
    py::object reply = self.attr("_redis").attr("get")(key);
    if (reply.is_none()) return py::none();
    py::object snapshot = decode_json_record(names["json"].attr("loads"), reply);
    // Only an object has depth keys: a stored list, text or number is refused
    // rather than searched or handed on.
    if (!PyDict_Check(snapshot.ptr())) {
        throw py::type_error(py::str("the snapshot stored for {!r} is not a JSON object, got {}")
                                 .format(order_book_id, Py_TYPE(snapshot.ptr())->tp_name)
                                 .cast<std::string>());
    }
    for (const auto& [plural, singular] : kDepthKeys) {
        const py::str plural_key(plural);
        const int present = PySequence_Contains(snapshot.ptr(), plural_key.ptr());
        if (present < 0) throw py::error_already_set();
        if (present == 0) snapshot[plural_key] = get_or_new_list(snapshot, py::str(singular));
    }
    return snapshot;
}

py::object get_settle_price(const py::object& self, const py::object& order_book_id) {
    py::object reply = self.attr("_redis").attr("hget")("settlement", order_book_id);
    if (reply.is_none()) return names["np"].attr("nan");
    return steal_or_throw(PyNumber_Float(reply.ptr()));  // float(): surrounding white space allowed
}

}  // namespace

MORVANE_MODULE(castevor, module) {
    module.doc() = "Real-time store: the Redis key space of bars, ticks, snapshots and settlement.";
    names = ModuleNamespace(module);
    names.bind("np", py::module_::import("numpy"));
    names.bind("json", py::module_::import("simplejson"));
    names.bind("redis", py::module_::import("redis"));

    ClassBuilder(module, "Redis")
        .method("execute_command", "self, *args, **options", &execute_command)
        .build(py::make_tuple(names["redis"].attr("client").attr("Redis")));

    ClassBuilder(module, "RedisStore")
        .attr("snapshot_prefix", py::str("snapshot:"))
        .attr("tick_prefix", py::str("tick_"))
        .method("__init__", "self, redis_url", &init_store)
        .method("get_current_bar", "self, order_book_id", &get_current_bar)
        .method("history", "self, order_book_id, bar_count", &history)
        .method("history_ticks", "self, order_book_id, count", &history_ticks)
        .method("get_snapshot", "self, order_book_id", &get_snapshot)
        .method("get_settle_price", "self, order_book_id", &get_settle_price)
        .build();
}
