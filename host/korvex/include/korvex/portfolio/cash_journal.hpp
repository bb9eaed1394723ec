// The cash journal of an account: every change of its cash, one entry each, with its cause.
// The account's cash moves only by posting here, so the opening balance plus the entries, added
// in posting order, is the cash to the last bit. Reserving cash for an open order is not a
// movement of cash and has no entry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/datetime_func.hpp"

namespace korvex {

// What moved an account's cash: a place in the run's list of causes (CashCauses). The host's own
// causes come first, at fixed places; mods add theirs when they start.
struct CashCause {
    std::uint16_t index = 0;
    friend bool operator==(CashCause, CashCause) = default;
};

namespace cash_cause {
inline constexpr CashCause BOUGHT{0};  // fills of instruments no mod names causes for
inline constexpr CashCause SOLD{1};
inline constexpr CashCause COMMISSION{2};
inline constexpr CashCause TAX{3};
inline constexpr CashCause OVERDRAFT_INTEREST{4};
inline constexpr CashCause OTHER{5};
}  // namespace cash_cause

// The causes a run's journals name ("bought", "commission", ... and what the mods add), as
// cash_flows.csv writes them. A cost counts in the run's transaction costs.
class CashCauses {
public:
    CashCauses();
    // The cause of that name, added if new: a mod asks for its causes by name. ValueError for an
    // empty name, or a known one asked for as the other kind.
    CashCause add(std::string_view name, bool cost = false);
    std::string_view name(CashCause cause) const { return known_.at(cause.index).name; }
    bool is_cost(CashCause cause) const { return known_.at(cause.index).cost; }
    std::size_t size() const { return known_.size(); }

private:
    struct Known {
        std::string name;
        bool cost;
    };
    std::vector<Known> known_;
};

// The causes of a fill's cash, by its side, and of its commission (its tax is always TAX).
struct TradeCashCauses {
    CashCause buy = cash_cause::BOUGHT;
    CashCause sell = cash_cause::SOLD;
    CashCause financing = cash_cause::OTHER;
    CashCause margin = cash_cause::OTHER;
    CashCause commission = cash_cause::COMMISSION;
};

struct CashEntry {
    DateTime datetime;
    CashCause cause;
    std::string order_book_id;
    std::int64_t order_id = 0;  // 0: none
    std::int64_t trade_id = 0;  // 0: none
    double amount = 0;          // positive: cash comes in
};

// What one operation of a position moved, part by part; the parts add up to the cash change
// the operation returns.
struct CashPart {
    CashCause cause;
    double amount;
};

// The parts of one position call's cash change: noted by the position, read and journaled by its
// account after the call. One per run (calls come one at a time); positions point to it.
class CashParts {
public:
    void clear() { count_ = 0; }
    // RuntimeError naming the position when a call notes more parts than are kept.
    void note(CashCause cause, double amount, const std::string& order_book_id);
    std::span<const CashPart> parts() const { return {parts_.data(), count_}; }

private:
    std::array<CashPart, 4> parts_{};
    std::size_t count_ = 0;
};

class CashJournal {
public:
    explicit CashJournal(double opening = 0) : opening_(opening), checked_sum_(opening) {}

    double opening() const { return opening_; }
    const std::vector<CashEntry>& entries() const { return entries_; }
    void post(CashEntry entry) { entries_.push_back(std::move(entry)); }
    // Starts again from `opening` with no entries (a restored account).
    void reset(double opening);

    // The opening balance plus every entry, added in posting order. Each entry is added once:
    // a day's check costs only that day's entries.
    double balance();
    // Sum of the entries of one cause.
    double total(CashCause cause) const;

private:
    double opening_;
    std::vector<CashEntry> entries_;
    double checked_sum_;
    std::size_t checked_ = 0;
};

}  // namespace korvex
