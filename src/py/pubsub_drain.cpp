#include "py/pubsub_drain.hpp"

#include <array>
#include <cstring>
#include <string_view>

#include "core/bytes_repr.hpp"
#include "py/capi.hpp"
#include "py/event_messages.hpp"

namespace morvane::py {

namespace {

// redis-py's own classes and the methods a buffered read goes through, as
// they were when the modules loaded. Held to the end of the process.
struct StockRedis {
    bool available = false;
    PyObject* pubsub_type = nullptr;
    PyObject* hiredis_parser_type = nullptr;
    PyObject* reader_type = nullptr;
    PyObject* retry_type = nullptr;
    PyObject* invalid_response = nullptr;
    std::array<PyObject*, 3> connection_types{};
    PyObject* publish_types = nullptr;
    PyObject* unsubscribe_types = nullptr;
    // (name, function) of PubSub, of Connection, of HiredisParser and of Retry
    std::array<std::pair<PyObject*, PyObject*>, 6> pubsub_methods{};
    PyObject* subscribed_property = nullptr;
    std::array<std::pair<PyObject*, PyObject*>, 2> connection_methods{};
    std::array<std::pair<PyObject*, PyObject*>, 2> parser_methods{};
    std::pair<PyObject*, PyObject*> retry_method{};
};

StockRedis stock;

// Attribute names, interned once when the stock classes are remembered.
struct Names {
    PyObject* subscribed = nullptr;
    PyObject* publish_types;
    PyObject* unsubscribe_types;
    PyObject* channels;
    PyObject* health_check_response;
    PyObject* health_check_response_b;
    PyObject* connection;
    PyObject* sock;
    PyObject* health_check_interval;
    PyObject* retry;
    PyObject* supported_errors;
    PyObject* parser;
    PyObject* reader;
    PyObject* gets;
    PyObject* next_response;
    PyObject* channel_key;
    PyObject* data_key;
};

Names names;

void intern_names() {
    if (names.subscribed != nullptr) return;
    names = {intern("subscribed"),
             intern("PUBLISH_MESSAGE_TYPES"),
             intern("UNSUBSCRIBE_MESSAGE_TYPES"),
             intern("channels"),
             intern("health_check_response"),
             intern("health_check_response_b"),
             intern("connection"),
             intern("_sock"),
             intern("health_check_interval"),
             intern("retry"),
             intern("_supported_errors"),
             intern("_parser"),
             intern("_reader"),
             intern("gets"),
             intern("_next_response"),
             intern("channel"),
             intern("data")};
}

// The attribute `name` as the class itself defines or inherits it.
PyObject* class_attribute(PyObject* cls, PyObject* name) {
    PyObject* found = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls), name);
    if (found == nullptr) throw pb::attribute_error("missing class attribute");
    return Py_NewRef(found);
}

void remember(std::pair<PyObject*, PyObject*>& entry, PyObject* cls, const char* name) {
    entry.first = intern(name);
    entry.second = class_attribute(cls, entry.first);
}

// Whether `obj.<name>` is the remembered function bound to `obj`: neither
// the class nor the instance replaced it.
bool is_own_method(PyObject* obj, const std::pair<PyObject*, PyObject*>& method) {
    PyObject* bound = PyObject_GetAttr(obj, method.first);
    if (bound == nullptr) {
        clear_ordinary_error();
        return false;
    }
    const bool own = PyMethod_Check(bound) && PyMethod_GET_FUNCTION(bound) == method.second &&
                     PyMethod_GET_SELF(bound) == obj;
    Py_DECREF(bound);
    return own;
}

template <std::size_t N>
bool are_own_methods(PyObject* obj, const std::array<std::pair<PyObject*, PyObject*>, N>& methods) {
    for (const auto& method : methods) {
        if (!is_own_method(obj, method)) return false;
    }
    return true;
}

// `obj.<name>` as a new reference; a failure is answered by nullptr with no
// error left set (the caller then keeps to redis-py's own road), except an
// interrupt, which propagates.
PyObject* attribute_or_null(PyObject* obj, PyObject* name) {
    PyObject* value = PyObject_GetAttr(obj, name);
    if (value == nullptr) clear_ordinary_error();
    return value;
}

bool is_exact_type(PyObject* obj, PyObject* cls) {
    return reinterpret_cast<PyObject*>(Py_TYPE(obj)) == cls;
}

constexpr std::string_view kMessageType = "message";

