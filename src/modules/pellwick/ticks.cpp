// Ticks of backtests, from the tick loader of the run's tick type.
//
// A day's ticks are read once (the day cache keeps them with their stamps)
// and handed out as `LazyTick`s: the tick files hold no day-level fields, so
// open, previous close and settlement and the limit prices come from the day
// bar, looked up only when read.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/tick_merge.hpp"
#include "modules/pellwick/pellwick.hpp"
#include "py/native_iterator.hpp"
#include "py/numpy_struct.hpp"

namespace pellwick {

namespace {

namespace numpy = morvane::py::numpy;
using morvane::core::ElementType;
using morvane::core::StridedView;

// Serves backtest ticks from the loader chosen at construction. day_ticks reads one instrument's
// trading day, puts it in time order and returns (ticks, stamps), where each stamp is a
// YYYYMMDDHHMMSSmmm integer; the snapshot, history and merge paths all read days through the
// cached `_day_ticks`. TickColumns views the loaders' record array in place and turns one row into
// the host's tick mapping, which is wrapped in a LazyTick. The snapshot and history paths cut the
// current day at `dt` by counting stamps not after it. The merge computes one interleaved order
// across instruments up front and hands ticks out one at a time through MergedTicks, while
// tick_file_range scans the tick files' dataset names for the date bounds.
constexpr const char* kTickFile = "tick";
// Five depth levels, read from columns a1..a5 and b1..b5 and their `_v` volume columns.
constexpr std::size_t kLevels = 5;
// Each of these is a float64 column copied into the tick mapping as a float under the same name.
constexpr const char* kScalarFields[] = {"last",   "high",          "low",
                                         "volume", "open_interest", "total_turnover"};
// Read from the day bar by LazyTick; listed so that item access on the tick
// (`tick["limit_up"]`) reaches LazyTick's properties.
constexpr const char* kDayFields[] = {"open", "prev_close", "prev_settlement", "limit_up",
                                      "limit_down"};

// The columns of a tick array (the loaders' record layout).
class TickColumns {
  public:
    // size_ has to be set before any column() call, because each column is viewed with that
    // length. Every expected column is type-checked here, so a record layout with other types
    // fails once with TypeError instead of being misread. The views point into the array held by
    // records_, which lives as long as they do.
    explicit TickColumns(const pb::object& ticks) : records_(ticks, "ticks") {
        size_ = records_.memory().length;
        date_ = column<std::uint32_t>("date", ElementType::uint32);
        time_ = column<std::uint32_t>("time", ElementType::uint32);
        for (std::size_t i = 0; i < std::size(kScalarFields); ++i) {
            scalars_[i] = column<double>(kScalarFields[i], ElementType::float64);
        }
        for (std::size_t level = 0; level < kLevels; ++level) {
            // Levels are numbered from 1, so level index 0 reads the columns a1, b1, a1_v and
            // b1_v.
            const std::string n = std::to_string(level + 1);
            asks_[level] = column<double>(("a" + n).c_str(), ElementType::float64);
            bids_[level] = column<double>(("b" + n).c_str(), ElementType::float64);
            ask_vols_[level] = column<double>(("a" + n + "_v").c_str(), ElementType::float64);
            bid_vols_[level] = column<double>(("b" + n + "_v").c_str(), ElementType::float64);
        }
    }

    std::size_t size() const { return size_; }
    StridedView<const std::uint32_t> dates() const { return date_; }
    StridedView<const std::uint32_t> times() const { return time_; }
    const pb::object& array() const { return records_.array(); }

    // The tick's fields as the host's tick mapping.
    pb::dict fields(std::size_t row, const pb::object& trading_date) const {
        pb::dict tick;
        tick["datetime"] = datetime_of_tick(date_[row], time_[row]);
        tick["trading_date"] = trading_date;
        for (std::size_t i = 0; i < std::size(kScalarFields); ++i) {
            tick[kScalarFields[i]] = scalars_[i][row];
        }
        tick["asks"] = levels(asks_, row);
        tick["bids"] = levels(bids_, row);
        tick["ask_vols"] = levels(ask_vols_, row);
        tick["bid_vols"] = levels(bid_vols_, row);
        // The day-level fields are filled with NaN here, since the tick records have no columns
        // for them.
        for (const char* name : kDayFields)
            tick[name] = std::numeric_limits<double>::quiet_NaN();
        return tick;
    }

