// Today's real-time rows of a merged minute history.
//
// The documented road reads the newest records of the instrument's bar list
// through the store (`_redis_history`), decodes each into a dict, keeps the
// current day's (`_filter_out`) and builds the real-time array from a tuple
// per row. When both steps are this class's own and the store is the
// unmodified RedisStore, the same LRANGE is sent through the store's client
// and the reply's bytes are read straight into columns instead. Whatever
// that native reading does not vouch for (a record it cannot read, a value
// that is not a plain number where a number is read, a missing key) sends
// the whole request down the documented road, over the same reply, before
// anything else is asked of anyone: values, calls and errors stay the same.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/json_fields.hpp"
#include "paskerel.hpp"

namespace paskerel {

class CurrentDayRows {
  public:
    // The rows of the current day of `dt` among the newest `bars_needed`
    // records of the instrument's bar list.
    static CurrentDayRows read(pb::handle self, pb::handle instrument, pb::handle bars_needed,
                               pb::handle dt, pb::handle fields);

    bool empty() const;
    // The distinct calendar dates of the rows (date_numbers), in the order
    // they first occur.
    std::vector<pb::object> dates();
    // Drops the rows of these dates.
    void drop(const std::vector<pb::object>& dates);
    // The fields of the real-time array: the requested ones (a single name
    // as a list of one), "datetime" added at the end when missing. With no
    // fields named, the bar fields the first row carries.
    pb::list working_fields(pb::handle fields) const;
    // The text of the first row's trading date.
    pb::object first_trading_date_text() const;
    // The real-time array: one record per row, `datetime` as an unsigned
    // 64-bit integer and every other field as a 64-bit float.
    pb::object to_array(const pb::list& fields) const;

  private:
    // Reads every record of an LRANGE reply natively; false when the reading
    // does not vouch for one of them.
    bool parse(pb::handle reply, pb::handle fields);
    // Keeps the rows of the current day, natively; false when a record holds
    // something other than a plain number where one is read.
    bool keep_current_day(const DayRule& rule, pb::handle fields);
    std::size_t key_index(const std::string& key) const;
    // The documented road's first record, held.
    pb::object first_record() const;

    bool native_ = false;
    // The documented road: the kept dicts. An overriding `_filter_out` may
    // return a list it keeps and changes from code a record runs, so it is
    // walked with Python's own iterator, which holds the list and each
    // record and follows the list's changes (never through the item
    // pointers of a pb::list).
    pb::object records_ = pb::list();

    std::unique_ptr<morvane::core::JsonRecordTable> table_;  // the native road
    std::vector<std::string> keys_;
    std::vector<std::size_t> rows_;
    std::vector<std::int64_t> row_dates_;
};

}  // namespace paskerel
