// The event sequence of a paper-trading event source, the steps the host
// pulls one event at a time while the source keeps its Redis subscriptions.
//
// `EventSequence` runs the source's `start` at the first pull, then its
// steps until one gives an event. A Redis error raised by a step is answered
// by the source's `recover` (see `pause_after_redis_error`), and the steps
// go on from a fresh subscription: a broken connection must not end a
// trading day.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <optional>
#include <utility>

#include "py/native_iterator.hpp"

namespace morvane::py {

namespace pb = pybind11;

class EventSequence : public NativeIterator {
  public:
    // `source` is the event source object, `frequency` the one the host asked
    // its `events` for.
    EventSequence(pb::object source, pb::object frequency)
        : self_(std::move(source)), frequency_(std::move(frequency)) {}

    std::optional<pb::object> next() final;

  protected:
    // Runs once, at the first pull: the source's checks and first state.
    virtual void start() = 0;
    // Runs until an event is ready (returned) or a wait came back (nullopt).
    virtual std::optional<pb::object> step() = 0;
    // The class of the errors `recover` answers (redis-py's RedisError as the
    // module binds it now).
    virtual pb::object recoverable_error() const = 0;
    // Answers a recoverable error (the exception object): the next step
    // subscribes afresh.
    virtual void recover(const pb::handle& error) = 0;

    // Held for the whole sequence; a derived sequence visits and clears them
    // with its own objects.
    pb::object self_;
    pb::object frequency_;

  private:
    bool started_ = false;
};

// Raises RuntimeError(message) when `frequency != supported`.
void require_frequency(const pb::handle& frequency, const char* supported, const char* message);

// After a Redis error: `logger.warn("redis error: {}".format(error))`, the
// interrupted subscriptions dropped (see `drop_subscription`), then
// `time_module.sleep(3)` before the caller subscribes afresh.
void pause_after_redis_error(const pb::handle& logger, const pb::handle& error,
                             std::initializer_list<pb::object*> subscriptions,
                             const pb::handle& time_module);

}  // namespace morvane::py