// The replies complete in the hiredis reader of one stock subscription.
class ReplyBuffer {
  public:
    // The buffer of `pubsub` when redis-py would read its next reply from
    // there through its own unchanged code; else nullopt.
    static std::optional<ReplyBuffer> of(PyObject* pubsub) {
        if (!stock.available || !is_exact_type(pubsub, stock.pubsub_type)) return std::nullopt;
        if (_PyType_Lookup(Py_TYPE(pubsub), names.subscribed) != stock.subscribed_property ||
            !are_own_methods(pubsub, stock.pubsub_methods))
            return std::nullopt;
        ReplyBuffer buffer(pubsub);
        if (!buffer.bind()) return std::nullopt;
        return buffer;
    }

    // The next reply when it is a plain published message for a channel
    // without a handler: its channel and data. Otherwise false: nothing
    // complete is buffered, the reply was handed back to redis-py's parser
    // (its next `get_message` takes it from there), or the subscription
    // changed under the last message's handling.
    bool next(pb::object& channel, pb::object& data) {
        if (!still_current()) return false;
        pb::object reply = steal_or_throw(PyObject_CallNoArgs(gets_.ptr()));
        if (reply.ptr() == Py_False) return false;
        if (is_plain_message(reply.ptr())) {
            PyObject* c = PyList_GET_ITEM(reply.ptr(), 1);
            if (!has_handler(c)) {
                channel = pb::reinterpret_borrow<pb::object>(c);
                data = pb::reinterpret_borrow<pb::object>(PyList_GET_ITEM(reply.ptr(), 2));
                return true;
            }
        }
        // Where redis-py's `can_read` keeps a reply it has taken.
        if (PyObject_SetAttr(parser_.ptr(), names.next_response, reply.ptr()) != 0)
            throw pb::error_already_set();
        return false;
    }

  private:
    explicit ReplyBuffer(PyObject* pubsub) : pubsub_(pubsub) {}

    static bool fetch(pb::object& into, PyObject* obj, PyObject* name) {
        PyObject* value = attribute_or_null(obj, name);
        if (value == nullptr) return false;
        into = pb::reinterpret_steal<pb::object>(value);
        return true;
    }

    bool bind() {
        // handle_message: the message types and the handlers per channel.
        pb::object publish_types, unsubscribe_types;
        if (!fetch(publish_types, pubsub_, names.publish_types) ||
            publish_types.ptr() != stock.publish_types ||
            !fetch(unsubscribe_types, pubsub_, names.unsubscribe_types) ||
            unsubscribe_types.ptr() != stock.unsubscribe_types)
            return false;
        // parse_response: a message is never taken for a health-check reply.
        pb::object health, health_bytes;
        if (!fetch(health, pubsub_, names.health_check_response) ||
            !PyList_CheckExact(health.ptr()) || PyList_GET_SIZE(health.ptr()) != 2 ||
            !fetch(health_bytes, pubsub_, names.health_check_response_b) ||
            !PyBytes_CheckExact(health_bytes.ptr()))
            return false;

        // The connection, reading through redis-py's own code.
        if (!fetch(connection_, pubsub_, names.connection) || connection_.is_none()) return false;
        PyObject* conn = connection_.ptr();
        bool known_connection = false;
        for (PyObject* cls : stock.connection_types)
            known_connection = known_connection || is_exact_type(conn, cls);
        if (!known_connection || !are_own_methods(conn, stock.connection_methods)) return false;
        pb::object sock;
        if (!fetch(sock, conn, names.sock) || sock.is_none()) return false;
        // Its retry wrapper: an error of the reader is not retried.
        pb::object retry, supported;
        if (!fetch(retry, conn, names.retry) || !is_exact_type(retry.ptr(), stock.retry_type) ||
            !is_own_method(retry.ptr(), stock.retry_method) ||
            !fetch(supported, retry.ptr(), names.supported_errors) ||
            !PyTuple_CheckExact(supported.ptr()))
            return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(supported.ptr()); ++i) {
            const int covers =
                PyObject_IsSubclass(stock.invalid_response, PyTuple_GET_ITEM(supported.ptr(), i));
            if (covers != 0) {
                if (covers < 0) clear_ordinary_error();
                return false;
            }
        }
        // The parser and its reader, holding no reply taken ahead.
        if (!fetch(parser_, conn, names.parser) ||
            !is_exact_type(parser_.ptr(), stock.hiredis_parser_type) ||
            !are_own_methods(parser_.ptr(), stock.parser_methods))
            return false;
        if (!fetch(reader_, parser_.ptr(), names.reader) ||
            !is_exact_type(reader_.ptr(), stock.reader_type))
            return false;
        if (!fetch(gets_, reader_.ptr(), names.gets)) return false;
        return still_current();
    }

    // What `get_message` finds before each reply: the subscription is
    // subscribed, its connection sends no health checks, and it still reads
    // through the same connection, parser and reader, the parser holding no
    // reply. Code run while a message was handled (a logger, say) may have
    // changed any of them.
    bool still_current() const {
        return is_true(pubsub_, names.subscribed, true) &&
               attribute_is(pubsub_, names.connection, connection_.ptr()) &&
               is_true(connection_.ptr(), names.health_check_interval, false) &&
               attribute_is(connection_.ptr(), names.parser, parser_.ptr()) &&
               attribute_is(parser_.ptr(), names.reader, reader_.ptr()) &&
               attribute_is(parser_.ptr(), names.next_response, Py_False);
    }

    // Whether `channel` may have a handler (redis-py then calls it in place
    // of returning the message): any channels that are not a plain dict, or
    // a handler other than None.
    bool has_handler(PyObject* channel) const {
        PyObject* channels = attribute_or_null(pubsub_, names.channels);
        if (channels == nullptr) return true;
        const pb::object held = pb::reinterpret_steal<pb::object>(channels);
        if (!PyDict_CheckExact(channels)) return true;
        PyObject* handler = PyDict_GetItemWithError(channels, channel);
        if (handler == nullptr && PyErr_Occurred()) throw pb::error_already_set();
        return handler != nullptr && handler != Py_None;
    }

    // Whether bool(obj.<name>) is `expected`; false on any ordinary error.
    static bool is_true(PyObject* obj, PyObject* name, bool expected) {
        PyObject* value = attribute_or_null(obj, name);
        if (value == nullptr) return false;
        const int truth = PyObject_IsTrue(value);
        Py_DECREF(value);
        if (truth < 0) clear_ordinary_error();
        return truth == (expected ? 1 : 0);
    }

    static bool attribute_is(PyObject* obj, PyObject* name, PyObject* expected) {
        PyObject* value = attribute_or_null(obj, name);
        if (value == nullptr) return false;
        Py_DECREF(value);
        return value == expected;
    }

    // [b"message", channel, data] with bytes throughout, as the reader gives
    // a published message when responses are not decoded.
    static bool is_plain_message(PyObject* reply) {
        if (!PyList_CheckExact(reply) || PyList_GET_SIZE(reply) != 3) return false;
        PyObject* type = PyList_GET_ITEM(reply, 0);
        return PyBytes_CheckExact(type) &&
               std::string_view(PyBytes_AS_STRING(type),
                                static_cast<std::size_t>(PyBytes_GET_SIZE(type))) == kMessageType &&
               PyBytes_CheckExact(PyList_GET_ITEM(reply, 1)) &&
               PyBytes_CheckExact(PyList_GET_ITEM(reply, 2));
    }

    PyObject* pubsub_;  // borrowed: the caller holds it for the drain
    pb::object connection_;
    pb::object parser_;
    pb::object reader_;
    pb::object gets_;
};