  private:
    template <typename T>
    StridedView<const T> column(const char* name, ElementType type) const {
        const numpy::Field field = records_.field(pb::str(name));
        if (field.element_type != type) {
            throw pb::type_error(std::string("tick field ") + name + " has an unexpected type");
        }
        const numpy::Column memory = records_.column(field, size_);
        return {memory.data, memory.stride, memory.length};
    }

    // Collects the value at `row` from each of the five level columns, best level first.
    static pb::list levels(const std::array<StridedView<const double>, kLevels>& columns,
                           std::size_t row) {
        pb::list values(kLevels);
        for (std::size_t level = 0; level < kLevels; ++level) {
            values[level] = pb::float_(columns[level][row]);
        }
        return values;
    }

    numpy::Records records_;
    std::size_t size_ = 0;
    StridedView<const std::uint32_t> date_, time_;
    std::array<StridedView<const double>, std::size(kScalarFields)> scalars_;
    std::array<StridedView<const double>, kLevels> asks_, bids_, ask_vols_, bid_vols_;
};

// Reads the array's memory as uint64 without checking its dtype. It must be the stamps array that
// day_ticks builds, and the span stays valid only while that array lives.
std::span<const std::uint64_t> stamps_of(const pb::object& stamps) {
    const numpy::Column column = numpy::view_1d(stamps, "stamps");
    return {reinterpret_cast<const std::uint64_t*>(column.data), column.length};
}

// The trading date is passed both in the mapping and to LazyTick itself.
pb::object lazy_tick(const pb::object& instrument, const TickColumns& columns, std::size_t row,
                     const pb::object& trading_date) {
    return names["LazyTick"](instrument, columns.fields(row, trading_date), trading_date);
}

// (ticks, stamps) of the instrument's trading day, or None.
pb::object cached_day(const pb::object& self, const pb::object& order_book_id, std::int64_t date) {
    // Going through `self` rather than calling day_ticks directly means repeated reads of the same
    // (order_book_id, date) reuse the cached tuple.
    return self.attr("_day_ticks")(order_book_id, date);
}

// ---------------------------------------------------------------------------
// The merged tick feed of a trading day

class MergedTicks final : public morvane::py::NativeIterator {
  public:
    // `stamps` holds the array that the merge's spans point into. `columns` holds views of the
    // tick array of the same day.
    struct Source {
        pb::object instrument;
        pb::object stamps;
        TickColumns columns;
    };

    // `order` is the full precomputed sequence of (source, row) references. next() only walks it.
    MergedTicks(std::vector<Source> sources, std::vector<morvane::core::TickRef> order,
                pb::object trading_date)
        : sources_(std::move(sources)),
          order_(std::move(order)),
          trading_date_(std::move(trading_date)) {}

    std::optional<pb::object> next() override {
        // After clear(), sources_ is empty, so iteration stops instead of indexing a source that
        // has been removed.
        if (next_ >= order_.size() || sources_.empty()) return std::nullopt;
        const morvane::core::TickRef ref = order_[next_++];
        const Source& source = sources_[ref.source];
        return lazy_tick(source.instrument, source.columns, ref.row, trading_date_);
    }

    // Reports each held Python object to the garbage collector so that cycles through the iterator
    // can be found. The tick array from columns.array() is included because the views point into
    // it.
    int traverse(visitproc visit, void* arg) override {
        for (const Source& source : sources_) {
            if (int r = morvane::py::visit_object(source.instrument, visit, arg)) return r;
            if (int r = morvane::py::visit_object(source.stamps, visit, arg)) return r;
            if (int r = morvane::py::visit_object(source.columns.array(), visit, arg)) return r;
        }
        return morvane::py::visit_object(trading_date_, visit, arg);
    }

    // Drops the Python references. order_ holds only indices, and next() stops once sources_ is
    // empty.
    void clear() override {
        sources_.clear();
        trading_date_ = pb::object();
    }

