// Draining a redis-py publish/subscribe object: every message already queued,
// oldest first, each logged as "redis msg {}" with the message mapping.
//
// redis-py spends several microseconds of Python per message in
// `get_message` (health check, retry wrapper, parser, mapping). When the
// subscription is redis-py's own, unchanged, reading through its hiredis
// reader, the replies already complete in that reader are taken here
// directly: a plain published message becomes its channel and data, and
// any other reply (a subscribe or unsubscribe confirmation, a pong, an error)
// is left for redis-py, exactly where its own parser would find it. Socket
// reads, errors and every other state stay redis-py's. Anything else (a
// subclass, a replaced method, a health-check interval, another parser) is
// drained through `get_message` alone.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>

namespace morvane::py {

namespace pb = pybind11;

// Remembers redis-py's own classes and methods, so that a replaced one is
// recognised later. Called when a module that drains subscriptions loads;
// without redis-py or hiredis every drain goes through `get_message`.
void remember_stock_redis();

// One message taken off a subscription: either the mapping `get_message`
// returned, or, for a message read from the reply buffer, its channel and
// data (bytes), the entries that mapping would have held.
struct SubscriptionMessage {
    pb::handle mapping;
    pb::handle channel;
    pb::handle data;

    // `message["channel"]` and `message["data"]`.
    pb::object channel_entry() const;
    pb::object data_entry() const;
};

// Takes every message queued on `pubsub`: `get_message(ignore_subscribe_
// messages=True, timeout=first_timeout)` (no time-out when `first_timeout` is
// null), then the same without a time-out until it answers None and the
// connection has nothing more to read (a confirmation read among the messages
// does not end the drain). Each message
// is logged with `log("redis msg {}".format(message))`, then handed to `take`.
// Errors of redis-py, `log` and `take` propagate; messages handed to `take`
// before an error stay taken.
void drain_subscription(const pb::handle& pubsub, const pb::handle& first_timeout,
                        const std::function<void(const pb::handle& text)>& log,
                        const std::function<void(const SubscriptionMessage&)>& take);

// The message's data decoded from UTF-8, or nullopt when it is bytes that are
// not UTF-8 (such a payload is dropped). Data that is not bytes is decoded
// through its own `decode`, whose errors propagate.
std::optional<pb::object> decoded_data(const SubscriptionMessage& message);

}  // namespace morvane::py