std::string_view bytes_view(PyObject* bytes) {
    return {PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))};
}

// "redis msg {}".format(message) of the mapping redis-py makes of a plain
// message: {'type': 'message', 'pattern': None, 'channel': c, 'data': d}.
pb::object message_text(PyObject* channel, PyObject* data) {
    static constexpr std::string_view head =
        "redis msg {'type': 'message', 'pattern': None, 'channel': ";
    static constexpr std::string_view middle = ", 'data': ";
    static constexpr std::string_view tail = "}";
    const std::string_view c = bytes_view(channel);
    const std::string_view d = bytes_view(data);
    const core::BytesRepr c_repr = core::measure_bytes_repr(c);
    const core::BytesRepr d_repr = core::measure_bytes_repr(d);
    const std::size_t size = head.size() + c_repr.size + middle.size() + d_repr.size + tail.size();
    pb::object text = steal_or_throw(PyUnicode_New(static_cast<Py_ssize_t>(size), 127));
    char* out = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(text.ptr()));
    const auto put = [&out](std::string_view part) {
        std::memcpy(out, part.data(), part.size());
        out += part.size();
    };
    put(head);
    out = core::write_bytes_repr(c, c_repr, out);
    put(middle);
    out = core::write_bytes_repr(d, d_repr, out);
    put(tail);
    return text;
}

// "redis msg {}".format(message) of whatever `get_message` returned.
pb::object mapping_text(const pb::handle& message) {
    if (PyDict_CheckExact(message.ptr())) {
        // A dict formats as its str(): the same text without the format call.
        static const pb::str* prefix = new pb::str("redis msg ");
        return steal_or_throw(
            PyUnicode_Concat(prefix->ptr(), steal_or_throw(PyObject_Str(message.ptr())).ptr()));
    }
    return pb::str("redis msg {}").format(message);
}

// `module.<name>`, held to the end of the process.
PyObject* held(const pb::module_& module, const char* name) {
    return module.attr(name).cast<pb::object>().release().ptr();
}

