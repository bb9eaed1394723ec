#include "korvex/portfolio/cash_journal.hpp"

#include <fmt/format.h>

#include <limits>

#include "korvex/errors.hpp"

namespace korvex {

CashCauses::CashCauses()
    : known_{{"bought", false},
             {"sold", false},
             {"commission", true},
             {"tax", true},
             {"overdraft interest", false},
             {"other", false}} {}

CashCause CashCauses::add(std::string_view name, bool cost) {
    if (name.empty()) throw ValueError("a cash cause needs a name");
    for (std::size_t i = 0; i < known_.size(); ++i) {
        if (known_[i].name != name) continue;
        if (known_[i].cost != cost)
            throw ValueError(fmt::format("cash cause '{}' is already known as {}", name,
                                         known_[i].cost ? "a cost" : "not a cost"));
        return {static_cast<std::uint16_t>(i)};
    }
    if (known_.size() > std::numeric_limits<std::uint16_t>::max())
        throw ValueError(fmt::format("cash cause '{}': too many causes", name));
    known_.push_back({std::string(name), cost});
    return {static_cast<std::uint16_t>(known_.size() - 1)};
}

void CashParts::note(CashCause cause, double amount, const std::string& order_book_id) {
    if (count_ == parts_.size())
        throw RuntimeError(fmt::format("position {} noted more than {} cash parts in one call",
                                       order_book_id, parts_.size()));
    parts_[count_++] = {cause, amount};
}

void CashJournal::reset(double opening) {
    opening_ = opening;
    entries_.clear();
    checked_sum_ = opening;
    checked_ = 0;
}

double CashJournal::balance() {
    for (; checked_ < entries_.size(); ++checked_) checked_sum_ += entries_[checked_].amount;
    return checked_sum_;
}

double CashJournal::total(CashCause cause) const {
    double sum = 0;
    for (const CashEntry& e : entries_)
        if (e.cause == cause) sum += e.amount;
    return sum;
}

}  // namespace korvex
