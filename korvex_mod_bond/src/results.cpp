#include "korvex_mod_bond/results.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <initializer_list>

#include "book_figures.hpp"
#include "korvex/errors.hpp"
#include "korvex/logger.hpp"
#include "korvex_mod_bond/analytics/bond_analytics.hpp"
#include "korvex_mod_bond/book_history.hpp"
#include "korvex_mod_bond/data/day_bar_store.hpp"
#include "korvex_mod_bond/position.hpp"
#include "korvex_mod_bond/trade.hpp"

namespace korvex_mod_bond::results {

namespace {

using korvex::POSITION_DIRECTION;

using book::each_position;
using book::repo_outstanding;

// Where the book's analytics come from: the run's own bars, Chinabond valuations for bonds whose
// bars have none only when mod.bond.analytics_from_valuations asks for it, then the bond
// analytics computed from the bars' price and the bond's terms. A bond left out is said once
// per run.
struct Analytics {
    std::shared_ptr<korvex::AbstractDayBarStore> valuations;  // null: the bars only
    bool told = false;
    // The book's figures at the close last walked.
    bool walked = false;
    korvex::DateTime walked_at{};
    double dv01 = 0, duration_value = 0, duration_weight = 0;
};

void warn_left_out(korvex::Environment& env, const Analytics& analytics, const std::string& id,
                   std::string_view field) {
    korvex::system_log().warning(fmt::format(
        "book analytics: {} has no {} on {} in the bars of this run and is left out of dv01 "
        "and modified_duration{}",
        id, field, korvex::format_date(korvex::to_date(env.calendar_dt)),
        analytics.valuations ? ""
                             : " (mod.bond.analytics_from_valuations = true reads Chinabond "
                               "valuations where the bars have none)"));
}

// Today's DV01 and modified duration of a bond, each NaN when its sources have none.
std::array<double, 2> bar_fields(korvex::Environment& env, Analytics& analytics,
                                 const std::string& id) {
    static constexpr std::array<const char*, 2> FIELDS{"dv01", "modified_duration"};
    const std::int64_t today = korvex::convert_date_to_int(korvex::to_date(env.calendar_dt));
    std::array<double, 2> v{NAN, NAN};
    auto read = [&](const korvex::Bars& bars) {
        const std::size_t i = bars.empty() ? korvex::Bars::npos : bars.find_at_or_before(today);
        if (i == korvex::Bars::npos) return;
        for (std::size_t k = 0; k < FIELDS.size(); ++k)
            if (!std::isfinite(v[k]) && bars.layout()->find(FIELDS[k]))
                v[k] = bars.get(i, FIELDS[k]);
    };
    auto complete = [&] { return std::isfinite(v[0]) && std::isfinite(v[1]); };
    read(env.data_proxy().day_bars(id));
    if (!complete() && analytics.valuations) {
        try {
            read(analytics.valuations->get_bars(id));
        } catch (const korvex::Error&) {
            // no valuations to be had
        }
    }
    if (!complete()) {
        // Computed from the bars' price and the bond's terms, where the record has them.
        const BondAnalytics& a = BondAnalyticsBook::of_run(env).of(env, id);
        if (!std::isfinite(v[0])) v[0] = a.dv01;
        if (!std::isfinite(v[1])) v[1] = a.modified_duration;
    }
    for (std::size_t k = 0; k < FIELDS.size() && !analytics.told; ++k)
        if (!std::isfinite(v[k])) {
            analytics.told = true;
            warn_left_out(env, analytics, id, FIELDS[k]);
        }
    return v;
}

// The book's DV01 and duration at this close, walked once for both columns: from the book
// history's walk when it has one (and valuations do not stand in for the bars).
const Analytics& book_rate_risk(korvex::Environment& env, Analytics& analytics) {
    if (analytics.walked && analytics.walked_at == env.calendar_dt) return analytics;
    analytics.walked = true;
    analytics.walked_at = env.calendar_dt;
    analytics.dv01 = analytics.duration_value = analytics.duration_weight = 0;
    const BookHistory* history = analytics.valuations ? nullptr : BookHistory::of_run(env);
    if (history && history->risk().date == korvex::convert_date_to_date_int(env.calendar_dt)) {
        const BookHistory::Risk& risk = history->risk();
        if (!risk.without_dv01.empty() && !analytics.told) {
            analytics.told = true;
            warn_left_out(env, analytics, risk.without_dv01, "dv01");
        }
        analytics.dv01 = risk.dv01;
        analytics.duration_value = risk.duration_value;
        analytics.duration_weight = risk.duration_weight;
        return analytics;
    }
    each_position(env, [&](korvex::Position& p) {
        if (!dynamic_cast<BondPosition*>(&p) || p.quantity() == 0) return;
        const auto [dv01, duration] = bar_fields(env, analytics, p.order_book_id());
        if (std::isfinite(dv01))
            analytics.dv01 += dv01 * p.quantity() * korvex::direction_factor(p.direction());
        if (std::isfinite(duration)) {
            analytics.duration_value += duration * p.market_value();
            analytics.duration_weight += p.market_value();
        }
    });
    return analytics;
}

double bond_market_value(korvex::Environment& env) {
    double mv = 0;
    each_position(env, [&](korvex::Position& p) {
        if (dynamic_cast<BondPosition*>(&p)) mv += p.market_value();
    });
    return mv;
}

// Sum of the journals' entries of the given causes.
double journaled(korvex::Environment& env, std::initializer_list<korvex::CashCause> causes) {
    double total = 0;
    for (auto& [type, account] : env.portfolio().accounts())
        for (korvex::CashCause c : causes) total += account->journal().total(c);
    return total;
}

// The cash amounts outstanding with their accrued interest.
double repo_owed(korvex::Environment& env, POSITION_DIRECTION direction) {
    double owed = 0;
    each_position(env, [&](korvex::Position& p) {
        if (dynamic_cast<RepoPosition*>(&p) && p.direction() == direction)
            owed += std::abs(p.equity());
    });
    return owed;
}

double payment_receivable(korvex::Environment& env) {
    double r = 0;
    each_position(env, [&](korvex::Position& p) {
        if (auto* b = dynamic_cast<BondPosition*>(&p)) r += b->payment_receivable();
    });
    return r;
}

}  // namespace

void load(korvex::Environment& env) {
    auto analytics = std::make_shared<Analytics>();
    if (auto on = env.config().find("mod.bond.analytics_from_valuations"); on && on->as_bool())
        analytics->valuations = std::make_shared<ChinabondBondDayBarStore>();
    env.add_daily_metric("payment_receivable", payment_receivable);
    env.add_daily_metric("repo_borrowed", [](korvex::Environment& e) {
        return repo_outstanding(e, POSITION_DIRECTION::SHORT);
    });
    env.add_daily_metric("repo_lent", [](korvex::Environment& e) {
        return repo_outstanding(e, POSITION_DIRECTION::LONG);
    });
    env.add_daily_metric("pledged_face_value", [](korvex::Environment& e) {
        double v = 0;
        const korvex::Date today = korvex::to_date(e.trading_dt);
        each_position(e, [&](korvex::Position& p) {
            if (auto* b = dynamic_cast<BondPosition*>(&p); b && b->pledged_quantity() != 0)
                v += b->pledged_quantity() * b->remaining_principal(today);
        });
        return v;
    });
    env.add_daily_metric(
        "dv01", [analytics](korvex::Environment& e) { return book_rate_risk(e, *analytics).dv01; });
    env.add_daily_metric("modified_duration", [analytics](korvex::Environment& e) {
        const Analytics& risk = book_rate_risk(e, *analytics);
        return risk.duration_weight != 0 ? risk.duration_value / risk.duration_weight : 0.0;
    });
    env.add_daily_metric("leverage", [](korvex::Environment& e) {
        double equity = e.portfolio().total_value();
        return equity != 0 ? bond_market_value(e) / equity : 0.0;
    });

    // Income by source, from the cash journals and what the book holds at the end, less what it
    // held at the saved close when the run resumed; the figures add up to the change of equity
    // (docs/results.md).
    namespace host = korvex::cash_cause;
    const BondCashCauses& cause = BondCashCauses::of(env);
    struct Opening {
        double market_value = 0, receivable = 0, owed_short = 0, owed_long = 0;
    };
    auto opening = std::make_shared<Opening>();
    env.add_state_restored([opening](korvex::Environment& e) {
        each_position(e, [&](korvex::Position& p) { opening->market_value += p.market_value(); });
        opening->receivable = payment_receivable(e);
        opening->owed_short = repo_owed(e, POSITION_DIRECTION::SHORT);
        opening->owed_long = repo_owed(e, POSITION_DIRECTION::LONG);
    });
    env.add_summary_extra("coupon_income",
                          [cause](korvex::Environment& e) { return journaled(e, {cause.coupon}); });
    env.add_summary_extra("payment_receivable", [opening](korvex::Environment& e) {
        return payment_receivable(e) - opening->receivable;
    });
    env.add_summary_extra("principal_repaid", [cause](korvex::Environment& e) {
        return journaled(e, {cause.principal});
    });
    // Borrowed cash in, repaid cash out; what is still borrowed is owed with the interest
    // accrued on it to the last day.
    env.add_summary_extra("repo_interest_paid", [opening, cause](korvex::Environment& e) {
        return repo_owed(e, POSITION_DIRECTION::SHORT) - opening->owed_short -
               journaled(e, {cause.repo_borrowed, cause.repo_repaid});
    });
    env.add_summary_extra("repo_interest_earned", [opening, cause](korvex::Environment& e) {
        return journaled(e, {cause.repo_lent, cause.repo_returned}) +
               repo_owed(e, POSITION_DIRECTION::LONG) - opening->owed_long;
    });
    // What the bonds bought came to: sold and repaid, plus what is still held at its price,
    // less what they cost to buy. Principal repaid is capital coming back, so it is here.
    env.add_report_section({.title = "Cash and repo balances",
                            .panels = {{.title = "Balances",
                                        .from_zero = true,
                                        .series = {{"Cash", "cash", "#0f766e"},
                                                   {"Repo borrowed", "repo_borrowed", "#dc2626"},
                                                   {"Repo lent", "repo_lent", "#2563eb"}}}}});
    // Principal repaid is capital coming back, not income: the price P&L already nets it. The
    // bars add up to the change of equity.
    env.add_report_section({.title = "Income by source",
                            .bars = {{"Coupons", "coupon_income"},
                                     {"Receivable", "payment_receivable"},
                                     {"Price", "price_pnl"},
                                     {"Repo interest earned", "repo_interest_earned"},
                                     {"Repo interest paid", "repo_interest_paid", true},
                                     {"Costs", "transaction_costs", true},
                                     {"Overdraft interest", "overdraft_interest", true}}});
    env.add_summary_extra("price_pnl", [opening, cause](korvex::Environment& e) {
        double market_value = 0;
        each_position(e, [&](korvex::Position& p) { market_value += p.market_value(); });
        return journaled(e, {cause.bond_bought, cause.bond_sold, host::BOUGHT, host::SOLD,
                             cause.principal, host::OTHER}) +
               market_value - opening->market_value;
    });
}

}  // namespace korvex_mod_bond::results