// redis-py's `get_message` also answers None when the reply it read was a
// subscribe or unsubscribe confirmation, with messages possibly queued behind
// it. A None ends a drain only when the subscription's connection has nothing
// more to read; a subscription without a connection (never subscribed, or not
// redis-py's) has nothing queued, and neither has a connection closed after
// an error (asking it would connect it again). With health checks on, each
// `get_message` may send a PING whose reply is another such None, so there
// the first None ends the drain, as redis-py gives it.
bool more_to_read(const pb::handle& pubsub) {
    const pb::object connection = attr_or(pubsub, "connection", pb::none());
    if (connection.is_none()) return false;
    if (attr_or(connection, names.sock, pb::none()).is_none()) return false;
    if (pb::bool_(attr_or(connection, "health_check_interval", pb::none()))) return false;
    const pb::object can_read = attr_or(connection, "can_read", pb::none());
    if (can_read.is_none()) return false;
    return pb::bool_(can_read(pb::arg("timeout") = 0));
}

}  // namespace

void remember_stock_redis() {
    if (stock.available) return;
    intern_names();
    try {
        StockRedis found;
        const pb::module_ client = pb::module_::import("redis.client");
        const pb::module_ connection = pb::module_::import("redis.connection");
        const pb::module_ retry = pb::module_::import("redis.retry");
        const pb::module_ exceptions = pb::module_::import("redis.exceptions");
        const pb::module_ hiredis = pb::module_::import("hiredis");
        found.pubsub_type = held(client, "PubSub");
        found.hiredis_parser_type = held(connection, "HiredisParser");
        found.reader_type = held(hiredis, "Reader");
        found.retry_type = held(retry, "Retry");
        found.invalid_response = held(exceptions, "InvalidResponse");
        PyObject* plain_connection = held(connection, "Connection");
        found.connection_types = {plain_connection, held(connection, "SSLConnection"),
                                  held(connection, "UnixDomainSocketConnection")};
        found.publish_types = class_attribute(found.pubsub_type, names.publish_types);
        found.unsubscribe_types = class_attribute(found.pubsub_type, names.unsubscribe_types);
        const char* pubsub_methods[] = {
            "get_message",  "parse_response",           "handle_message",
            "check_health", "is_health_check_response", "_execute"};
        for (std::size_t i = 0; i < found.pubsub_methods.size(); ++i)
            remember(found.pubsub_methods[i], found.pubsub_type, pubsub_methods[i]);
        found.subscribed_property = class_attribute(found.pubsub_type, names.subscribed);
        remember(found.connection_methods[0], plain_connection, "can_read");
        remember(found.connection_methods[1], plain_connection, "read_response");
        remember(found.parser_methods[0], found.hiredis_parser_type, "can_read");
        remember(found.parser_methods[1], found.hiredis_parser_type, "read_response");
        remember(found.retry_method, found.retry_type, "call_with_retry");
        found.available = true;
        stock = found;
    } catch (const pb::error_already_set&) {
        // No redis-py or hiredis as expected: drains keep to get_message.
    } catch (const pb::builtin_exception&) {
    }
}

pb::object SubscriptionMessage::channel_entry() const {
    if (!mapping) return pb::reinterpret_borrow<pb::object>(channel);
    return steal_or_throw(PyObject_GetItem(mapping.ptr(), names.channel_key));
}

pb::object SubscriptionMessage::data_entry() const {
    if (!mapping) return pb::reinterpret_borrow<pb::object>(data);
    return steal_or_throw(PyObject_GetItem(mapping.ptr(), names.data_key));
}

void drain_subscription(const pb::handle& pubsub, const pb::handle& first_timeout,
                        const std::function<void(const pb::handle& text)>& log,
                        const std::function<void(const SubscriptionMessage&)>& take) {
    const pb::object get_message = pubsub.attr("get_message");
    pb::object msg = next_message(get_message, first_timeout);
    for (;;) {
        if (msg.is_none()) {
            if (!more_to_read(pubsub)) return;
        } else {
            log(mapping_text(msg));
            take(SubscriptionMessage{msg, {}, {}});
            // The replies this read brought in, straight from the reader.
            if (auto buffer = ReplyBuffer::of(pubsub.ptr())) {
                pb::object channel, data;
                while (buffer->next(channel, data)) {
                    log(message_text(channel.ptr(), data.ptr()));
                    take(SubscriptionMessage{{}, channel, data});
                }
            }
        }
        msg = next_message(get_message);
    }
}

std::optional<pb::object> decoded_data(const SubscriptionMessage& message) {
    if (message.mapping) return decoded_data(message.mapping);
    PyObject* text = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(message.data.ptr()),
                                          PyBytes_GET_SIZE(message.data.ptr()), "strict");
    if (text == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw pb::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    return pb::reinterpret_steal<pb::object>(text);
}

}  // namespace morvane::py