  private:
    std::vector<Source> sources_;
    std::vector<morvane::core::TickRef> order_;
    pb::object trading_date_;
    std::size_t next_ = 0;
};

}  // namespace

// A RuntimeError from the loader means no ticks and gives None. Other unreadable-file errors get
// the file path in their message only with the "h5" tick type, which is when the loader's file
// path applies.
pb::object day_ticks(const pb::object& self, const pb::object& order_book_id,
                     const pb::object& date) {
    const pb::object loader = self.attr("_ticks_loader");
    pb::object ticks;
    try {
        ticks = loader.attr("get_ticks_by_date")(order_book_id, date);
    } catch (pb::error_already_set& error) {
        if (error.matches(PyExc_RuntimeError)) return pb::none();  // no tick file for it
        if (!reads_tick_files(self) || !is_unreadable(error)) throw;
        raise_unreadable(error, kTickFile, loader.attr("_get_h5_file_path")(order_book_id),
                         order_book_id);
    }
    if (ticks.is_none()) return pb::none();
    std::vector<std::uint64_t> stamps;
    {
        const TickColumns columns(ticks);
        stamps = morvane::core::tick_stamps(columns.dates(), columns.times());
    }
    // Sorting is skipped when the data is already in order. Otherwise a stable argsort reorders
    // the records, and a stable sort of the stamps gives the same order, because equal stamps are
    // identical values.
    if (!std::is_sorted(stamps.begin(), stamps.end())) {
        // Delivered out of time order: put them in order, ties as delivered.
        const pb::array_t<std::uint64_t> keys(static_cast<pb::ssize_t>(stamps.size()),
                                              stamps.data());
        const pb::object order = names["np"].attr("argsort")(keys, pb::arg("kind") = "stable");
        ticks = ticks[order];
        std::stable_sort(stamps.begin(), stamps.end());
    }
    // The array copies the vector's data, which is freed when the function returns.
    const pb::array_t<std::uint64_t> sorted(static_cast<pb::ssize_t>(stamps.size()), stamps.data());
    return pb::make_tuple(ticks, sorted);
}

pb::object tick_snapshot(const pb::object& self, const pb::object& instrument,
                         const pb::object& dt) {
    // The last tick at or before dt is the one whose row is the count of stamps not after dt,
    // minus one. Example: with stamps for 9:30:00.500 and 9:30:01.000 and dt at 9:30:00.800, the
    // count is 1, so row 0 is returned. A count of 0 gives None.
    const std::int64_t today = trading_date_of(self, dt);
    const pb::object day = cached_day(self, instrument.attr("order_book_id"), today);
    if (day.is_none()) return pb::none();
    const pb::object ticks = day[pb::int_(0)];
    const std::size_t rows =
        morvane::core::count_stamps_not_after(stamps_of(day[pb::int_(1)]), ms_datetime_number(dt));
    if (rows == 0) return pb::none();
    return lazy_tick(instrument, TickColumns(ticks), rows - 1, date_of_number(today));
}

pb::object history_ticks(const pb::object& self, const pb::object& instrument,
                         const pb::object& count, const pb::object& dt) {
    pb::list result;
    // A count of zero or less returns an empty list, not None.
    const auto wanted = count.cast<long long>();
    if (wanted <= 0) return result;
    const std::int64_t today = trading_date_of(self, dt);
    const std::uint64_t limit = ms_datetime_number(dt);
    // The walk back stops at the first day of the "tick" data range, so days before any tick data
    // are never read.
    const std::int64_t first = date_number(self.attr("available_data_range")("tick")[pb::int_(0)]);
    const pb::object order_book_id = instrument.attr("order_book_id");

    // Rows [begin, end) of one day's ticks, taken from the end of that day.
    struct Part {
        pb::object ticks;
        std::int64_t date;
        std::size_t begin, end;
    };
    std::vector<Part> parts;  // newest day first
    auto need = static_cast<std::size_t>(wanted);
    for (const std::int64_t date : trading_dates_back(self, today, first)) {
        const pb::object day = cached_day(self, order_book_id, date);
        if (day.is_none()) continue;
        const auto stamps = stamps_of(day[pb::int_(1)]);
        // Only the current trading day is cut at dt; earlier days count all their ticks. Example:
        // with need = 5 and 3 ticks before dt today, rows [0, 3) are taken and need drops to 2; a
        // previous day with 100 ticks then gives rows [98, 100).
        const std::size_t end =
            date == today ? morvane::core::count_stamps_not_after(stamps, limit) : stamps.size();
        const std::size_t taken = std::min(end, need);
        if (taken == 0) continue;
        parts.push_back({day[pb::int_(0)], date, end - taken, end});
        need -= taken;
        if (need == 0) break;
    }
    // The parts were gathered newest day first, so walking them in reverse makes the list oldest
    // first.
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
        const TickColumns columns(part->ticks);
        const pb::object trading_date = date_of_number(part->date);
        for (std::size_t row = part->begin; row < part->end; ++row) {
            result.append(lazy_tick(instrument, columns, row, trading_date));
        }
    }
    return result;
}

