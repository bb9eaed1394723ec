#include "korvex_mod_bond/book_history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <initializer_list>
#include <iterator>
#include <limits>

#include "book_figures.hpp"
#include "korvex/errors.hpp"
#include "korvex_mod_bond/analytics/bond_analytics.hpp"
#include "korvex_mod_bond/cash_causes.hpp"
#include "korvex_mod_bond/position.hpp"

namespace korvex_mod_bond {

namespace {

constexpr std::array<std::string_view, PNL_TERM_COUNT> kTermNames{
    "carry", "roll_down", "rates", "spread", "trading", "residual", "funding", "costs", "cash"};

std::size_t at(PnlTerm term) {
    return static_cast<std::size_t>(term);
}

// Written in pieces: a long run's history need not be one string.
void flush(fmt::memory_buffer& buffer, std::ostream& out, bool last = false) {
    if (buffer.size() < (1u << 20) && !last) return;
    out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    buffer.clear();
}

// `x` as printf's "%.<precision>f" or "%.<precision>g" would write it: std::to_chars gives the
// same digits as fmt a third faster, and these files hold millions of numbers.
void append_number(fmt::memory_buffer& out, double x, std::chars_format format, int precision) {
    char digits[400];  // the longest fixed figure of a double
    const auto written = std::to_chars(digits, digits + sizeof digits, x, format, precision);
    if (written.ec != std::errc())
        throw korvex::RuntimeError(fmt::format("book history: cannot write the number {}", x));
    out.append(digits, written.ptr);
}

// Appends one CSV row: the text fields as they are, then each number.
template <std::size_t N>
void append_row(fmt::memory_buffer& out, std::initializer_list<std::string_view> texts,
                const std::array<std::pair<double, int>, N>& numbers) {
    for (std::string_view text : texts) {
        out.append(text.data(), text.data() + text.size());
        out.push_back(',');
    }
    for (std::size_t i = 0; i < N; ++i) {
        const auto [x, precision] = numbers[i];
        // Precision 0 here means a quantity: ten significant digits.
        append_number(out, x, precision ? std::chars_format::fixed : std::chars_format::general,
                      precision ? precision : 10);
        out.push_back(i + 1 < N ? ',' : '\n');
    }
}

// The date of rows that come day by day, formatted once a day.
class RowDate {
public:
    const std::string& of(std::int32_t date) {
        if (date != date_) {
            date_ = date;
            text_ = korvex::format_date(korvex::date_from_int(date));
        }
        return text_;
    }

private:
    std::int32_t date_ = 0;
    std::string text_;
};

// Splits a payment's rate sensitivity `weight`, due in `years`, between the two key rates
// around it, linearly; before the first and after the last it goes whole to that one.
void add_to_key_rates(std::array<double, KEY_RATE_YEARS.size()>& buckets, double years,
                      double weight) {
    if (!(years > KEY_RATE_YEARS.front())) {
        buckets.front() += weight;
        return;
    }
    for (std::size_t k = 1; k < KEY_RATE_YEARS.size(); ++k)
        if (years <= KEY_RATE_YEARS[k]) {
            const double share =
                (years - KEY_RATE_YEARS[k - 1]) / (KEY_RATE_YEARS[k] - KEY_RATE_YEARS[k - 1]);
            buckets[k - 1] += weight * (1 - share);
            buckets[k] += weight * share;
            return;
        }
    buckets.back() += weight;
}

constexpr std::string_view EXTENSION_KEY = "korvex_mod_bond.book_history";

}  // namespace

const BookHistory* BookHistory::of_run(korvex::Environment& env) {
    return static_cast<const BookHistory*>(env.extension(EXTENSION_KEY).get());
}

void BookHistory::load(korvex::Environment& env) {
    auto history = std::make_shared<BookHistory>();
    env.set_extension(std::string(EXTENSION_KEY), history);
    env.add_post_system_init([history](korvex::Environment& e) { history->take_stock(e); });
    env.add_state_restored([history](korvex::Environment& e) { history->take_stock(e); });
    env.add_day_closed([history](korvex::Environment& e) { history->record_close(e); });
    for (std::size_t k = 0; k < PNL_TERM_COUNT; ++k)
        env.add_daily_metric(
            fmt::format("pnl_{}", kTermNames[k]),
            [history, k](korvex::Environment&) { return history->day_terms()[k]; });
    env.add_daily_metric("duration_over_equity", [history](korvex::Environment& e) {
        const double equity = e.portfolio().total_value();
        return equity != 0 ? history->risk().duration_value / equity : 0.0;
    });
    for (std::size_t k = 0; k < KEY_RATE_YEARS.size(); ++k)
        env.add_daily_metric(
            fmt::format("key_rate_dv01_{}y", KEY_RATE_YEARS[k]),
            [history, k](korvex::Environment&) { return history->risk().key_rate_dv01[k]; });
    env.add_daily_metric("repo_leverage", [](korvex::Environment& e) {
        const double equity = e.portfolio().total_value();
        return equity != 0 ? book::repo_outstanding(e, korvex::POSITION_DIRECTION::SHORT) / equity
                           : 0.0;
    });
    for (std::size_t k = 0; k < PNL_TERM_COUNT; ++k)
        env.add_summary_extra(
            fmt::format("pnl_{}", kTermNames[k]),
            [history, k](korvex::Environment&) { return history->run_terms()[k]; });
    static constexpr std::array<const char*, PNL_TERM_COUNT> colors{
        "#16a34a", "#65a30d", "#2563eb", "#7c3aed", "#ea580c",
        "#94a3b8", "#dc2626", "#b45309", "#0f766e"};
    korvex::ReportSection attribution{
        .title = "Where the return came from",
        .note =
            "Each day's change of equity split into terms (attribution.csv has them bond by "
            "bond); the residual is what the yield model leaves unexplained."};
    for (std::size_t k = 0; k < PNL_TERM_COUNT; ++k) {
        korvex::ReportSeries s{std::string(kTermNames[k]), fmt::format("pnl_{}", kTermNames[k]),
                               colors[k]};
        s.label[0] = static_cast<char>(std::toupper(s.label[0]));
        std::replace(s.label.begin(), s.label.end(), '_', '-');
        attribution.monthly_stack.push_back(s);
        attribution.yearly_table.push_back(std::move(s));
    }
    env.add_report_section(std::move(attribution));
    korvex::ReportSection risk{.title = "Rate risk and leverage"};
    korvex::ReportPanel key_rates{.title = "DV01 by key rate"};
    static constexpr std::array<const char*, KEY_RATE_YEARS.size()> key_colors{
        "#93c5fd", "#60a5fa", "#3b82f6", "#2563eb", "#1d4ed8", "#1e3a8a"};
    for (std::size_t k = 0; k < KEY_RATE_YEARS.size(); ++k)
        key_rates.series.push_back({fmt::format("{}y", KEY_RATE_YEARS[k]),
                                    fmt::format("key_rate_dv01_{}y", KEY_RATE_YEARS[k]),
                                    key_colors[k]});
    risk.panels = {{.title = "DV01", .from_zero = true, .series = {{"DV01", "dv01", "#1d4ed8"}}},
                   std::move(key_rates),
                   {.title = "Modified duration",
                    .from_zero = true,
                    .series = {{"Over bond value", "modified_duration", "#7c3aed"},
                               {"Over equity", "duration_over_equity", "#ea580c"}}},
                   {.title = "Leverage",
                    .from_zero = true,
                    .series = {{"Bond value / equity", "leverage", "#0f766e"},
                               {"Repo borrowed / equity", "repo_leverage", "#dc2626"}}}};
    env.add_report_section(std::move(risk));
    env.add_result_file("attribution.csv", [history](korvex::Environment&, std::ostream& out) {
        history->write_attribution(out);
    });
    env.add_result_file("positions_daily.csv", [history](korvex::Environment&, std::ostream& out) {
        history->write_positions(out);
    });
}

std::uint32_t BookHistory::bond_index(const std::string& id) {
    auto [it, inserted] = index_.try_emplace(id, static_cast<std::uint32_t>(ids_.size()));
    if (inserted) {
        ids_.push_back(id);
        bonds_.emplace_back();
    }
    return it->second;
}

BookHistory::Today& BookHistory::touch(std::uint32_t bond, std::int32_t date) {
    Today& t = bonds_[bond].today;
    if (t.date != date) {
        t = Today{};
        t.date = date;
        touched_.push_back(bond);
    }
    return t;
}

const BondAnalytics* BookHistory::analytics_of(korvex::Environment& env, Bond& bond,
                                               std::uint32_t index) {
    BondAnalyticsBook& book = BondAnalyticsBook::of_run(env);
    try {
        if (!bond.analytics_tried) {
            bond.analytics_tried = true;
            bond.analytics = &book.entry_of(env, ids_[index]);
        }
        return bond.analytics ? &book.of(env, *bond.analytics) : nullptr;
    } catch (const korvex::Error&) {
        return nullptr;  // not a bond the run knows: its change is residual
    }
}

void BookHistory::take_stock(korvex::Environment& env) {
    for (std::uint32_t i : held_) bonds_[i].was_held = false;
    held_.clear();
    journal_read_.clear();
    repo_equity_ = other_equity_ = 0;
    for (auto& [type, account] : env.portfolio().accounts())
        journal_read_.push_back(account->journal().entries().size());
    book::each_position(env, [&](korvex::Position& p) {
        if (auto* b = dynamic_cast<BondPosition*>(&p)) {
            const std::uint32_t i = bond_index(p.order_book_id());
            Bond& bond = bonds_[i];
            if (!bond.was_held) {
                bond.was_held = true;
                bond.before = Held{};
                held_.push_back(i);
            }
            Held& h = bond.before;
            h.quantity += p.quantity() * korvex::direction_factor(p.direction());
            h.mark = p.last_price();
            h.receivable += b->payment_receivable();
        } else if (dynamic_cast<RepoPosition*>(&p)) {
            repo_equity_ += p.equity();
        } else {
            other_equity_ += p.equity();
        }
    });
    // The yields of the bonds held, where the close is known: a restored close's.
    for (std::uint32_t i : held_) {
        Held& h = bonds_[i].before;
        if (const BondAnalytics* a = analytics_of(env, bonds_[i], i)) {
            h.ytm = a->ytm;
            h.duration = a->modified_duration;
            h.convexity = a->convexity;
            h.curve = a->curve_yield;
            h.priced = a->as_of && std::isfinite(a->ytm);
            if (a->as_of) h.as_of = *a->as_of;
        }
    }
}

BookHistory::Sink BookHistory::sink_of(korvex::Environment& env, korvex::CashCause cause) {
    if (cause.index < sinks_.size()) return sinks_[cause.index];
    // A cause first seen: the table grows to every cause known now.
    const korvex::CashCauses& causes = env.cash_causes();
    const BondCashCauses& bond = BondCashCauses::of(env);
    sinks_.resize(causes.size());
    for (std::uint16_t i = 0; i < sinks_.size(); ++i) {
        const korvex::CashCause c{i};
        sinks_[i] = c == bond.bond_bought || c == bond.bond_sold ? Sink::BOND_TRADE
                    : c == bond.coupon || c == bond.principal    ? Sink::BOND_INCOME
                    : causes.is_cost(c)                          ? Sink::COSTS
                    : c == bond.repo_borrowed || c == bond.repo_repaid || c == bond.repo_lent ||
                            c == bond.repo_returned
                        ? Sink::FUNDING
                        : Sink::CASH;
    }
    return sinks_.at(cause.index);
}

void BookHistory::record_close(korvex::Environment& env) {
    const std::int32_t date = korvex::convert_date_to_date_int(env.trading_dt);
    day_.fill(0);
    risk_ = Risk{};
    risk_.date = date;
    touched_.clear();
    for (std::uint32_t i : held_) touch(i, date);

    // The cash of the day, from the journals' entries since the last close.
    std::size_t a = 0;
    for (auto& [type, account] : env.portfolio().accounts()) {
        if (journal_read_.size() <= a) journal_read_.push_back(0);
        const auto& entries = account->journal().entries();
        for (std::size_t i = std::min(journal_read_[a], entries.size()); i < entries.size(); ++i) {
            const korvex::CashEntry& e = entries[i];
            switch (sink_of(env, e.cause)) {
                case Sink::BOND_TRADE:
                    touch(bond_index(e.order_book_id), date).trade_cash += e.amount;
                    break;
                case Sink::BOND_INCOME:
                    touch(bond_index(e.order_book_id), date).income_cash += e.amount;
                    break;
                case Sink::COSTS:
                    day_[at(PnlTerm::COSTS)] += e.amount;
                    break;
                case Sink::FUNDING:
                    day_[at(PnlTerm::FUNDING)] += e.amount;
                    break;
                case Sink::CASH:  // other instruments, overdraft interest, other cash
                    day_[at(PnlTerm::CASH)] += e.amount;
            }
        }
        journal_read_[a++] = entries.size();
    }

    // The positions at the close: repos are funding, what is neither bond nor repo is cash.
    double repo_equity = 0, other_equity = 0;
    book::each_position(env, [&](korvex::Position& p) {
        if (auto* b = dynamic_cast<BondPosition*>(&p)) {
            auto [known, added] = position_bond_.try_emplace(&p, 0);
            if (added || ids_[known->second] != p.order_book_id())
                known->second = bond_index(p.order_book_id());
            Today& t = touch(known->second, date);
            t.quantity += p.quantity() * korvex::direction_factor(p.direction());
            t.mark = p.last_price();
            t.receivable += b->payment_receivable();
            t.pledged += b->pledged_quantity();
            t.held = true;
        } else if (dynamic_cast<RepoPosition*>(&p)) {
            repo_equity += p.equity();
        } else {
            other_equity += p.equity();
        }
    });
    day_[at(PnlTerm::FUNDING)] += repo_equity - repo_equity_;
    day_[at(PnlTerm::CASH)] += other_equity - other_equity_;
    book_days_.push_back({date, {}});
    for (std::size_t k = 0; k < BOOK_TERMS; ++k)
        book_days_.back().terms[k] = day_[at(PnlTerm::FUNDING) + k];
    repo_equity_ = repo_equity;
    other_equity_ = other_equity;

    held_.clear();
    for (std::uint32_t i : touched_) {
        Bond& bond = bonds_[i];
        if (!bond.was_held) bond.before = Held{};
        bond.before = attribute(env, date, i);
        bond.was_held = bond.before.quantity != 0 || bond.before.receivable != 0;
        if (bond.was_held) held_.push_back(i);
    }
    for (std::size_t k = 0; k < PNL_TERM_COUNT; ++k) run_[k] += day_[k];
}

BookHistory::Held BookHistory::attribute(korvex::Environment& env, std::int32_t date,
                                         std::uint32_t bond) {
    Bond& b = bonds_[bond];
    const Held& before = b.before;
    const Today& today = b.today;
    BondAnalyticsBook& analytics = BondAnalyticsBook::of_run(env);
    const BondAnalytics* a = analytics_of(env, b, bond);
    const double q0 = before.quantity, q1 = today.quantity;
    // A holding gone without a trade was repaid and de-listed: nothing is left to mark. One
    // sold out is marked at the close, as it would have been held.
    double mark = today.mark;
    if (!today.held)
        mark = today.trade_cash == 0                ? 0.0
               : a && std::isfinite(a->dirty_price) ? a->dirty_price
                                                    : before.mark;
    const double trading = (q1 - q0) * mark + today.trade_cash;
    const double market =
        q0 * (mark - before.mark) + today.receivable - before.receivable + today.income_cash;
    double carry = 0, roll = 0, rates = 0, spread = 0;
    if (q0 != 0 && !today.held && today.trade_cash == 0) {
        carry = market;  // the last accrual and the repayment at par
    } else if (q0 != 0 && a && a->as_of && before.priced && std::isfinite(a->ytm) &&
               *a->as_of > before.as_of) {
        const double value0 = q0 * before.mark;
        const double y0 = before.ytm / 100;
        carry = NAN;
        if (const BondPricer* p = BondAnalyticsBook::pricer_of(*b.analytics);
            p && !p->payments().empty()) {
            const BondPricer::Serial d0 = to_serial(before.as_of), d1 = to_serial(*a->as_of);
            if (d1 < p->last_payment()) {
                try {
                    carry = q0 * (p->dirty(d1, y0) + p->paid(d0, d1) - p->dirty(d0, y0));
                } catch (const QuantLib::Error&) {
                    carry = NAN;
                }
            }
        }
        if (!std::isfinite(carry))
            carry = value0 * y0 * static_cast<double>((*a->as_of - before.as_of).count()) / 365;
        // The yield's move in three parts: along yesterday's curve as the bond shortened, the
        // curve's own move at today's maturity, and the rest (the spread's).
        const double curve_then = analytics.curve().yield_at(before.as_of, a->time_to_maturity);
        double roll_dy = curve_then - before.curve, rates_dy = a->curve_yield - curve_then;
        if (!std::isfinite(roll_dy) || !std::isfinite(rates_dy)) roll_dy = rates_dy = 0;
        const double spread_dy = a->ytm - before.ytm - roll_dy - rates_dy;
        auto move = [&](double dy_percent) {
            const double dy = dy_percent / 100;
            if (!std::isfinite(before.duration) || !std::isfinite(before.convexity)) return 0.0;
            return value0 * (-before.duration * dy + 0.5 * before.convexity * dy * dy);
        };
        roll = move(roll_dy);
        rates = move(rates_dy);
        spread = move(spread_dy);
    }
    if (q0 != 0 || q1 != 0 || trading != 0 || market != 0) {
        const BondDay& row = bond_days_.push_back(
            {date,
             bond,
             {carry, roll, rates, spread, trading, market - carry - roll - rates - spread}});
        for (std::size_t k = 0; k < BOND_TERMS; ++k) day_[k] += row.terms[k];
    }

    Held after;
    after.quantity = q1;
    after.mark = mark;
    after.receivable = today.receivable;
    if (a && a->as_of) {
        after.ytm = a->ytm;
        after.duration = a->modified_duration;
        after.convexity = a->convexity;
        after.curve = a->curve_yield;
        after.as_of = *a->as_of;
        after.priced = std::isfinite(a->ytm);
    }
    if (q1 == 0 || !today.held) return after;

    // What the book holds and how it moves with rates.
    const double value = q1 * mark;
    const double dv01 = a ? q1 * a->dv01 : NAN;
    holdings_.push_back({date, bond, q1, a ? a->clean_price : NAN, mark,
                         a ? a->accrued_interest : NAN, today.pledged,
                         static_cast<float>(a ? a->modified_duration : NAN),
                         static_cast<float>(a ? a->dv01 : NAN)});
    if (!std::isfinite(dv01)) {
        if (risk_.without_dv01.empty()) risk_.without_dv01 = ids_[bond];
        return after;
    }
    risk_.dv01 += dv01;
    if (std::isfinite(a->modified_duration)) {
        risk_.duration_value += a->modified_duration * value;
        risk_.duration_weight += value;
    }
    // The holding's DV01 split between the key rates as its payments' own sensitivities are.
    // Each payment's weight is amount x t x (1+y)^-(t+1), shared between the key rates around
    // it; the discount steps from one payment to the next by a factor that only changes with the
    // days between them.
    const double log_growth = std::log1p(std::isfinite(a->ytm) ? a->ytm / 100 : 0.0);
    std::array<double, KEY_RATE_YEARS.size()> weights{};
    double total = 0, discount = NAN, step_factor = 1;
    std::int64_t last_days = 0, last_gap = -1;
    for (const RemainingPayment& pay : a->cash_flows) {
        const std::int64_t days = (pay.date - *a->as_of).count();
        const double years = static_cast<double>(days) / 365;
        if (std::isnan(discount)) {
            discount = std::exp(-(years + 1) * log_growth);
        } else {
            if (days - last_days != last_gap) {
                last_gap = days - last_days;
                step_factor = std::exp(-static_cast<double>(last_gap) / 365 * log_growth);
            }
            discount *= step_factor;
        }
        last_days = days;
        if (years <= 0) continue;
        const double w = (pay.coupon + pay.principal) * years * discount;
        add_to_key_rates(weights, years, w);
        total += w;
    }
    if (total <= 0) {
        add_to_key_rates(risk_.key_rate_dv01, a->time_to_maturity, dv01);
        return after;
    }
    for (std::size_t k = 0; k < weights.size(); ++k)
        risk_.key_rate_dv01[k] += dv01 * weights[k] / total;
    return after;
}

void BookHistory::write_attribution(std::ostream& out) const {
    fmt::memory_buffer buffer;
    fmt::format_to(std::back_inserter(buffer), "date,order_book_id,term,amount\n");
    RowDate date;
    // Each day's book terms first, then its bonds'.
    std::size_t next_day = 0;
    auto book_days_until = [&](std::int32_t until) {
        for (; next_day < book_days_.size() && book_days_[next_day].date <= until; ++next_day) {
            const BookDay& day = book_days_[next_day];
            for (std::size_t k = 0; k < BOOK_TERMS; ++k)
                append_row<1>(buffer, {date.of(day.date), "", kTermNames[BOND_TERMS + k]},
                              {{{day.terms[k], 6}}});
        }
    };
    bond_days_.for_each([&](const BondDay& row) {
        book_days_until(row.date);
        for (std::size_t k = 0; k < BOND_TERMS; ++k)
            append_row<1>(buffer, {date.of(row.date), ids_[row.bond], kTermNames[k]},
                          {{{row.terms[k], 6}}});
        flush(buffer, out);
    });
    book_days_until(std::numeric_limits<std::int32_t>::max());
    flush(buffer, out, true);
}

void BookHistory::write_positions(std::ostream& out) const {
    fmt::memory_buffer buffer;
    fmt::format_to(std::back_inserter(buffer),
                   "date,order_book_id,quantity,clean_price,dirty_price,market_value,"
                   "accrued_interest,modified_duration,dv01,pledged_quantity\n");
    RowDate date;
    holdings_.for_each([&](const HoldingRow& r) {
        append_row<8>(buffer, {date.of(r.date), ids_[r.bond]},
                      {{{r.quantity, 0},
                        {r.clean, 6},
                        {r.dirty, 6},
                        {r.quantity * r.dirty, 6},
                        {r.quantity * r.accrued, 6},
                        {r.duration, 6},
                        {r.quantity * r.dv01, 6},
                        {r.pledged, 0}}});
        flush(buffer, out);
    });
    flush(buffer, out, true);
}

}  // namespace korvex_mod_bond
