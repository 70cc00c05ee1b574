#include "py/event_sequence.hpp"

#include <stdexcept>

#include "py/capi.hpp"
#include "py/event_messages.hpp"

namespace morvane::py {

std::optional<pb::object> EventSequence::next() {
    if (!started_) {
        started_ = true;
        start();
    }
    for (;;) {
        pb::object failure;
        try {
            if (auto event = step()) return event;
        } catch (const pb::error_already_set& error) {
            if (!error_is(error, recoverable_error())) throw;
            failure = error.value();
        }
        // Recovered outside the handler: the pause may be where the
        // interpreter ends this thread at exit, and nothing but plain
        // references may be alive then (see python.hpp). The error's
        // traceback may hold the dropped subscriptions: released as the
        // state's objects are (see release_object).
        if (failure) {
            recover(failure);
            release_object(failure);
        }
    }
}

void require_frequency(const pb::handle& frequency, const char* supported, const char* message) {
    const pb::str expected(supported);
    const pb::object different =
        steal_or_throw(PyObject_RichCompare(frequency.ptr(), expected.ptr(), Py_NE));
    if (truth(different)) throw std::runtime_error(message);
}

void pause_after_redis_error(const pb::handle& logger, const pb::handle& error,
                             std::initializer_list<pb::object*> subscriptions,
                             const pb::handle& time_module) {
    logger.attr("warn")(pb::str("redis error: {}").format(error));
    for (pb::object* subscription : subscriptions)
        drop_subscription(*subscription);
    time_module.attr("sleep")(3);
}

}  // namespace morvane::py