// Duplicate ids are skipped through `seen`. Ids that get_instruments does not resolve are skipped,
// and so are days without ticks. Each span points into a stamps array kept by its Source, so the
// spans stay valid when the vector of sources grows.
pb::object merge_ticks(const pb::object& self, const pb::object& order_book_id_list,
                       const pb::object& trading_date, const pb::object& last_dt) {
    const std::int64_t date = date_number(trading_date);
    std::vector<MergedTicks::Source> sources;
    std::vector<std::span<const std::uint64_t>> stamps;
    pb::set seen;
    for (const pb::handle order_book_id : order_book_id_list) {
        if (seen.contains(order_book_id)) continue;
        seen.add(order_book_id);
        const pb::list found(self.attr("get_instruments")(pb::make_tuple(order_book_id)));
        if (found.empty()) continue;
        const pb::object day =
            cached_day(self, pb::reinterpret_borrow<pb::object>(order_book_id), date);
        if (day.is_none()) continue;
        // The first instrument that get_instruments returns for the id becomes the LazyTick's
        // instrument.
        sources.push_back({found[0], day[pb::int_(1)], TickColumns(day[pb::int_(0)])});
        stamps.push_back(stamps_of(sources.back().stamps));
    }
    // Without last_dt, the lower bound passed to the merge is 0.
    const std::uint64_t after = last_dt.is_none() ? 0 : ms_datetime_number(last_dt);
    auto order = morvane::core::merge_ticks(stamps, after);
    // The iterator takes ownership of the sources, which keeps every tick and stamps array alive
    // for as long as ticks are being handed out.
    return morvane::py::make_iterator(
        std::make_unique<MergedTicks>(std::move(sources), std::move(order), date_of_number(date)));
}

// Returns None when the tick folder is missing. Only files ending in ".h5" are opened, and
// OpenFile closes each one when its block is left, even on error. An unreadable file is warned
// about and left out of the range.
pb::object tick_file_range(const pb::object& self) {
    const pb::object os = names["os"];
    const pb::object folder = self.attr("_h5_tick_path");
    if (!os.attr("path").attr("isdir")(folder).cast<bool>()) return pb::none();
    std::optional<std::pair<std::int64_t, std::int64_t>> range;
    for (const pb::handle name : os.attr("listdir")(folder)) {
        if (!name.attr("endswith")(".h5").cast<bool>()) continue;
        const pb::object path = os.attr("path").attr("join")(folder, name);
        pb::list keys;
        try {
            const OpenFile file(path);
            keys = pb::list(file.file().attr("keys")());
        } catch (pb::error_already_set& error) {
            if (!is_unreadable(error)) throw;
            warn_left_out(error, kTickFile, path);
            continue;
        }
        for (const pb::handle key : keys) {
            const auto text = key.cast<std::string>();
            // Only dataset names of exactly eight digits count, read as YYYYMMDD. The range is the
            // minimum and maximum over all files, or None when no such name exists.
            if (text.size() != 8 || !std::all_of(text.begin(), text.end(), ::isdigit)) continue;
            const std::int64_t day = std::stoll(text);
            if (!range) {
                range.emplace(day, day);
            } else {
                range->first = std::min(range->first, day);
                range->second = std::max(range->second, day);
            }
        }
    }
    if (!range) return pb::none();
    return pb::make_tuple(range->first, range->second);
}

}  // namespace pellwick
